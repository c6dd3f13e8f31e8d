/*
 * Renders a finished Explanation in two forms without changing it or deciding anything about the
 * request. The text form follows the request through routing, affinity, partitions and balancing,
 * and stops early when no server group is reached. The JSON form writes the same top-level keys
 * for every outcome, with empty fields shown instead of left out. Small helpers settle how empty
 * strings and lists look in each form.
 */
#include "cfg_explain_print.h"

#include <string>

#include "lib_json_text.h"

namespace {

// An empty string stands for an absent value in the report, so it becomes a bare null and not a
// quoted empty string.
std::string nullable(const std::string& text) { return text.empty() ? "null" : jsonQuoted(text); }

// Empty items stay as quoted empty strings here, unlike in nullable, so every item keeps its
// position; an empty vector gives [].
std::string list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + jsonQuoted(items[i]);
    return out + "]";
}

// The separator goes before each item but the first, so a and b give "a, b" with nothing to trim
// at the end.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out.empty() ? "(none)" : out;
}

// Serves both the items of matchingRoutes and the chosen route, so the two have the same keys.
// Names may turn into null, while scores are always written as numbers, 0 included.
std::string routeJson(const RouteMatchReport& route) {
    return "{\"virtualHostGroup\": " + nullable(route.virtualHostGroup) +
           ", \"virtualHost\": " + nullable(route.virtualHost) +
           ", \"virtualHostScore\": " + std::to_string(route.virtualHostScore) +
           ", \"virtualHostExact\": " + std::to_string(route.virtualHostExact) +
           ", \"uriGroup\": " + nullable(route.uriGroup) + ", \"uri\": " + nullable(route.uri) +
           ", \"uriScore\": " + std::to_string(route.uriScore) + ", \"uriExact\": " + std::to_string(route.uriExact) +
           ", \"score\": " + std::to_string(route.score) + ", \"exact\": " + std::to_string(route.exact) +
           ", \"serverGroup\": " + nullable(route.serverGroup) + "}";
}

// An empty group name means that this side of the route sets no condition, so its scores are left
// out of the line rather than shown as 0.
std::string routeText(const RouteMatchReport& route) {
    std::string vhost = route.virtualHostGroup.empty()
                            ? "no VirtualHostGroup (any host)"
                            : "VirtualHostGroup " + route.virtualHostGroup + " " + route.virtualHost + " (score " +
                                  std::to_string(route.virtualHostScore) + ", exact " +
                                  std::to_string(route.virtualHostExact) + ")";
    std::string uri = route.uriGroup.empty()
                          ? "no UriGroup (any URI)"
                          : "UriGroup " + route.uriGroup + " " + route.uri + " (score " +
                                std::to_string(route.uriScore) + ", exact " + std::to_string(route.uriExact) + ")";
    return vhost + ", " + uri + " -> ServerGroup " + (route.serverGroup.empty() ? "(none)" : route.serverGroup) +
           ", route score " + std::to_string(route.score) + " (exact " + std::to_string(route.exact) + ")";
}

}  // namespace

void printExplanationText(const Explanation& e, FILE* out) {
    std::fprintf(out, "request: %s %s:%d %s\n", e.method.c_str(), e.host.c_str(), e.port, e.uri.c_str());
    if (!e.downServers.empty()) std::fprintf(out, "marked down: %s\n", joined(e.downServers).c_str());
    if (!e.drainingServers.empty())
        std::fprintf(out, "draining (only their sessions reach them): %s\n", joined(e.drainingServers).c_str());
    std::fprintf(out, "matching routes: %zu\n", e.matchingRoutes.size());
    // chosenRoute is an index or -1; with i cast to int, -1 equals no index and no line gets the
    // star.
    for (size_t i = 0; i < e.matchingRoutes.size(); ++i)
        std::fprintf(out, "  %c %s\n", static_cast<int>(i) == e.chosenRoute ? '*' : '-',
                     routeText(e.matchingRoutes[i]).c_str());
    // Without a server group the lines on affinity and balancing would have nothing to show, so
    // this outcome and the next end the report. Any other outcome is taken as forwarded.
    if (e.outcome == "web-server") {
        std::fputs("route: none scores; the web server keeps the request\n", out);
        return;
    }
    if (e.outcome == "no-server-group") {
        std::fputs("route: the winning route has no server group; the request fails (400)\n", out);
        return;
    }
    std::fprintf(out, "server group: %s\n", e.serverGroup.c_str());
    if (!e.affinityUsed) {
        std::fputs("affinity: not used by this server group\n", out);
    } else {
        std::fprintf(out, "affinity: cookie %s, URL parameter %s\n", e.affinityCookie.c_str(), e.affinityUrl.c_str());
        if (e.sessionIds.empty()) std::fputs("  no session id in the request\n", out);
        for (const SessionIdReport& id : e.sessionIds) {
            std::fprintf(out, "  session id in %s %s: %s\n", id.source.c_str(), id.name.c_str(), id.value.c_str());
            if (id.cloneIds.empty()) std::fputs("    no clone id\n", out);
            // cloneIds and servers run in parallel: servers needs an entry, possibly empty, for
            // each clone id, or the index runs past its end. The string built for a found server
            // lives until fprintf returns, so its c_str() stays valid.
            for (size_t i = 0; i < id.cloneIds.size(); ++i)
                std::fprintf(out, "    clone id %s -> %s\n", id.cloneIds[i].c_str(),
                             id.servers[i].empty() ? "no server has it" : ("server " + id.servers[i]).c_str());
        }
        // The last branch takes "none" and any value not named before it. A failover there means
        // that the session's own server is out, not that affinity has picked another.
        if (e.affinityDecision == "server")
            std::fprintf(out, "  chosen by affinity: %s (clone id %s)%s\n", e.affinityServer.c_str(),
                         e.affinityCloneId.c_str(),
                         e.failover ? "; a failover: the session's server cannot take it" : "; no failover");
        else if (e.affinityDecision == "no-server")
            std::fputs("  affinity: no server can take the request\n", out);
        else if (e.affinityDecision == "undecided")
            std::fputs("  affinity: undecided until the partition table is known\n", out);
        else
            std::fprintf(out, "  affinity: no server%s; balancing chooses\n",
                         e.failover ? " (a failover: the session's server cannot take it)" : "");
    }
    if (e.partitionsUsed)
        std::fprintf(out, "partitions: %s\n", e.partitionCase.empty() ? "used" : e.partitionCase.c_str());
    if (!e.clusterAddress.empty()) std::fprintf(out, "cluster address: %s\n", e.clusterAddress.c_str());
    // The order shown is one sample, hence the remark after it; any method other than round-robin
    // gets the remark about a random draw.
    std::fprintf(
        out, "balancing: %s, attempts in order: %s%s\n", e.loadBalance.c_str(), joined(e.balancingOrder).c_str(),
        e.loadBalance == "round-robin" ? " (each process starts the cycle at a random server)" : " (one draw of many)");
    std::fprintf(out, "first attempt: %s\n", e.firstServer.empty() ? "(no server)" : e.firstServer.c_str());
}

