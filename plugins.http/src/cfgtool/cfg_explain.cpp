/*
 * Works out what the plug-in's core would do with one described request: the routes that match,
 * the server group, the session affinity decision and the order of servers. explainRequest first
 * puts the servers into the state to be explained, then builds one ExplainedRequest and passes it
 * through the core's own functions. The reports share that request: the route choice fills in the
 * group the later steps need, and affinity leaves its result in the same record. The Config passed
 * in is changed on the way (drain states, down marks, partition table), so it should not be one
 * that is in use elsewhere.
 */
#include "cfg_explain.h"

#include <strings.h>
#include <ctime>
#include <memory>

#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_mpool.h"
#include "ov_common.h"
#include "ov_config.h"
#include "ov_config_servers.h"
#include "ov_list.h"
#include "ov_request.h"
#include "ov_request_info.h"
#include "ov_result.h"
#include "ov_route.h"
#include "ov_route_choice.h"
#include "ov_route_path.h"
#include "ov_route_scan.h"
#include "ov_server.h"
#include "ov_server_drain.h"
#include "ov_server_drain_load.h"
#include "ov_server_group.h"
#include "ov_uri.h"
#include "ov_vhost.h"

namespace {

// What marks a server down after a failed connection.
constexpr int CONNECT_FAILED = 2;
constexpr char SSL_SESSION_COOKIE[] = "SSLJSESSION";

// A std::string must not be built from a null pointer, so an absent name becomes an empty one; the
// report cannot tell the two apart.
std::string text(const char* value) { return value ? value : ""; }

// A missing host name and port -1 both stand for "any" and print as *: no host name with port 443
// gives "*:443".
std::string vhostText(const VHost* vhost) {
    const int port = vhostGetPort(vhost);
    return (vhostGetHostname(vhost) ? vhostGetHostname(vhost) : std::string("*")) + ":" +
           (port == -1 ? std::string("*") : std::to_string(port));
}

struct RequestInfoDeleter {
    void operator()(RequestInfo* info) const { requestInfoDestroy(info); }
};

// The request as the host adapter hands it to the core, with the outgoing
// request the core builds from it (URL, method, headers, cookies).
struct ExplainedRequest {
    // build takes its strings and the client from this info's pool, so nothing that points to them
    // should be kept longer than this object.
    std::unique_ptr<RequestInfo, RequestInfoDeleter> info{requestInfoCreate()};
    OVRequest request{};
    // Belongs to request.client; null until build has created the client.
    HTRequest* outgoing = nullptr;

