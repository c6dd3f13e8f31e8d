// The status page as HTML: one table of every group's servers.
#include <ctime>
#include <string>

#include "ov_status_format.h"

namespace {

// Covers both element text and quoted attribute values, which is why the two quote characters are
// replaced as well. Each input character is looked at once, so the ampersand of an inserted entity
// is not escaped again.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// A time of 0 stands for "never" and prints as a dash. gmtime_r writes into the local struct
// instead of a buffer shared between threads. The text takes 23 characters for a four-digit year,
// well within the array.
std::string utc(int64_t when) {
    if (when == 0) return "-";
    const std::time_t t = static_cast<std::time_t>(when);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// The text is escaped but the class name is not, so callers must pass a fixed word, as serverRow
// does with the state and "draining".
std::string cell(const std::string& text, const char* cls = nullptr) {
    return std::string("<td") + (cls ? std::string(" class=\"") + cls + "\"" : "") + ">" + escaped(text) + "</td>";
}
// Numbers take this overload, which adds the class the stylesheet uses to align them right and
// keep them on one line.
std::string cell(int64_t value) { return "<td class=\"num\">" + std::to_string(value) + "</td>"; }

// Cells must be added in the order of the header row in statusFormatHtml. Adding, moving or
// dropping one here needs the same change there, or the figures stand under the wrong headings.
std::string serverRow(const StatusSnapshot& all, const GroupFigures& g, const ServerFigures& s) {
    // One of three fixed words, so it can serve unescaped as a class. The stylesheet has a cell
    // colour for each of them.
    const std::string state = statusServerState(s);
    std::string row = "<tr class=\"server " + state + "\" data-group=\"" + escaped(g.name) + "\" data-server=\"" +
                      escaped(s.name) + "\">";
    row += cell(g.name) + cell(s.name + (s.clusterAddress ? " (cluster address)" : "")) + cell(s.cloneID);
    row += cell(state, state.c_str());
    // 1000 permille is the full weight and gets no note. Weight 8 at 250 permille shows as "8
    // (slow start 25%)".
    row += "<td class=\"num\">" + std::to_string(s.weight) +
           (s.slowStartPermille < 1000 ? " (slow start " + std::to_string(statusSlowStartPercent(s)) + "%)"
                                       : std::string()) +
           "</td>";
    // The limit appears only when there is one: 3 connections with a limit of 50 show as "3 / 50",
    // and without a limit as "3".
    row += "<td class=\"num\">" + std::to_string(s.connections) +
           (s.maxConnections > 0 ? " / " + std::to_string(s.maxConnections) : std::string()) + "</td>";
    row += cell(s.requests) + cell(s.failures) + cell(s.retries) + cell(s.affinity) + cell(s.failovers);
    row += cell(s.down ? std::to_string(statusDownFor(all, s)) + " s (" + statusDownReason(s) + ")" : std::string("-"));
    row += cell(s.bytesIn) + cell(s.bytesOut);
    row += cell(s.idleConnections);
    row += s.draining ? cell("draining", "draining") : cell("-");
    // A negative age means no affinity request and becomes a dash, while 0 is a real age and
    // prints as "0 s ago".
    const int64_t ago = statusLastAffinityAgo(all, s);
    row += cell(ago < 0 ? std::string("-") : std::to_string(ago) + " s ago");
    return row + "</tr>\n";
}

}  // namespace

// Every age and the time in the heading come from the same snapshot, so the figures on one page
// agree with each other.
std::string statusFormatHtml(const StatusSnapshot& s) {
    std::string html =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Orvane plug-in status</title>\n"
        "<style>body{font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,Helvetica,Arial,sans-serif;"
        "margin:1.5em;color:#222;background:#fff}h1{font-size:1.6em;margin:0 0 .6em}h2{font-size:1.2em}"
        "dl{display:grid;grid-template-columns:max-content auto;gap:.2em 1em;margin:0}dt{font-weight:bold}dd{margin:0}"
        "table{border-collapse:collapse;margin:1em 0;font-size:.85em;font-variant-numeric:tabular-nums}"
        "th,td{border:1px solid #bbb;padding:.25em .5em}th{background:#dde4ee;vertical-align:bottom}"
        "tbody tr:nth-child(even){background:#f5f7fa}td.num{text-align:right;white-space:nowrap}"
        "td.up{background:#cfc}td.down{background:#fcc}td.retrying{background:#ffc}td.draining{background:#fdb}"
        "</style></head><body>\n"
        "<h1>Orvane plug-in status</h1>\n<dl>\n";
    // The slot counts are shown only with shared state. Otherwise the line tells the reader that
    // the figures cover the answering process alone.
    html +=
        "<dt>Figures</dt><dd>" +
        std::string(s.sharedState ? "all processes of the web server (shared state, " + std::to_string(s.slotsInUse) +
                                        " of " + std::to_string(s.slots) + " server slots in use)"
                                  : "this process only (no shared state)") +
        "; answered by process " + std::to_string(s.pid) + " at " + utc(s.now) + "</dd>\n";
    // The file name and the error text are free text, so both are escaped before they enter the
    // page.
    html += "<dt>Configuration</dt><dd>" + escaped(s.config.file) + ", loaded " + utc(s.config.loadedAt) + "</dd>\n";
    // An empty error text decides for "none", and the error's time is then left out.
    html += "<dt>Last reload error</dt><dd>" +
            (s.config.lastError.empty() ? std::string("none")
                                        : escaped(s.config.lastError) + " (" + utc(s.config.lastErrorAt) + ")") +
            "</dd>\n</dl>\n";
    html +=
        "<table id=\"servers\">\n<thead><tr><th>Group</th><th>Server</th><th>Clone id</th><th>State</th>"
        "<th>Weight</th><th>Connections</th><th>Requests</th><th>Failures</th><th>Retries</th><th>Affinity</th>"
        "<th>Failovers</th><th>Down for</th><th>Bytes in</th><th>Bytes out</th><th>Idle pooled</th>"
        "<th>Drain</th><th>Last affinity</th></tr></thead>\n<tbody>\n";
    // All groups share one table, in snapshot order. A group without servers leaves no row.
    for (const GroupFigures& g : s.groups)
        for (const ServerFigures& server : g.servers) html += serverRow(s, g, server);
    html += "</tbody></table>\n";
    // Without an ESI cache the whole section is left out, rather than shown with zeros.
    if (s.esi.present) {
        html +=
            "<h2>ESI cache (this process)</h2>\n<table id=\"esi\"><tr><th>Entries</th><th>Bytes</th>"
            "<th>Limit</th><th>Hits</th><th>Misses</th><th>Expired</th><th>Evicted</th></tr><tr>" +
            cell(s.esi.entries) + cell(s.esi.bytes) + cell(s.esi.maxBytes) + cell(static_cast<int64_t>(s.esi.hits)) +
            cell(static_cast<int64_t>(s.esi.misses)) + cell(static_cast<int64_t>(s.esi.expires)) +
            cell(static_cast<int64_t>(s.esi.evictions)) + "</tr></table>\n";
    }
    return html + "</body></html>\n";
}
