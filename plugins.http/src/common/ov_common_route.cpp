// Route matching: which route (and so which server group) takes a request.
// A route's score is the literal length of its best virtual host plus that
// of its best URI; the most specific route wins.
#include <cstdio>

#include "lib_pattern.h"
#include "ov_common.h"
#include "ov_config.h"
#include "ov_log.h"
#include "ov_request.h"
#include "ov_request_info.h"
#include "ov_result.h"
#include "ov_route.h"
#include "ov_route_choice.h"
#include "ov_route_index.h"
#include "ov_route_path.h"
#include "ov_route_scan.h"
#include "ov_server_group.h"
#include "ov_status_page.h"
#include "ov_vhost.h"

namespace {

// The request's own configuration decides, not whichever is current by
// now.  A configuration the loader built has its routes indexed.
RouteChoice findRoute(Config* config, const char* host, int port, const MatchPath& path) {
    return config->routeIndex ? routeIndexFind(config->routeIndex, host, port, path)
                              : routeScanFind(config, host, port, path);
}

// The yes-or-no form of findRoute for the early look: it takes the same host, port and path but
// hands back no route or score.
bool anyRouteMatches(Config* config, const char* host, int port, const MatchPath& path) {
    return config->routeIndex ? routeIndexMatchesAny(config->routeIndex, host, port, path)
                              : routeScanMatchesAny(config, host, port, path);
}

// The port virtual-host matching uses, by the settings of config.
int portForMatching(RequestInfo* info, const Config* config) {
    // Port 0 stands in for a missing request. Virtual hosts with port -1 still match it, since
    // they accept every port.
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
    // The port is copied out before the reference is given back, so nothing of the configuration
    // is used after the release.
    Config* config = orvaneGetConfig();
    const int port = portForMatching(info, config);
    orvaneReleaseConfig(config);
    return port;
}

// Adds to *score and *exact instead of setting them, so the caller must initialise both. With
// *score at 4 and a best virtual host scoring 11, it leaves 15. On a failed match both stay
// untouched.
int orvaneVhostMatch(VHostGroup* group, const char* host, int port, int* score, int* exact) {
    // A null group puts no limit on the host: it counts as a match and adds nothing to the score.
    // This has to be tested here, because routeScanBestVhost returns null both for a missing group
    // and for a failed match.
    if (!group) {
        OV_LOG_TRACE("ov_common: orvaneVhostMatch: Found a match with no vhost group: %s", logText(host));
        return 1;
    }
    const VHost* best = routeScanBestVhost(group, host, port);
    if (!best) return 0;
    *score += vhostGetScore(best);
    *exact += vhostGetExactMatch(best);
    return 1;
}

// Looks at every virtual host in the group instead of stopping at the first match, since a later
// one may be more specific. The result points at the group's own entry, so it must not be used
// after the group is gone.
const VHost* routeScanBestVhost(VHostGroup* group, const char* host, int port) {
    if (!group) return nullptr;
    ListElement* iter = nullptr;
    VHost* vhost = vhostGroupGetFirstVhost(group, &iter);
    if (!vhost) {
        OV_LOG_TRACE("ov_common: orvaneVhostMatch: No vhosts in group: %s; Failed the match",
                     logText(vhostGroupGetName(group)));
        return nullptr;
    }

    int bestScore = 0;
    int bestExact = 0;
    const VHost* best = nullptr;
    for (; vhost; vhost = vhostGroupGetNextVhost(group, &iter)) {
        const int vhostPort = vhostGetPort(vhost);
        // A virtual host with port -1 accepts any port; otherwise the numbers must be equal. An
        // entry for 8080 does not match a request on 80.
        const bool portMatches = vhostPort == -1 || vhostPort == port;
        const char* name = vhostGetHostname(vhost);
        bool matched = false;
        // An entry without a name stands for every host, so the port alone decides, and even a
        // null host matches.
        if (!name) {
            OV_LOG_TRACE("ov_common: orvaneVhostMatch: Comparing '*:%d' to '%s:%d' in VhostGroup: %s", vhostPort,
                         logText(host), port, logText(vhostGroupGetName(group)));
            matched = portMatches;
            if (matched)
                OV_LOG_TRACE(
                    "ov_common: orvaneVhostMatch: Found a match '*:%d' to '%s:%d' in VhostGroup: %s with score %d, "
                    "exact match %d",
                    vhostPort, logText(host), port, logText(vhostGroupGetName(group)), vhostGetScore(vhost),
                    vhostGetExactMatch(vhost));
        } else {
            OV_LOG_TRACE("ov_common: orvaneVhostMatch: Comparing '%s:%d' to '%s:%d' in VhostGroup: %s (case 2)", name,
                         vhostPort, logText(host), port, logText(vhostGroupGetName(group)));
            // The host is tested before the pattern is applied, so a request without a host can
            // match only the nameless entries.
            matched = portMatches && host && patternCaseMatch(vhostGetPattern(vhost), host);
            if (matched)
                OV_LOG_TRACE(
                    "ov_common: orvaneVhostMatch: Found a match '%s:%d' to '%s:%d' in VhostGroup: %s with score %d, "
                    "exact match %d",
                    name, vhostPort, logText(host), port, logText(vhostGroupGetName(group)), vhostGetScore(vhost),
                    vhostGetExactMatch(vhost));
        }
        // Score and exactness are compared as a pair against the best so far, which starts at 0
        // and 0. Both are replaced together, so that they describe the same entry as best.
        if (matched && routeScoreBeats(vhostGetScore(vhost), vhostGetExactMatch(vhost), bestScore, bestExact)) {
            bestScore = vhostGetScore(vhost);
            bestExact = vhostGetExactMatch(vhost);
            best = vhost;
        }
    }
    // A best score of 0 counts as no match, even if an entry was picked: a matching virtual host
    // needs a score other than 0 to be returned.
    if (bestScore == 0 || !best) {
        OV_LOG_TRACE("ov_common: orvaneVhostMatch: Failed to match: %s:%d", logText(host), port);
        return nullptr;
    }
    return best;
}

// Prepares the path for this single call and hands the caller's totals and affinity names straight
// to the group scan.
int orvaneUriMatch(UriGroup* group, const char* uri, int* score, int* exact, const char** cookieName,
                   const char** urlName) {
    const MatchPath path(uri);
    return routeScanUriGroup(group, path, score, exact, cookieName, urlName);
}

// Fills in the request only when a route with a server group was found; on every other return its
// group and affinity settings are left as they were. A request without a configuration is not
// handled.
int orvaneFindServerGroup(OVRequest* request) {
    RequestInfo* info = request->requestInfo;
    Config* config = request->config;
    if (!config) return OV_NOT_HANDLED;
    OV_LOG_TRACE("ov_common: orvaneFindServerGroup: trying to match a route for: vhost='%s'; uri='%s'",
                 logText(info->hostname), logText(info->uri));

    const MatchPath path(info->uri);
    // The port is chosen by the settings of the same configuration that supplies the routes.
    // Taking it from orvanePortNumberForMatching could mix two configurations if a reload came in
    // between.
    const RouteChoice choice = findRoute(config, info->hostname, portForMatching(info, config), path);
    if (choice.outcome == RouteOutcome::NoServerGroup) return OV_BAD_REQUEST;
    if (choice.outcome == RouteOutcome::NotHandled) {
        OV_LOG_TRACE("ov_common: orvaneFindServerGroup: Not Orvane Request.");
        return OV_NOT_HANDLED;
    }
    const RouteScore& best = choice.score;
    ServerGroup* group = routeGetServerGroup(choice.route);
    OV_LOG_DETAIL(
        "ov_common: orvaneFindServerGroup: Setting the server group: %s; highScore: %d; highExactMatch: %d; "
        "affinityCookie: %s; affinityURL: %s",
        logText(serverGroupGetName(group)), best.score, best.exact, logText(best.affinityCookie),
        logText(best.affinityURL));
    // These settings guide the later steps: orvaneFindServer picks from the server group, and
    // orvaneFindTransport compares transport ports with the virtual host group.
    requestSetServerGroup(request, group);
    requestSetVhostGroup(request, routeGetVhostGroup(choice.route));
    requestSetAffinityCookie(request, best.affinityCookie);
    requestSetAffinityURL(request, best.affinityURL);
    return OV_OK;
}

namespace {

// A configuration reference for a request's early look at the routes,
// reloading a changed file first.
Config* referenceCurrentConfig(RequestInfo* info) {
    // The caller owns the returned reference and must release it; the result can be null. A zero
    // from orvaneCheckConfig means no reload is needed, and the reference already held is passed
    // on.
    Config* config = orvaneGetConfig();
    if (!config || !orvaneCheckConfig(info, config)) return config;
    OV_LOG_DEBUG("ov_common: orvaneShouldHandleRequest: Attempting to reload the config");
    // Given back before the reload, so this request does not itself hold on to the configuration
    // about to be replaced. The pointer must not be used from here on.
    orvaneReleaseConfig(config);
    if (orvaneUpdateConfig() == OV_OK) {
        logAt(LOG_PLUGIN, ovLog, "ov_common: orvaneShouldHandleRequest: Config was successfully reloaded");
    } else {
        static const char failed[] = "ov_common: orvaneShouldHandleRequest: Config reloading FAILED; using old config";
        OV_LOG_ERROR("%s", failed);
        std::fputs(failed, stderr);
        std::fputs(failed, stdout);
    }
    // Fetched again after success and failure alike, because the earlier reference has been
    // released. A failed reload therefore does not stop the request from being matched.
    return orvaneGetConfig();
}

}  // namespace

int orvaneShouldHandleRequest(RequestInfo* info) {
    if (!info) return OV_NOT_HANDLED;
    if (!info->hostname) {
        OV_LOG_DEBUG("ov_common: orvaneShouldHandleRequest: hostname NULL setting to localhost");
        // Written into the request itself, so code that reads the host name later sees the same
        // value. The literal lives as long as the program and needs no freeing.
        info->hostname = "localhost";
    }
    Config* config = referenceCurrentConfig(info);
    OV_LOG_DETAIL("ov_common: orvaneShouldHandleRequest: trying to match a route for: vhost='%s'; uri='%s'",
                  info->hostname, logText(info->uri));

    const MatchPath path(info->uri);
    // The order matters: the configuration is tested before anything reads it, and a wanted status
    // page is accepted without a look at the routes. Without a configuration the request is not
    // handled.
    const int result = config && (statusPageWanted(config, info) ||
                                  anyRouteMatches(config, info->hostname, portForMatching(info, config), path))
                           ? OV_OK
                           : OV_NOT_HANDLED;
    if (result != OV_OK) OV_LOG_DETAIL("ov_common: orvaneShouldHandleRequest: Not Orvane Request.");
    // Released only after matching is finished, as the routes belong to the configuration. The
    // result is a plain number and outlives it.
    if (config) orvaneReleaseConfig(config);
    return result;
}