    // Must succeed before any report uses the object. False means that an allocation failed.
    bool build(Config* config, const ExplainOptions& options) {
        if (!info) return false;
        requestInit(&request);
        MPool* pool = info->pool;
        const std::string& uri = options.uri;
        // "/a?x=1" gives the path "/a" and the query string "x=1". Without a question mark, find
        // returns npos and substr takes the whole text; "/a?" gives a query string that is empty
        // but not null.
        const size_t query = uri.find('?');
        const std::string path = uri.substr(0, query);
        info->hostname = mpoolStrdup(pool, options.host.c_str());
        info->port = options.port;
        info->logicalPort = options.port;
        info->method = mpoolStrdup(pool, options.method.c_str());
        info->uri = mpoolStrdup(pool, path.c_str());
        // The path is taken as already encoded; the Apache handler, by contrast, runs encodeURI
        // over it at this point.
        info->encodedUri = info->uri;
        if (query != std::string::npos) info->queryString = mpoolStrdup(pool, uri.substr(query + 1).c_str());
        info->time = static_cast<int64_t>(std::time(nullptr));
        // String literals outlive the request, so these need no pool copy.
        info->extRequestInfo.scheme = options.https ? "https" : "http";
        request.requestInfo = info.get();
        request.config = config;
        request.client = htclientCreate(pool, configGetMaximumHeaders(config));
        // This test has to come before htclientGetRequest, which needs the client.
        if (!request.client || !info->hostname || !info->uri || !info->method) return false;
        outgoing = htclientGetRequest(request.client);
        htrequestSetMethod(outgoing, info->method);
        htrequestSetURL(outgoing, info->uri);
        if (info->queryString) htrequestSetQueryString(outgoing, info->queryString);
        // All cookies go into a single Cookie header: "a=1" and "b=2" become "a=1; b=2".
        std::string cookies;
        for (const std::string& cookie : options.cookies) cookies += (cookies.empty() ? "" : "; ") + cookie;
        if (!cookies.empty()) htrequestSetHeader(outgoing, "Cookie", cookies.c_str());
        for (const auto& [name, value] : options.headers) htrequestSetHeader(outgoing, name.c_str(), value.c_str());
        return true;
    }
};

// Lists the routes whose virtual host group and URI group both match; a route without one of the
// groups is not restricted by it. out.matchingRoutes and matched grow together, so an index means
// the same route in both, which explainRequest relies on when it ranks them.
void reportRoutes(Config* config, const ExplainedRequest& request, Explanation& out, std::vector<Route*>& matched) {
    const RequestInfo* info = request.info.get();
    const MatchPath path(info->uri);
    ListElement* iter = nullptr;
    for (Route* route = configGetFirstRoute(config, &iter); route; route = configGetNextRoute(config, &iter)) {
        RouteMatchReport report;
        VHostGroup* vhosts = routeGetVhostGroup(route);
        UriGroup* uris = routeGetUriGroup(route);
        if (vhosts) {
            const VHost* vhost = routeScanBestVhost(vhosts, info->hostname, info->logicalPort);
            // A group that is present but has no matching entry rules the route out, whatever the
            // other group says.
            if (!vhost) continue;
            report.virtualHostGroup = text(vhostGroupGetName(vhosts));
            report.virtualHost = vhostText(vhost);
            report.virtualHostScore = vhostGetScore(vhost);
            report.virtualHostExact = vhostGetExactMatch(vhost);
        }
        if (uris) {
            const Uri* uri = routeScanBestUri(uris, path);
            if (!uri) continue;
            report.uriGroup = text(uriGroupGetName(uris));
            report.uri = text(uriGetName(uri));
            report.uriScore = uriGetScore(uri);
            report.uriExact = uriGetExactMatch(uri);
        }
        // The two parts simply add up: a host score of 20 and a URI score of 7 make 27. A part
        // whose group is absent keeps its initial value.
        report.score = report.virtualHostScore + report.uriScore;
        report.exact = report.virtualHostExact + report.uriExact;
        report.serverGroup = text(serverGroupGetName(routeGetServerGroup(route)));
        out.matchingRoutes.push_back(report);
        matched.push_back(route);
    }
}

// Compares names without regard to case and passes over servers that have no name. The result is
// null when no name fits.
Server* findServerNamed(Config* config, const std::string& name) {
    return configForEachServer(config, [&](ServerGroup*, Server* server) {
        return serverGetName(server) && strcasecmp(serverGetName(server), name.c_str()) == 0;
    });
}

// The session ids of the request in the order affinity reads them, each
// split into its clone ids by the plug-in's own parsers.
void reportSessionIds(ExplainedRequest& request, ServerGroup* group, Explanation& out) {
    MPool* pool = request.info->pool;
    const char separator = serverGroupGetCloneSeparator(group);
    // Takes over the list in values and destroys it at the end, so each call needs a list of its
    // own.
    auto add = [&](const char* source, const char* name, List* values, bool wholeText) {
        ListElement* iter = nullptr;
        for (void* data = listGetHead(values, &iter); data; data = listGetNext(values, &iter)) {
            SessionIdReport report;
            report.source = source;
            report.name = name;
            const char* value = static_cast<const char*>(data);
            report.value = value;
            // URL entries carry the name in front of the id. For jsessionid, 10 characters long,
            // the first 11 are cut: "jsessionid=0000A:c1" is reported as "0000A:c1". A text of 11
            // characters or fewer stays whole.
            if (wholeText && report.value.size() > report.name.size() + 1)
                report.value = report.value.substr(report.name.size() + 1);
            // The parser gets a pool copy, so whatever it does to its text leaves the listed value
            // as it was.
            List* ids = orvaneParseCloneIDs(pool, mpoolStrdup(pool, value), separator);
            ListElement* idIter = nullptr;
            for (void* id = listGetHead(ids, &idIter); id; id = listGetNext(ids, &idIter)) {
                report.cloneIds.push_back(static_cast<const char*>(id));
                const Server* named = serverGroupGetServerByID(group, static_cast<const char*>(id));
                // servers runs parallel to cloneIds: an empty name keeps the place of a clone id
                // that no server of the group has.
                report.servers.push_back(named ? text(serverGetName(named)) : "");
            }
            listDestroy(ids);
            out.sessionIds.push_back(report);
        }
        listDestroy(values);
    };
    const char* cookieName = request.request.affinityCookie ? request.request.affinityCookie : "JSESSIONID";
    const char* urlName = request.request.affinityURL ? request.request.affinityURL : "jsessionid";
    add("ssl-cookie", SSL_SESSION_COOKIE, htrequestGetCookieValue(request.outgoing, SSL_SESSION_COOKIE), false);
    add("cookie", cookieName, htrequestGetCookieValue(request.outgoing, cookieName), false);
    const char* url = htrequestGetURL(request.outgoing);
    // The session id parser also works on a copy, because the outgoing request goes on to the
    // core's affinity step and its URL must stay intact.
    char* copy = url ? mpoolStrdup(pool, url) : nullptr;
    if (copy) add("url", urlName, orvaneParseSessionID(pool, copy, urlName), true);
}

// Puts into words the status that the affinity step left in the RequestInfo; any code not named
// here counts as no matching partition id.
const char* partitionCaseOf(int32_t dwlmStatus) {
    switch (dwlmStatus) {
        case DWLM_SERVER_FOUND:
            return "the partition's server takes the request";
        case DWLM_GET_TABLE:
            return "the partition's server is down: the chosen server is asked for an updated table first";
        case DWLM_NO_SERVER:
            return "no server can take the request";
        case DWLM_RETRY_NEXT:
            return "the partition's server is down: the request is retried on another server";
        default:
            return "no partition id of the request is in the table";
    }
}

// The order matters: the session ids are listed first because the "undecided" test needs them, and
// a table given in the options is stored before the test for a stored one. The core's decision
// comes last, and the failover flag, partition case and server are read from what it left in the
// request.
void reportAffinity(ExplainedRequest& request, ServerGroup* group, const ExplainOptions& options, Explanation& out) {
    out.affinityCookie = text(request.request.affinityCookie ? request.request.affinityCookie : "JSESSIONID");
    out.affinityUrl = text(request.request.affinityURL ? request.request.affinityURL : "jsessionid");
    reportSessionIds(request, group, out);
    out.partitionsUsed = serverGroupGetDWLMTable(group) != 0;
    if (out.partitionsUsed && options.partitionTableGiven)
        dwlmUpdateTable(group, options.partitionTable.c_str(), "orvane-cfg");
    out.partitionTableStored = serverGroupHasPartitionTable(group) != 0;
    // Only a request with a session id stops here. Without one the affinity step still runs, and
    // partitionCase says that there was neither table nor id.
    if (out.partitionsUsed && !out.partitionTableStored && !out.sessionIds.empty()) {
        // The plug-in would fetch the table from a server first; explaining
        // sends nothing to any server.
        out.affinityDecision = "undecided";
        out.partitionCase =
            "no partition table is stored yet: the plug-in fetches one from a server (GET /_OV/PT) when no clone "
            "id matches; give it with --partition-table";
        return;
    }
    const int rc = orvaneHandleSessionAffinity(&request.request);
    out.failover = htrequestGetHeader(request.outgoing, "$OVFO") != nullptr;
    if (out.partitionsUsed)
        out.partitionCase = out.partitionTableStored ? partitionCaseOf(request.info->dwlmStatus)
                                                     : "no partition table is stored and the request has no session id";
    if (rc == DWLM_NO_SERVER) {
        out.affinityDecision = "no-server";
        return;
    }
    // When affinity names no server, affinityDecision stays as it was, and explainRequest turns to
    // the cluster address or the balancing order.
    if (rc != OV_OK || !request.request.server) return;
    out.affinityDecision = "server";
    out.affinityServer = text(serverGetName(request.request.server));
    out.affinityCloneId = text(serverGetCloneID(request.request.server));
}

// The servers in the order the attempts of one request would go to them
// when each fails: the plug-in's selection, told each time which servers
// the request has tried.
void reportBalancing(ExplainedRequest& request, ServerGroup* group, Explanation& out) {
    out.loadBalance = group->loadBalance == LB_RANDOM ? "random" : "round-robin";
    // A separate request record keeps the servers tried in this walk out of the one that affinity
    // worked on; both point to the same RequestInfo.
    OVRequest walk{};
    requestInit(&walk);
    walk.requestInfo = request.info.get();
    walk.config = request.request.config;
    walk.serverGroup = group;
    // With three servers the loop makes at most four selections: three that can each name a new
    // server, and one that finds none or a repeated one.
    const int32_t limit = serverGroupGetNumServers(group) + 1;
    for (int32_t attempt = 0; attempt < limit; ++attempt) {
        // Each selection is given the request's own time, so the whole order holds for one moment.
        int32_t status = SERVER_SELECTABLE;
        Server* server = NewserverGroupSelectServer(group, request.info->time, &status, roundRobinStateOf(&walk));
        // A server that comes up a second time ends the walk just as a null does, so none is
        // listed twice.
        if (!server || walk.tried.contains(server)) break;
        walk.tried.add(server);
        out.balancingOrder.push_back(text(serverGetName(server)));
    }
}

}  // namespace

