/*
 * Finds a request's route without an index, by testing each route's virtual-host group and then
 * its URI group. Scores from both groups are summed into one RouteScore, which RouteRanking
 * compares with the leader so far. The path arrives already prepared, so parameters are cut off
 * once and not per route. Nothing is kept between calls; the state lives in locals and in the out
 * parameters.
 */
#include "ov_route_scan.h"

#include "lib_pattern.h"
#include "ov_common.h"
#include "ov_config.h"
#include "ov_list.h"
#include "ov_log.h"
#include "ov_route.h"
#include "ov_route_path.h"
#include "ov_uri.h"

namespace {

// The URI part is added to what the virtual-host match left in out, so 20 and 5 rank as 25. After
// a false result out may hold the virtual-host part alone and must not be used.
bool matchRoute(Route* route, const char* host, int port, const MatchPath& path, RouteScore& out) {
    out = RouteScore{};
    if (!orvaneVhostMatch(routeGetVhostGroup(route), host, port, &out.score, &out.exact)) return false;
    return routeScanUriGroup(routeGetUriGroup(route), path, &out.score, &out.exact, &out.affinityCookie,
                             &out.affinityURL) != 0;
}

}  // namespace

int routeScanUriGroup(UriGroup* group, const MatchPath& uri, int* score, int* exact, const char** cookieName,
                      const char** urlName) {
    // No URI group means any path matches; nothing is added, so the route ranks by its virtual
    // host alone and names no affinity.
    if (!group) {
        OV_LOG_TRACE("ov_common: orvaneUriMatch: Found a match with no uri group: %s", logText(uri.whole));
        return 1;
    }
    const Uri* best = routeScanBestUri(group, uri);
    if (!best) return 0;
    *score += uriGetScore(best);
    *exact += uriGetExactMatch(best);
    *cookieName = uriGetAffinityCookie(best);
    *urlName = uriGetAffinityURL(best);
    return 1;
}

const Uri* routeScanBestUri(UriGroup* group, const MatchPath& uri) {
    if (!group) return nullptr;
    ListElement* iter = nullptr;
    Uri* candidate = uriGroupGetFirstUri(group, &iter);
    if (!candidate) {
        OV_LOG_TRACE("ov_common: orvaneUriMatch: No uris in group: %s; Failing the match",
                     logText(uriGroupGetName(group)));
        return nullptr;
    }
    if (!uri.whole) return nullptr;

    int bestScore = 0;
    int bestExact = 0;
    const Uri* best = nullptr;
    for (; candidate; candidate = uriGroupGetNextUri(group, &iter)) {
        // Ends the walk, not just this candidate, so list order matters. The bound is the whole
        // text: for "/app;v=1" a score of 8 is still tried although only "/app" is matched, while
        // 9 stops here.
        if (static_cast<size_t>(uriGetScore(candidate)) > uri.length) {
            OV_LOG_TRACE("ov_common: orvaneUriMatch: uri length smaller than uri defs so skipping the rest");
            break;
        }
        if (!patternMatch(uriGetPattern(candidate), uri.text)) continue;
        OV_LOG_TRACE(
            "ov_common: orvaneUriMatch: Found a match '%s' to '%s' in UriGroup: %s with score %d, exact match %d",
            logText(uriGetName(candidate)), uri.text, logText(uriGroupGetName(group)), uriGetScore(candidate),
            uriGetExactMatch(candidate));
        if (routeScoreBeats(uriGetScore(candidate), uriGetExactMatch(candidate), bestScore, bestExact)) {
            bestScore = uriGetScore(candidate);
            bestExact = uriGetExactMatch(candidate);
            best = candidate;
        }
    }
    // A URI with score 0 but some exact characters can become best above, so the score is tested
    // as well.
    if (bestScore == 0 || !best) {
        OV_LOG_TRACE("ov_common: orvaneUriMatch: Failed to match: %s", uri.whole);
        return nullptr;
    }
    return best;
}

RouteChoice routeScanFind(Config* config, const char* host, int port, const MatchPath& path) {
    RouteRanking ranking;
    RouteScore score;
    ListElement* iter = nullptr;
    for (Route* route = configGetFirstRoute(config, &iter); route; route = configGetNextRoute(config, &iter)) {
        // A route that does not match is passed over; only a refused offer ends the walk.
        if (matchRoute(route, host, port, path, score) && !ranking.offer(route, score)) break;
    }
    return ranking.result();
}

bool routeScanMatchesAny(Config* config, const char* host, int port, const MatchPath& path) {
    RouteScore score;
    ListElement* iter = nullptr;
    for (Route* route = configGetFirstRoute(config, &iter); route; route = configGetNextRoute(config, &iter)) {
        if (matchRoute(route, host, port, path, score)) return true;
    }
    return false;
}
