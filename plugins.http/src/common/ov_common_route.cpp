// Route matching: which route (and so which server group) takes a request.
// A route's score is the literal length of its best virtual host plus that
// of its best URI; the most specific route wins.
#include <cstdio>
#include <cstring>
#include <string>

#include "lib_pattern.h"
#include "ov_common.h"
#include "ov_config.h"
#include "ov_log.h"
#include "ov_request.h"
#include "ov_request_info.h"
#include "ov_result.h"
#include "ov_route.h"
#include "ov_server_group.h"
#include "ov_uri.h"
#include "ov_vhost.h"

namespace {

// Higher score, or equal score with more exact characters; full ties keep
// the earlier candidate.
bool beats(int score, int exact, int bestScore, int bestExact) {
    return score > bestScore || (score == bestScore && exact > bestExact);
}

// The outcome of matching one route against a request.  Kept per request:
// routes are shared by every request thread and stay read-only.
struct RouteScore {
    int score = 0;
    int exact = 0;
    const char* affinityCookie = nullptr;
    const char* affinityURL = nullptr;
};

// The request path as URI patterns see it: path parameters
// (";jsessionid=...") take no part in matching, while the length that
// bounds the walk stays the whole text's.  Made once per request.
struct MatchPath {
    explicit MatchPath(const char* uri) : whole(uri), length(uri ? std::strlen(uri) : 0) {
        const size_t cut = uri ? std::strcspn(uri, ";") : 0;
        if (uri && cut < length) {
            withoutParameters.assign(uri, cut);
            text = withoutParameters.c_str();
        } else {
            text = uri;
        }
    }
    MatchPath(const MatchPath&) = delete;
    MatchPath& operator=(const MatchPath&) = delete;

    const char* whole;
    size_t length;
    const char* text = nullptr;
    std::string withoutParameters;
};

int uriGroupMatch(UriGroup* group, const MatchPath& uri, int* score, int* exact, const char** cookieName,
                  const char** urlName);

bool matchRoute(Route* route, const char* host, int port, const MatchPath& uri, RouteScore& out) {
    out = RouteScore{};
    if (!orvaneVhostMatch(routeGetVhostGroup(route), host, port, &out.score, &out.exact)) return false;
    return uriGroupMatch(routeGetUriGroup(route), uri, &out.score, &out.exact, &out.affinityCookie, &out.affinityURL) !=
           0;
}

}  // namespace

namespace {

// The port virtual-host matching uses, by the settings of config.
int portForMatching(RequestInfo* info, const Config* config) {
    if (!info) {
        OV_LOG_ERROR("ov_common: orvanePortNumberForMatching: Null req info.");
        return 0;
    }
    if (configUsePhysicalPortForMatching(config)) {
        OV_LOG_TRACE("ov_common: orvanePortNumberForMatching: Using physical.");
        return info->port;
    }
    OV_LOG_TRACE("ov_common: orvanePortNumberForMatching: Using logical.");
    return info->logicalPort;
}

}  // namespace

// For callers without a request: the current configuration is held for
// the look, never read while a reload may destroy it.
int orvanePortNumberForMatching(RequestInfo* info) {
    Config* config = orvaneGetConfig();
    const int port = portForMatching(info, config);
    orvaneReleaseConfig(config);
    return port;
}

