// The status page in the Prometheus text exposition format.
#include <cstdint>
#include <string>

#include "ov_status_format.h"

namespace {

// Label values escape backslash, double quote and line feed.
std::string labelValue(const std::string& text) {
    // The reserved size is exact when nothing needs escaping; otherwise the string grows as it
    // must.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Each input character is handled once, so a backslash added for a quote is not doubled.
        // The three characters a"b become the four characters a\"b.
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Collects the page as one growing text. The caller must announce a family before its samples and
// finish them before the next family, as the format wants the lines of one metric together.
// Nothing here checks that order.
class Exposition {
public:
    // The help text is written without escaping, so it must hold no line feed or backslash. The
    // callers below pass fixed literals.
    void family(const char* name, const char* type, const char* help) {
        text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // The labels come ready made, without the braces. An empty text leaves the braces out, giving
    // a line such as "orvane_shared_state 1". No timestamp is written, so the scraper uses its own
    // time.
    void sample(const char* name, const std::string& labels, int64_t value) {
        text_ += name;
        if (!labels.empty()) text_ += "{" + labels + "}";
        text_ += " " + std::to_string(value) + "\n";
    }
    // Moves the text out instead of copying it, so this is the last call on the object.
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

// The same three labels go on every server metric, so figures of one server can be matched across
// metrics. The clone label is written even when the id is empty.
std::string serverLabels(const GroupFigures& group, const ServerFigures& server) {
    return "group=\"" + labelValue(group.name) + "\",server=\"" + labelValue(server.name) + "\",clone=\"" +
           labelValue(server.cloneID) + "\"";
}

// One row of the table below: the family's heading and the way to get a server's figure. The
// members are plain function pointers, so the lambdas that fill them cannot capture anything.
struct ServerMetric {
    const char* name;
    const char* type;
    const char* help;
    // The snapshot is passed along with the server because ages are counted from the snapshot's
    // time.
    int64_t (*value)(const StatusSnapshot&, const ServerFigures&);
    // Null: every server has a sample.
    bool (*present)(const ServerFigures&) = nullptr;
};

// A new server metric needs only a new row, as the formatter loops over the table. Counters have
// names ending in _total and gauges do not. A lambda must return exactly int64_t to convert to the
// pointer type, so one that yields a plain 0 or 1 has to state its return type. A row that leaves
// out the last member gets a null `present`.
const ServerMetric SERVER_METRICS[] = {
    {"orvane_server_up", "gauge", "1 while the server is not marked down.",
     [](const StatusSnapshot&, const ServerFigures& s) -> int64_t { return s.down ? 0 : 1; }},
    {"orvane_server_down_seconds", "gauge", "Seconds since the server was marked down; 0 while it is up.",
     [](const StatusSnapshot& all, const ServerFigures& s) -> int64_t { return statusDownFor(all, s); }},
    {"orvane_server_weight", "gauge", "Configured load-balancing weight after the group's reduction.",
     [](const StatusSnapshot&, const ServerFigures& s) -> int64_t { return s.weight; }},
    {"orvane_server_connections", "gauge", "Requests in progress on the server.",
     [](const StatusSnapshot&, const ServerFigures& s) -> int64_t { return s.connections; }},
    {"orvane_server_max_connections", "gauge", "Limit on requests in progress; 0 means no limit.",
     [](const StatusSnapshot&, const ServerFigures& s) -> int64_t { return s.maxConnections; }},
    {"orvane_server_idle_connections", "gauge", "Pooled idle connections of the answering process.",
     [](const StatusSnapshot&, const ServerFigures& s) -> int64_t { return s.idleConnections; }},
    {"orvane_server_requests_total", "counter", "Attempts sent to the server.",
     [](const StatusSnapshot&, const ServerFigures& s) { return s.requests; }},
    {"orvane_server_failures_total", "counter", "Attempts that ended with a failure.",
     [](const StatusSnapshot&, const ServerFigures& s) { return s.failures; }},
    {"orvane_server_retries_total", "counter", "Retries of the server while it was marked down.",
     [](const StatusSnapshot&, const ServerFigures& s) { return s.retries; }},
    {"orvane_server_affinity_requests_total", "counter", "Requests routed to the server by session affinity.",
     [](const StatusSnapshot&, const ServerFigures& s) { return s.affinity; }},
    {"orvane_server_failovers_total", "counter", "Requests that moved on to another server after a failure here.",
     [](const StatusSnapshot&, const ServerFigures& s) { return s.failovers; }},
    {"orvane_server_received_bytes_total", "counter", "Bytes received from the server.",
     [](const StatusSnapshot&, const ServerFigures& s) { return s.bytesIn; }},
    {"orvane_server_sent_bytes_total", "counter", "Bytes sent to the server.",
     [](const StatusSnapshot&, const ServerFigures& s) { return s.bytesOut; }},
    {"orvane_server_draining", "gauge", "1 while the server drains: it takes only requests its sessions name.",
     [](const StatusSnapshot&, const ServerFigures& s) -> int64_t { return s.draining ? 1 : 0; }},
    {"orvane_server_last_affinity_seconds", "gauge",
     "Seconds since the latest request session affinity routed to the server; no sample while it had none.",
     [](const StatusSnapshot& all, const ServerFigures& s) { return statusLastAffinityAgo(all, s); },
     [](const ServerFigures& s) { return s.lastAffinity != 0; }},
    {"orvane_server_slow_start_percent", "gauge",
     "Part of its weight a server in its slow start has now, in percent; 100 when it does not ramp.",
     [](const StatusSnapshot&, const ServerFigures& s) { return statusSlowStartPercent(s); }},
};

}  // namespace

// The metric loop is the outer one because all samples of a family must follow its heading. With
// the servers outside, the families would be split up and their headings repeated.
std::string statusFormatPrometheus(const StatusSnapshot& snapshot) {
    Exposition out;
    for (const ServerMetric& metric : SERVER_METRICS) {
        // The heading is written even when no server has a sample for the metric.
        out.family(metric.name, metric.type, metric.help);
        // A server that fails the `present` test is skipped. This keeps the -1 of
        // statusLastAffinityAgo out of the output, where it would look like a real age.
        for (const GroupFigures& group : snapshot.groups)
            for (const ServerFigures& server : group.servers)
                if (!metric.present || metric.present(server))
                    out.sample(metric.name, serverLabels(group, server), metric.value(snapshot, server));
    }
    // From here on the figures belong to the process or the web server as a whole, so each family
    // has one sample without labels.
    out.family("orvane_shared_state", "gauge", "1 when the figures are those of all processes of the web server.");
    out.sample("orvane_shared_state", "", snapshot.sharedState ? 1 : 0);
    out.family("orvane_shared_state_slots", "gauge", "Server slots of the shared table.");
    out.sample("orvane_shared_state_slots", "", snapshot.slots);
    out.family("orvane_shared_state_slots_in_use", "gauge", "Server slots in use.");
    out.sample("orvane_shared_state_slots_in_use", "", snapshot.slotsInUse);
    out.family("orvane_shared_state_refused_claims_total", "counter",
               "Servers that kept per-process state because the shared table was full.");
    out.sample("orvane_shared_state_refused_claims_total", "", static_cast<int64_t>(snapshot.refusedClaims));
    out.family("orvane_config_load_timestamp_seconds", "gauge", "When the configuration in use was loaded.");
    out.sample("orvane_config_load_timestamp_seconds", "", snapshot.config.loadedAt);
    out.family("orvane_config_last_reload_failed", "gauge",
               "1 when the latest attempt to load the configuration failed.");
    // An error counts only if it is not older than the configuration in use. With a load at 1000
    // and an error at 1200 this gives 1; after a good load at 1300 it gives 0. An equal time
    // counts as failed. The test for 0 keeps a snapshot with both times at 0 from reporting a
    // failure.
    out.sample("orvane_config_last_reload_failed", "",
               snapshot.config.lastErrorAt != 0 && snapshot.config.lastErrorAt >= snapshot.config.loadedAt ? 1 : 0);
    // Without a cache these families are missing altogether, so a scraper sees no series instead
    // of zeros.
    if (snapshot.esi.present) {
        // There is a single cache, so the rows hold the values themselves instead of functions as
        // in SERVER_METRICS. That is why the array is built on each call from the snapshot at
        // hand.
        const struct {
            const char* name;
            const char* type;
            const char* help;
            int64_t value;
        } esi[] = {
            {"orvane_esi_cache_entries", "gauge", "Objects in the ESI cache of the answering process.",
             snapshot.esi.entries},
            {"orvane_esi_cache_bytes", "gauge", "Bytes held by the ESI cache.", snapshot.esi.bytes},
            {"orvane_esi_cache_max_bytes", "gauge", "Size limit of the ESI cache.", snapshot.esi.maxBytes},
            {"orvane_esi_cache_hits_total", "counter", "ESI cache hits.", static_cast<int64_t>(snapshot.esi.hits)},
            {"orvane_esi_cache_misses_total", "counter", "ESI cache misses.",
             static_cast<int64_t>(snapshot.esi.misses)},
            {"orvane_esi_cache_expirations_total", "counter", "ESI cache objects that expired.",
             static_cast<int64_t>(snapshot.esi.expires)},
            {"orvane_esi_cache_evictions_total", "counter", "ESI cache objects evicted for room.",
             static_cast<int64_t>(snapshot.esi.evictions)},
        };
        // Each family gets its heading and its only sample in one step, which keeps the order
        // Exposition needs.
        for (const auto& metric : esi) {
            out.family(metric.name, metric.type, metric.help);
            out.sample(metric.name, "", metric.value);
        }
    }
    return out.take();
}
