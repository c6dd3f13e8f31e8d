// Answering the status path: who may see it, which format, and the answer
// written through the host's callbacks.
#include "ov_status_page.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "lib_htresponse.h"
#include "ov_config.h"
#include "ov_log.h"
#include "ov_request.h"
#include "ov_request_info.h"
#include "ov_result.h"
#include "ov_status_access.h"
#include "ov_status_drain.h"
#include "ov_status_format.h"
#include "ov_status_snapshot.h"

namespace {

// Serves the status path in stages: the client's address is checked first, then a POST goes to the
// drain-order branch, and any other method gets the page in the format its query names. Both
// branches and every refusal end in answer(), which builds one complete response and sends it
// through the host's callbacks. statusPageWanted must have accepted the request first, because
// statusPageAnswer uses the configuration and the URI without checking them.
enum class Format { html, prometheus, json, unknown };

// The value of `format` in the query string; HTML without one.
Format requestedFormat(const char* query) {
    if (!query) return Format::html;
    const std::string all = query;
    size_t pos = 0;
    // With no further '&', end becomes size() and pos then size() + 1, which ends the loop. For
    // "a=1&format=json" pos is 0, then 4, where the pair matches.
    while (pos <= all.size()) {
        size_t end = all.find('&', pos);
        if (end == std::string::npos) end = all.size();
        const std::string pair = all.substr(pos, end - pos);
        // Names and values are compared as sent, without decoding and with regard to case. The
        // first format pair decides, so "format=xml&format=json" is unknown.
        if (pair.rfind("format=", 0) == 0) {
            const std::string value = pair.substr(7);
            if (value == "html") return Format::html;
            if (value == "prometheus") return Format::prometheus;
            if (value == "json") return Format::json;
            return Format::unknown;
        }
        pos = end + 1;
    }
    return Format::html;
}

int answer(RequestInfo* info, int code, const char* reason, const char* contentType, const std::string& body) {
    if (!ovCallbacks || !ovCallbacks->write_headers || !ovCallbacks->write_body) return OV_FAILED;
    HTResponse* response = htresponseCreate(info->pool, 16);
    if (!response) return OV_FAILED;
    htresponseSetProtocol(response, "HTTP/1.1");
    htresponseSetReturnCode(response, code);
    htresponseSetMessage(response, reason);
    htresponseSetRequestInfo(response, info);
    const std::string length = std::to_string(body.size());
    htresponseSetHeader(response, "Content-Type", contentType);
    htresponseSetHeader(response, "Content-Length", length.c_str());
    htresponseSetHeader(response, "Cache-Control", "no-store");
    htresponseSetContentLength(response, static_cast<int64_t>(body.size()));
    int rc = ovCallbacks->write_headers(info, response);
    // No body follows headers the host did not take; its code goes back unchanged.
    if (rc != OV_OK) return rc;
    // The host's write takes an int length; the page is far smaller.
    size_t done = 0;
    while (done < body.size() && rc == OV_OK) {
        // A body of 150000 bytes goes out as 65536, 65536 and 18928. An empty body never enters
        // the loop.
        const size_t piece = std::min<size_t>(body.size() - done, 65536);
        rc = ovCallbacks->write_body(info, body.data() + done, static_cast<int>(piece));
        done += piece;
    }
    // OV_CLIENT_ERROR from a body write counts as answered, while the same code from write_headers
    // has already been returned as it is.
    return rc == OV_CLIENT_ERROR ? OV_OK : rc;
}

const char TEXT[] = "text/plain; charset=utf-8";

// POST: a drain order (only clients that may see the page get here).
int answerDrainOrder(RequestInfo* info, Config* config, const char* client) {
    DrainOrder order;
    std::string why;
    if (!statusParseDrainOrder(info->queryString, &order, &why))
        return answer(info, 400, "Bad Request", TEXT,
                      "Not a drain order (" + why + "); use POST " + info->uri +
                          "?drain=GROUP/SERVER or ?undrain=GROUP/SERVER\n");
    const std::string name = order.group + "/" + order.server;
    const DrainResult result = statusApplyDrainOrder(config, order);
    // Zero servers touched means that the names matched nothing, so the order is reported as 404
    // and is not logged as carried out.
    if (result.servers == 0)
        return answer(info, 404, "Not Found", TEXT, "No server " + order.server + " in group " + order.group + "\n");
    const char* scope = result.shared ? "every process" : "this process only: no shared state";
    OV_LOG_WARN("ov_status_page: %s %s (%s), ordered by %s", name.c_str(), order.drain ? "drains" : "no longer drains",
                scope, client ? client : "(unknown)");
    return answer(info, 200, "OK", TEXT, name + (order.drain ? " drains" : " no longer drains") + " (" + scope + ")\n");
}

}  // namespace

bool statusPageWanted(const Config* config, const RequestInfo* info) {
    // The whole path must match exactly, including case and a trailing slash; a configuration
    // without a status path matches nothing.
    return config && config->statusPath && info && info->uri && *config->statusPath == info->uri;
}

int statusPageAnswer(OVRequest* request) {
    RequestInfo* info = request->requestInfo;
    Config* config = request->config;
    const char* client = info->extRequestInfo.remoteAddr;
    // Loopback stands in only when the setting is absent; a list that was set is used as it
    // stands, even if empty.
    const auto& allowed = config->statusAllowFromSet ? config->statusAllowFrom : loopbackRanges();
    if (!addressAllowed(allowed, client)) {
        OV_LOG_ERROR("ov_status_page: status request for %s from %s refused: the address is not in StatusAllowFrom",
                     info->uri, client ? client : "(unknown)");
        return answer(info, 403, "Forbidden", "text/plain; charset=utf-8", "Forbidden\n");
    }
    // This comes after the address check, so a refused client cannot change a server's drain
    // state. A null method is treated as a page request.
    if (info->method && std::strcmp(info->method, "POST") == 0) return answerDrainOrder(info, config, client);
    const Format format = requestedFormat(info->queryString);
    // Rejected before the snapshot, which takes the groups' locks and walks every server.
    if (format == Format::unknown)
        return answer(info, 400, "Bad Request", "text/plain; charset=utf-8",
                      "Unknown format; use format=html, format=prometheus or format=json\n");
    const StatusSnapshot snapshot = statusSnapshot(config);
    switch (format) {
        case Format::prometheus:
            return answer(info, 200, "OK", "text/plain; version=0.0.4; charset=utf-8",
                          statusFormatPrometheus(snapshot));
        case Format::json:
            return answer(info, 200, "OK", "application/json", statusFormatJson(snapshot));
        // Only html is left here, since unknown was answered above.
        default:
            return answer(info, 200, "OK", "text/html; charset=utf-8", statusFormatHtml(snapshot));
    }
}