int orvaneVhostMatch(VHostGroup* group, const char* host, int port, int* score, int* exact) {
    if (!group) {
        OV_LOG_TRACE("ov_common: orvaneVhostMatch: Found a match with no vhost group: %s", logText(host));
        return 1;
    }
    const char* groupName = logText(vhostGroupGetName(group));
    ListElement* iter = nullptr;
    VHost* vhost = vhostGroupGetFirstVhost(group, &iter);
    if (!vhost) {
        OV_LOG_TRACE("ov_common: orvaneVhostMatch: No vhosts in group: %s; Failed the match", groupName);
        return 0;
    }

    int bestScore = 0;
    int bestExact = 0;
    for (; vhost; vhost = vhostGroupGetNextVhost(group, &iter)) {
        const int vhostPort = vhostGetPort(vhost);
        const bool portMatches = vhostPort == -1 || vhostPort == port;
        const char* name = vhostGetHostname(vhost);
        bool matched = false;
        if (!name) {
            OV_LOG_TRACE("ov_common: orvaneVhostMatch: Comparing '*:%d' to '%s:%d' in VhostGroup: %s", vhostPort,
                         logText(host), port, groupName);
            matched = portMatches;
            if (matched)
                OV_LOG_TRACE(
                    "ov_common: orvaneVhostMatch: Found a match '*:%d' to '%s:%d' in VhostGroup: %s with score %d, "
                    "exact match %d",
                    vhostPort, logText(host), port, groupName, vhostGetScore(vhost), vhostGetExactMatch(vhost));
        } else {
            OV_LOG_TRACE("ov_common: orvaneVhostMatch: Comparing '%s:%d' to '%s:%d' in VhostGroup: %s (case 2)", name,
                         vhostPort, logText(host), port, groupName);
            matched = portMatches && host && patternCaseMatch(vhostGetPattern(vhost), host);
            if (matched)
                OV_LOG_TRACE(
                    "ov_common: orvaneVhostMatch: Found a match '%s:%d' to '%s:%d' in VhostGroup: %s with score %d, "
                    "exact match %d",
                    name, vhostPort, logText(host), port, groupName, vhostGetScore(vhost), vhostGetExactMatch(vhost));
        }
        if (matched && beats(vhostGetScore(vhost), vhostGetExactMatch(vhost), bestScore, bestExact)) {
            bestScore = vhostGetScore(vhost);
            bestExact = vhostGetExactMatch(vhost);
        }
    }
    if (bestScore == 0) {
        OV_LOG_TRACE("ov_common: orvaneVhostMatch: Failed to match: %s:%d", logText(host), port);
        return 0;
    }
    *score += bestScore;
    *exact += bestExact;
    return 1;
}

int orvaneUriMatch(UriGroup* group, const char* uri, int* score, int* exact, const char** cookieName,
                   const char** urlName) {
    const MatchPath path(uri);
    return uriGroupMatch(group, path, score, exact, cookieName, urlName);
}

namespace {

int uriGroupMatch(UriGroup* group, const MatchPath& uri, int* score, int* exact, const char** cookieName,
                  const char** urlName) {
    if (!group) {
        OV_LOG_TRACE("ov_common: orvaneUriMatch: Found a match with no uri group: %s", logText(uri.whole));
        return 1;
    }
    const char* groupName = logText(uriGroupGetName(group));
    ListElement* iter = nullptr;
    Uri* candidate = uriGroupGetFirstUri(group, &iter);
    if (!candidate) {
        OV_LOG_TRACE("ov_common: orvaneUriMatch: No uris in group: %s; Failing the match", groupName);
        return 0;
    }
    if (!uri.whole) return 0;

    int bestScore = 0;
    int bestExact = 0;
    const Uri* best = nullptr;
    for (; candidate; candidate = uriGroupGetNextUri(group, &iter)) {
        if (static_cast<size_t>(uriGetScore(candidate)) > uri.length) {
            OV_LOG_TRACE("ov_common: orvaneUriMatch: uri length smaller than uri defs so skipping the rest");
            break;
        }
        if (!patternMatch(uriGetPattern(candidate), uri.text)) continue;
        OV_LOG_TRACE(
            "ov_common: orvaneUriMatch: Found a match '%s' to '%s' in UriGroup: %s with score %d, exact match %d",
            logText(uriGetName(candidate)), uri.text, groupName, uriGetScore(candidate), uriGetExactMatch(candidate));
        if (beats(uriGetScore(candidate), uriGetExactMatch(candidate), bestScore, bestExact)) {
            bestScore = uriGetScore(candidate);
            bestExact = uriGetExactMatch(candidate);
            best = candidate;
        }
    }
    if (bestScore == 0 || !best) {
        OV_LOG_TRACE("ov_common: orvaneUriMatch: Failed to match: %s", uri.whole);
        return 0;
    }
    *score += bestScore;
    *exact += bestExact;
    *cookieName = uriGetAffinityCookie(best);
    *urlName = uriGetAffinityURL(best);
    return 1;
}

}  // namespace

