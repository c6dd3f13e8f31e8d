// The status page as JSON.
#include <cstdio>
#include <string>

#include "ov_status_format.h"

namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string field(const char* name, const std::string& value) { return quoted(name) + ":" + value; }
std::string field(const char* name, int64_t value) { return field(name, std::to_string(value)); }
std::string flag(const char* name, bool value) { return field(name, std::string(value ? "true" : "false")); }

std::string server(const StatusSnapshot& all, const ServerFigures& s) {
    return "{" + field("name", quoted(s.name)) + "," + field("cloneID", quoted(s.cloneID)) + "," +
           field("state", quoted(statusServerState(s))) + "," + flag("shared", s.shared) + "," +
           flag("clusterAddress", s.clusterAddress) + "," + field("downSince", s.downSince) + "," +
           field("downForSeconds", statusDownFor(all, s)) + "," + field("downReason", s.downReason) + "," +
           field("downReasonText", quoted(statusDownReason(s))) + "," +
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

std::string statusFormatJson(const StatusSnapshot& s) {
    std::string groups;
    for (const GroupFigures& g : s.groups) {
        std::string servers;
        for (const ServerFigures& one : g.servers) servers += (servers.empty() ? "" : ",") + server(s, one);
        groups += std::string(groups.empty() ? "" : ",") + "{" + field("name", quoted(g.name)) + "," +
                  field("loadBalance", quoted(g.loadBalance)) + "," + field("retryInterval", g.retryInterval) + "," +
                  field("slowStart", g.slowStart) + "," + field("servers", "[" + servers + "]") + "}";
    }
    std::string esi = "null";
    if (s.esi.present)
        esi = "{" + field("entries", s.esi.entries) + "," + field("bytes", s.esi.bytes) + "," +
              field("maxBytes", s.esi.maxBytes) + "," + field("hits", static_cast<int64_t>(s.esi.hits)) + "," +
              field("misses", static_cast<int64_t>(s.esi.misses)) + "," +
              field("expirations", static_cast<int64_t>(s.esi.expires)) + "," +
              field("evictions", static_cast<int64_t>(s.esi.evictions)) + "}";
    const std::string config = "{" + field("file", quoted(s.config.file)) + "," +
                               field("loadedAt", s.config.loadedAt) + "," +
                               field("lastReloadError", quoted(s.config.lastError)) + "," +
                               field("lastReloadErrorAt", s.config.lastErrorAt) + "}";
    const std::string shared = "{" + flag("enabled", s.sharedState) + "," + field("slots", s.slots) + "," +
                               field("slotsInUse", s.slotsInUse) + "," +
                               field("refusedClaims", static_cast<int64_t>(s.refusedClaims)) + "}";
    return "{" + field("time", s.now) + "," + field("pid", static_cast<int64_t>(s.pid)) + "," +
           field("sharedState", shared) + "," + field("config", config) + "," + field("groups", "[" + groups + "]") +
           "," + field("esiCache", esi) + "}\n";
}