// False comes only with a text in problem, and out may then be partly filled. A request that is
// left to the web server or finds no server group is a valid answer and returns true.
bool explainRequest(Config* config, const ExplainOptions& options, Explanation& out, std::string& problem) {
    out.method = options.method;
    out.host = options.host;
    out.port = options.port;
    out.uri = options.uri;
    // What a load applies to the servers (Drain) as the plug-in applies it.
    serverStatesOnLoad(config, nullptr, true);
    configForEachServer(config, [&](ServerGroup*, Server* server) {
        if (serverDrains(server)) out.drainingServers.push_back(text(serverGetName(server)));
    });
    // The marks are set after the load's states, so that applying those cannot undo them. An
    // unknown name ends the run, although servers named before it are already marked down.
    for (const std::string& name : options.downServers) {
        Server* server = findServerNamed(config, name);
        if (!server) {
            problem = "no server named '" + name + "' in the configuration";
            return false;
        }
        serverSetFailoverStatusJustMarkDown(server, CONNECT_FAILED);
        out.downServers.push_back(text(serverGetName(server)));
    }
    ExplainedRequest request;
    if (!request.build(config, options)) {
        problem = "out of memory";
        return false;
    }
    std::vector<Route*> matched;
    // Done ahead of the core's own choice, so the matching routes are listed even when the outcome
    // is not "forwarded".
    reportRoutes(config, request, out, matched);

    const int rc = orvaneFindServerGroup(&request.request);
    if (rc == OV_NOT_HANDLED) {
        out.outcome = "web-server";
        return true;
    }
    if (rc == OV_BAD_REQUEST) {
        out.outcome = "no-server-group";
        return true;
    }
    out.outcome = "forwarded";
    ServerGroup* group = request.request.serverGroup;
    out.serverGroup = text(serverGroupGetName(group));
    // The ranking the plug-in's route choice uses, over the same scores.
    RouteRanking ranking;
    // Routes are offered in the order in which the configuration lists them. Once offer returns
    // false, the remaining routes are not considered.
    for (size_t i = 0; i < matched.size(); ++i) {
        RouteScore score;
        score.score = out.matchingRoutes[i].score;
        score.exact = out.matchingRoutes[i].exact;
        if (!ranking.offer(matched[i], score)) break;
    }
    // chosenRoute is an index into matchingRoutes: 2 when the third listed route wins. It keeps
    // its initial value when no listed route is the ranking's result.
    for (size_t i = 0; i < matched.size(); ++i)
        if (matched[i] == ranking.result().route) out.chosenRoute = static_cast<int>(i);

    out.affinityUsed = serverGroupHasSessionAffinity(group) != 0;
    if (out.affinityUsed) reportAffinity(request, group, options, out);
    if (Server* cluster = serverGroupGetClusterAddrServer(group)) out.clusterAddress = text(serverGetName(cluster));
    // The balancing order is reported for every forwarded request, also when affinity or a cluster
    // address names the first server.
    reportBalancing(request, group, out);

    // Affinity goes before the cluster address, and that before balancing: with A, C and B from
    // these three the first server is A, without affinity C, and with balancing alone B. When none
    // names a server, firstServer is not set.
    if (out.affinityDecision == "server")
        out.firstServer = out.affinityServer;
    else if (!out.clusterAddress.empty())
        out.firstServer = out.clusterAddress;
    else if (!out.balancingOrder.empty())
        out.firstServer = out.balancingOrder.front();
    return true;
}
