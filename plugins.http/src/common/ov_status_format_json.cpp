// The status page as JSON.
#include <string>

#include "lib_json_text.h"
#include "ov_status_format.h"

namespace {

// The value goes in as it stands, so it must already be JSON text: a number, an object, an array,
// or a string that went through jsonQuoted. Passing plain text here would break the document.
std::string field(const char* name, const std::string& value) { return jsonQuoted(name) + ":" + value; }
std::string field(const char* name, int64_t value) { return field(name, std::to_string(value)); }
std::string flag(const char* name, bool value) { return field(name, std::string(value ? "true" : "false")); }

// Takes the whole snapshot because the ages are counted from its time. The reason is given twice,
// as the raw code and in words, and the words are "" while the server is up. Without an affinity
// request lastAffinitySeconds is null, not the helper's -1, while lastAffinityAt stays 0.
std::string server(const StatusSnapshot& all, const ServerFigures& s) {
    return "{" + field("name", jsonQuoted(s.name)) + "," + field("cloneID", jsonQuoted(s.cloneID)) + "," +
           field("state", jsonQuoted(statusServerState(s))) + "," + flag("shared", s.shared) + "," +
           flag("clusterAddress", s.clusterAddress) + "," + field("downSince", s.downSince) + "," +
           field("downForSeconds", statusDownFor(all, s)) + "," + field("downReason", s.downReason) + "," +
           field("downReasonText", jsonQuoted(statusDownReason(s))) + "," +
           field("weight", static_cast<int64_t>(s.weight)) + "," + field("currentWeight", s.currentWeight) + "," +
           field("maxConnections", s.maxConnections) + "," + field("connections", s.connections) + "," +
           field("requests", s.requests) + "," + field("failures", s.failures) + "," + field("retries", s.retries) +
           "," + field("affinityRequests", s.affinity) + "," + field("failovers", s.failovers) + "," +
           field("bytesIn", s.bytesIn) + "," + field("bytesOut", s.bytesOut) + "," +
           field("idleConnections", s.idleConnections) + "," + flag("draining", s.draining) + "," +
           field("lastAffinityAt", s.lastAffinity) + "," +
           field("lastAffinitySeconds",
                 s.lastAffinity == 0 ? std::string("null") : std::to_string(statusLastAffinityAgo(all, s))) +
           "," + field("upSince", s.upSince) + "," + field("slowStartPercent", statusSlowStartPercent(s)) + "}";
}

}  // namespace

// Built from the inside out: the servers of a group, the groups, then the smaller objects, all
// joined at the end. The finished pieces are passed to field unquoted because they are JSON
// already.
std::string statusFormatJson(const StatusSnapshot& s) {
    std::string groups;
    for (const GroupFigures& g : s.groups) {
        std::string servers;
        // The comma goes before each element but the first. The test for an empty text is enough
        // because each element adds at least its braces. The loop variable cannot be called
        // server, as that would hide the function called here.
        for (const ServerFigures& one : g.servers) servers += (servers.empty() ? "" : ",") + server(s, one);
        // The std::string is needed because two plain literals cannot be added with +. A group
        // without servers gets an empty array.
        groups += std::string(groups.empty() ? "" : ",") + "{" + field("name", jsonQuoted(g.name)) + "," +
                  field("loadBalance", jsonQuoted(g.loadBalance)) + "," + field("retryInterval", g.retryInterval) +
                  "," + field("slowStart", g.slowStart) + "," + field("servers", "[" + servers + "]") + "}";
    }
    // Null tells a reader that there is no cache, which differs from a cache whose figures are all
    // zero.
    std::string esi = "null";
    if (s.esi.present)
        esi = "{" + field("entries", s.esi.entries) + "," + field("bytes", s.esi.bytes) + "," +
              field("maxBytes", s.esi.maxBytes) + "," + field("hits", static_cast<int64_t>(s.esi.hits)) + "," +
              field("misses", static_cast<int64_t>(s.esi.misses)) + "," +
              field("expirations", static_cast<int64_t>(s.esi.expires)) + "," +
              field("evictions", static_cast<int64_t>(s.esi.evictions)) + "}";
    const std::string config = "{" + field("file", jsonQuoted(s.config.file)) + "," +
                               field("loadedAt", s.config.loadedAt) + "," +
                               field("lastReloadError", jsonQuoted(s.config.lastError)) + "," +
                               field("lastReloadErrorAt", s.config.lastErrorAt) + "}";
    // The slot figures are written even when shared state is off, so a reader should look at
    // "enabled" first.
    const std::string shared = "{" + flag("enabled", s.sharedState) + "," + field("slots", s.slots) + "," +
                               field("slotsInUse", s.slotsInUse) + "," +
                               field("refusedClaims", static_cast<int64_t>(s.refusedClaims)) + "}";
    return "{" + field("time", s.now) + "," + field("pid", static_cast<int64_t>(s.pid)) + "," +
           field("sharedState", shared) + "," + field("config", config) + "," + field("groups", "[" + groups + "]") +
           "," + field("esiCache", esi) + "}\n";
}
