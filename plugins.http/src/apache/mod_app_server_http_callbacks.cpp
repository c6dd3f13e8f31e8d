// The host callbacks through which the core reads the browser's request and
// writes the answer, on Apache's request record; and the log function that
// sends plug-in messages to the web server's error log.
#include <dlfcn.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ap13_log.h"
#include "ap13_protocol.h"
#include "ap13_relay_body.h"
#include "as_adapter_common.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "mod_app_server_http.h"
#include "ov_log.h"
#include "ov_request_info.h"
#include "ov_result.h"

namespace {

request_rec* apacheRequest(RequestInfo* info) { return static_cast<request_rec*>(info->callbackArg); }

const char* poolCopy(MPool* pool, const char* text) { return text ? mpoolStrdup(pool, text) : nullptr; }

const char* subprocessVariable(void* request, const char* name) {
    return ap_table_get(static_cast<request_rec*>(request)->subprocess_env, name);
}

int cb_get_headers(RequestInfo* info, HTRequest* outgoing, int removeSpecialHeaders) {
    OV_LOG_DEBUG("mod_app_server_http: cb_get_headers: In the get headers callback");
    request_rec* request = apacheRequest(info);
    const array_header* entries = ap_table_elts(request->headers_in);
    const auto* entry = reinterpret_cast<const table_entry*>(entries->elts);
    for (int i = 0; i < entries->nelts; ++i) {
        if (!entry[i].key) continue;
        if (entry[i].key[0] == '$' && removeSpecialHeaders) {
            OV_LOG_ERROR(
                "mod_app_server_http: cb_get_headers: Skipping header name '%s'; This is a restricted Orvane header",
                entry[i].key);
            continue;
        }
        htrequestSetHeader(outgoing, entry[i].key, entry[i].val ? entry[i].val : "");
    }
    return OV_OK;
}

// What an ARM transaction needs before the core runs, as cb_get_extended_info
// fills it: protocol, client address and user, server name, scheme.
void fillConnectionDetails(RequestInfo* info, request_rec* request) {
    ExtRequestInfo& ext = info->extRequestInfo;
    // The host's texts last as long as its request, which ends after the
    // core is done with this one: they are pointed to, not copied.
    ext.protocol = request->protocol;
    ext.remoteAddr = request->connection->remote_ip;
    ext.remoteUser = request->connection->user;
    ext.serverName = info->hostname;
    const char* scheme = static_cast<const char*>(ap_ctx_get(request->ctx, "ap::http::method"));
    ext.scheme = scheme ? scheme : "http";
}

void get_arm_extended_info(RequestInfo* info, void* request) {
    if (info->pool) fillConnectionDetails(info, static_cast<request_rec*>(request));
}

const char* incomingHeader(void* request, const char* name) {
    return ap_table_get(static_cast<request_rec*>(request)->headers_in, name);
}

void setIncomingHeader(void* request, const char* name, const char* value) {
    ap_table_set(static_cast<request_rec*>(request)->headers_in, name, value);
}

int cb_get_extended_info(RequestInfo* info) {
    if (!info->pool) {
        OV_LOG_ERROR("mod_app_server_http: cb_get_extended_info: NULL pool.");
        return OV_OK;
    }
    request_rec* request = apacheRequest(info);
    conn_rec* connection = request->connection;
    ExtRequestInfo& ext = info->extRequestInfo;
    MPool* pool = info->pool;
    fillConnectionDetails(info, request);
    ext.authType = ap_auth_type(request);
    ext.remoteHost = ap_get_remote_host(connection, request->per_dir_config, REMOTE_NAME);
    // Converted without snprintf's formatting machinery: this runs for every
    // request, and an int always fits.
    char port[16];
    *std::to_chars(port, port + sizeof port - 1, info->logicalPort).ptr = '\0';
    ext.serverPort = poolCopy(pool, port);
    const char* scheme = ext.scheme;
    if (!scheme || std::strcmp(scheme, "https") != 0) {
        ext.isSecure = "false";
        return OV_OK;
    }
    ext.isSecure = "true";
    asadapter::fillSecureDetails(info, subprocessVariable, request);
    return OV_OK;
}

// The first read of a body sets Apache up for it (and sends 100 Continue
// to a browser waiting for it); OV_OK when there is a body to read,
// *noBody telling when there is none.
int startBody(request_rec* request, int size, bool* noBody) {
    *noBody = false;
    if (ap_table_get(request->notes, "ORV_CB_READ_BODY")) return OV_OK;
    ap_table_set(request->notes, "ORV_CB_READ_BODY", "done");
    const int rc = ap_setup_client_block(request, REQUEST_CHUNKED_DECHUNK);
    if (rc != OK) {
        OV_LOG_WARN("mod_app_server_http: ap_setup_client_block failed with code = %d", rc);
        return rc;
    }
    if (!ap_should_client_block(request)) {
        *noBody = true;
        return OV_OK;
    }
    OV_LOG_DEBUG("mod_app_server_http: cb_read_body: Read from KHS client %d - available %ld\n", size,
                 request->remaining);
    return OV_OK;
}

// What a read or relay of n body bytes means for the plug-in.
int bodyPieceResult(RequestInfo* info, request_rec* request, long n, int size) {
    const bool aborted = request->connection->aborted;
    if (!aborted && (n > 0 || (n == 0 && info->bodyChunked))) {
        ap_kill_timeout(request);
        return OV_OK;
    }
    OV_LOG_DEBUG(
        "mod_app_server_http: cb_read_body: Failed to read the full body from the browser. just_read = %d of the "
        "expected %d",
        static_cast<int>(n), size);
    if (aborted) OV_LOG_WARN("mod_app_server_http: cb_read_body: Read timed out");
    ap_kill_timeout(request);
    return OV_CLIENT_ERROR;
}

// One piece of the body for the plug-in, `take` moving it (a read or a
// relay; ap_get_client_block never gives AP_RELAY_UNAVAILABLE): under
// Apache's soft time-out, the body set up with the first piece.
template <class Take>
int bodyPiece(RequestInfo* info, int size, int* count, Take take) {
    request_rec* request = apacheRequest(info);
    *count = 0;
    ap_soft_timeout("ORV plugin read for post data", request);
    bool noBody = false;
    if (const int rc = startBody(request, size, &noBody); rc != OV_OK || noBody) {
        ap_kill_timeout(request);
        return rc;
    }
    const long n = take(request);
    if (n == AP_RELAY_UNAVAILABLE) {
        ap_kill_timeout(request);
        return HT_BODY_NOT_RELAYED;
    }
    *count = n > 0 ? static_cast<int>(n) : 0;
    return bodyPieceResult(info, request, n, size);
}

int cb_read_body(RequestInfo* info, char* buffer, int size, int* bytesRead) {
    OV_LOG_DEBUG("mod_app_server_http: cb_read_body: In the read body callback");
    return bodyPiece(info, size, bytesRead,
                     [&](request_rec* request) { return ap_get_client_block(request, buffer, size); });
}

using RelayClientBlock = long (*)(request_rec*, int, long);

// The host's relay of body bytes into a pipe, when it has one.
RelayClientBlock hostRelay() {
    static const auto relay = reinterpret_cast<RelayClientBlock>(dlsym(RTLD_DEFAULT, "ap_relay_client_block"));
    return relay;
}

int cb_relay_body(RequestInfo* info, int pipe, int size, int* moved) {
    *moved = 0;
    const RelayClientBlock relay = hostRelay();
    if (!relay) return HT_BODY_NOT_RELAYED;
    return bodyPiece(info, size, moved, [&](request_rec* request) { return relay(request, pipe, size); });
}

// The status line for the browser.  An application server that sent no
// reason phrase leaves the line to the web server, which takes its own
// reason for the code: the browser never sees a bare number.  False when
// the line cannot be allocated.
bool setStatusLine(request_rec* request, int code, const char* message) {
    if (!message || !*message) {
        request->status_line = nullptr;
        return true;
    }
    request->status_line = ap_psprintf(request->pool, "%d %s", code, message);
    return request->status_line != nullptr;
}

// The application server broke off the body: whatever was written so far
// goes out, then the connection is marked aborted, on which the web server
// ends it without the last chunk and without keep-alive.
void cutBrowserConnection(request_rec* request) {
    OV_LOG_DEBUG("mod_app_server_http: cb_write_body: The answer is incomplete; closing the browser's connection");
    ap_rflush(request);
    request->connection->aborted = 1;
}

int cb_write_headers(RequestInfo* info, HTResponse* response) {
    OV_LOG_DEBUG("mod_app_server_http: cb_write_headers: In the write headers callback");
    request_rec* request = apacheRequest(info);
    const int code = htresponseGetReturnCode(response);
    request->status = code;
    if (!setStatusLine(request, code, htresponseGetMessage(response))) {
        OV_LOG_ERROR("mod_app_server_http: cb_write_headers: Failed to allocate the buffer for the status line");
        return OV_FAILED;
    }
    for (int i = 0; i < htresponseGetNumHeaders(response); ++i) {
        HTHeader* header = htresponseGetHeaderAtIndex(response, i);
        if (!header) continue;
        const char* name = htheaderGetName(header);
        const char* value = htheaderGetValue(header);
        switch (asadapter::responseHeaderRole(name, value)) {
            case asadapter::ResponseHeaderRole::contentType:
                request->content_type = ap_pstrdup(request->pool, value);
                break;
            case asadapter::ResponseHeaderRole::contentLanguage:
                request->content_language = ap_pstrdup(request->pool, value);
                break;
            case asadapter::ResponseHeaderRole::contentEncoding:
                request->content_encoding = ap_pstrdup(request->pool, value);
                break;
            case asadapter::ResponseHeaderRole::transferEncoding:
                break;
            case asadapter::ResponseHeaderRole::other:
                ap_table_add(request->headers_out, name, value);
                break;
        }
    }
    ap_send_http_header(request);
    return OV_OK;
}

int cb_write_body(RequestInfo* info, const char* data, int length) {
    if (length == OV_BODY_BROKEN_OFF) {
        cutBrowserConnection(apacheRequest(info));
        return OV_OK;
    }
    if (length == 0) {
        OV_LOG_DEBUG("mod_app_server_http: cb_write_body: Returning because write called with 0 length");
        return OV_OK;
    }
    OV_LOG_DEBUG("mod_app_server_http: cb_write_body: In the write body callback writing %d", length);
    request_rec* request = apacheRequest(info);
    ap_soft_timeout("ORV plugin response write", request);
    int rc = OV_OK;
    const int written = ap_rwrite(data, length, request);
    if (written < length || request->connection->aborted) {
        OV_LOG_WARN("mod_app_server_http: cb_write_body: write failed , %d attempted, %d actual.", length, written);
        if (request->connection->aborted) OV_LOG_WARN("mod_app_server_http: cb_write_body: Write timed out");
        rc = OV_CLIENT_ERROR;
    } else if (ap_rflush(request) < 0) {
        OV_LOG_WARN("mod_app_server_http: cb_write_body: response flush failed.");
        rc = OV_CLIENT_ERROR;
    }
    ap_kill_timeout(request);
    return rc;
}

}  // namespace

const asadapter::ArmHost apacheArmHost = {get_arm_extended_info, incomingHeader, setIncomingHeader};

OVCallbacks ov_callbacks = {cb_get_headers, cb_get_extended_info, cb_read_body, cb_write_headers, cb_write_body,
                            nullptr,        cb_relay_body};

void apacheLogger(int level, const char* format, va_list args) {
    char message[4096];
    std::vsnprintf(message, sizeof message, format, args);
    if (level == LOG_ERROR || level == LOG_WARNING || level == LOG_TRACE)
        ap_log_error(APLOG_MARK, APLOG_ERR | APLOG_NOERRNO, nullptr, "%s", message);
    else
        ap_log_error(APLOG_MARK, APLOG_ERR | APLOG_NOERRNO, nullptr, "unknown log level: %d; %s", level, message);
}