int orvaneFindServerGroup(OVRequest* request) {
    RequestInfo* info = request->requestInfo;
    Config* config = request->config;
    if (!config) return OV_NOT_HANDLED;
    OV_LOG_TRACE("ov_common: orvaneFindServerGroup: trying to match a route for: vhost='%s'; uri='%s'",
                 logText(info->hostname), logText(info->uri));

    // The request's own configuration, not whichever is current by now.
    const int port = portForMatching(info, config);
    const MatchPath path(info->uri);
    Route* bestRoute = nullptr;
    RouteScore best;
    RouteScore current;
    ListElement* iter = nullptr;
    for (Route* route = configGetFirstRoute(config, &iter); route; route = configGetNextRoute(config, &iter)) {
        if (!matchRoute(route, info->hostname, port, path, current)) continue;
        if (!beats(current.score, current.exact, best.score, best.exact)) continue;
        if (!routeGetServerGroup(route)) {
            OV_LOG_ERROR("ov_common: orvaneFindServerGroup: Failed to get the server group");
            return OV_BAD_REQUEST;
        }
        OV_LOG_TRACE(
            "ov_common: orvaneFindServerGroup: Setting the server group: %s; curScore of %d greater than high of %d",
            logText(serverGroupGetName(routeGetServerGroup(route))), current.score, best.score);
        bestRoute = route;
        best = current;
    }
    if (!bestRoute || best.score == 0) {
        OV_LOG_TRACE("ov_common: orvaneFindServerGroup: Not Orvane Request.");
        return OV_NOT_HANDLED;
    }
    ServerGroup* group = routeGetServerGroup(bestRoute);
    OV_LOG_DETAIL(
        "ov_common: orvaneFindServerGroup: Setting the server group: %s; highScore: %d; highExactMatch: %d; "
        "affinityCookie: %s; affinityURL: %s",
        logText(serverGroupGetName(group)), best.score, best.exact, logText(best.affinityCookie),
        logText(best.affinityURL));
    requestSetServerGroup(request, group);
    requestSetVhostGroup(request, routeGetVhostGroup(bestRoute));
    requestSetAffinityCookie(request, best.affinityCookie);
    requestSetAffinityURL(request, best.affinityURL);
    return OV_OK;
}

namespace {

// A configuration reference for a request's early look at the routes,
// reloading a changed file first.
Config* referenceCurrentConfig(RequestInfo* info) {
    Config* config = orvaneGetConfig();
    if (!config || !orvaneCheckConfig(info, config)) return config;
    OV_LOG_DEBUG("ov_common: orvaneShouldHandleRequest: Attempting to reload the config");
    orvaneReleaseConfig(config);
    if (orvaneUpdateConfig() == OV_OK) {
        logAt(LOG_PLUGIN, ovLog, "ov_common: orvaneShouldHandleRequest: Config was successfully reloaded");
    } else {
        static const char failed[] = "ov_common: orvaneShouldHandleRequest: Config reloading FAILED; using old config";
        OV_LOG_ERROR("%s", failed);
        std::fputs(failed, stderr);
        std::fputs(failed, stdout);
    }
    return orvaneGetConfig();
}

}  // namespace

int orvaneShouldHandleRequest(RequestInfo* info) {
    if (!info) return OV_NOT_HANDLED;
    if (!info->hostname) {
        OV_LOG_DEBUG("ov_common: orvaneShouldHandleRequest: hostname NULL setting to localhost");
        info->hostname = "localhost";
    }
    Config* config = referenceCurrentConfig(info);
    OV_LOG_DETAIL("ov_common: orvaneShouldHandleRequest: trying to match a route for: vhost='%s'; uri='%s'",
                  info->hostname, logText(info->uri));

    const int port = portForMatching(info, config);
    const MatchPath path(info->uri);
    int result = OV_NOT_HANDLED;
    RouteScore score;
    ListElement* iter = nullptr;
    for (Route* route = config ? configGetFirstRoute(config, &iter) : nullptr; route;
         route = configGetNextRoute(config, &iter)) {
        if (matchRoute(route, info->hostname, port, path, score)) {
            result = OV_OK;
            break;
        }
    }
    if (result != OV_OK) OV_LOG_DETAIL("ov_common: orvaneShouldHandleRequest: Not Orvane Request.");
    if (config) orvaneReleaseConfig(config);
    return result;
}