// Builds the whole document in memory and writes it with one call. There is no early return as in
// the text form, so a script finds the same keys whatever the outcome.
void printExplanationJson(const Explanation& e, FILE* out) {
    std::string json = "{\n";
    json += "  \"request\": {\"method\": " + jsonQuoted(e.method) + ", \"host\": " + jsonQuoted(e.host) +
            ", \"port\": " + std::to_string(e.port) + ", \"uri\": " + jsonQuoted(e.uri) + "},\n";
    json += "  \"downServers\": " + list(e.downServers) + ",\n";
    json += "  \"drainingServers\": " + list(e.drainingServers) + ",\n";
    json += "  \"matchingRoutes\": [";
    for (size_t i = 0; i < e.matchingRoutes.size(); ++i) json += (i ? ", " : "") + routeJson(e.matchingRoutes[i]);
    json += "],\n";
    json += "  \"outcome\": " + jsonQuoted(e.outcome) + ",\n";
    // The chosen route is repeated in full, so a script need not look it up in matchingRoutes. The
    // sign is tested before the cast, since -1 as size_t would index far out of range.
    json += "  \"route\": " +
            (e.chosenRoute >= 0 ? routeJson(e.matchingRoutes[static_cast<size_t>(e.chosenRoute)]) : "null") + ",\n";
    json += "  \"serverGroup\": " + nullable(e.serverGroup) + ",\n";
    // The flag is wrapped in std::string because the literals on both sides of + would otherwise
    // be plain pointers, which cannot be added.
    json += "  \"affinity\": {\"used\": " + std::string(e.affinityUsed ? "true" : "false") +
            ", \"cookieName\": " + nullable(e.affinityCookie) + ", \"urlName\": " + nullable(e.affinityUrl) +
            ", \"sessionIds\": [";
    for (size_t i = 0; i < e.sessionIds.size(); ++i) {
        // servers keeps its empty entries, so position i still belongs to clone id i.
        const SessionIdReport& id = e.sessionIds[i];
        json += std::string(i ? ", " : "") + "{\"source\": " + jsonQuoted(id.source) +
                ", \"name\": " + jsonQuoted(id.name) + ", \"value\": " + jsonQuoted(id.value) +
                ", \"cloneIds\": " + list(id.cloneIds) + ", \"servers\": " + list(id.servers) + "}";
    }
    json += "], \"decision\": " + jsonQuoted(e.affinityDecision) + ", \"server\": " + nullable(e.affinityServer) +
            ", \"cloneId\": " + nullable(e.affinityCloneId) +
            ", \"failover\": " + std::string(e.failover ? "true" : "false") + "},\n";
    json += "  \"partition\": {\"used\": " + std::string(e.partitionsUsed ? "true" : "false") +
            ", \"tableStored\": " + std::string(e.partitionTableStored ? "true" : "false") +
            ", \"case\": " + nullable(e.partitionCase) + "},\n";
    json += "  \"clusterAddress\": " + nullable(e.clusterAddress) + ",\n";
    json +=
        "  \"balancing\": {\"method\": " + nullable(e.loadBalance) + ", \"order\": " + list(e.balancingOrder) + "},\n";
    json += "  \"firstServer\": " + nullable(e.firstServer) + "\n}\n";
    std::fputs(json.c_str(), out);
}
