// The host callbacks through which the core reads the browser's request and
// writes the answer, on Apache 2.4's request record, and the log function
// that sends plug-in messages to the web server's error log.  The answer
// goes through the output filters: the head with the first body bytes, and
// each block of the body flushed as the application server sends it.
#include "as24_httpd.h"

#include <cstdio>
#include <cstring>

#include "as_adapter_common.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "mod_app_server_http24.h"
#include "ov_log.h"
#include "ov_request_info.h"
#include "ov_result.h"

APLOG_USE_MODULE(app_server_http);

namespace {

request_rec* apacheRequest(RequestInfo* info) { return static_cast<request_rec*>(info->callbackArg); }

const char* poolCopy(MPool* pool, const char* text) { return text ? mpoolStrdup(pool, text) : nullptr; }

// mod_ssl's variables (SSL_CIPHER, SSL_CLIENT_CERT, ...) of the request.
const char* sslVariable(void* opaque, const char* name) {
    auto* request = static_cast<request_rec*>(opaque);
    const char* value = ap_ssl_var_lookup(request->pool, request->server, request->connection, request, name);
    return value && *value ? value : nullptr;
}

int cb_get_headers(RequestInfo* info, HTRequest* outgoing, int removeSpecialHeaders) {
    OV_LOG_DEBUG("mod_app_server_http: cb_get_headers: In the get headers callback");
    request_rec* request = apacheRequest(info);
    const apr_array_header_t* entries = apr_table_elts(request->headers_in);
    const auto* entry = reinterpret_cast<const apr_table_entry_t*>(entries->elts);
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

int cb_get_extended_info(RequestInfo* info) {
    if (!info->pool) {
        OV_LOG_ERROR("mod_app_server_http: cb_get_extended_info: NULL pool.");
        return OV_OK;
    }
    request_rec* request = apacheRequest(info);
    conn_rec* connection = request->connection;
    ExtRequestInfo& ext = info->extRequestInfo;
    MPool* pool = info->pool;
    ext.authType = poolCopy(pool, ap_auth_type(request));
    ext.protocol = poolCopy(pool, request->protocol);
    ext.remoteAddr = poolCopy(pool, connection->client_ip);
    ext.remoteHost = poolCopy(pool, ap_get_remote_host(connection, request->per_dir_config, REMOTE_NAME, nullptr));
    ext.remoteUser = poolCopy(pool, request->user);
    ext.serverName = poolCopy(pool, info->hostname);
    char port[64];
    std::snprintf(port, sizeof port, "%d", info->logicalPort);
    ext.serverPort = poolCopy(pool, port);
    const bool secure = ap_ssl_conn_is_ssl(connection) != 0;
    ext.scheme = poolCopy(pool, secure ? "https" : "http");
    ext.isSecure = poolCopy(pool, secure ? "true" : "false");
    if (secure) asadapter::fillSecureDetails(info, sslVariable, request);
    return OV_OK;
}

int cb_read_body(RequestInfo* info, char* buffer, int size, int* bytesRead) {
    OV_LOG_DEBUG("mod_app_server_http: cb_read_body: In the read body callback");
    request_rec* request = apacheRequest(info);
    *bytesRead = 0;
    if (!apr_table_get(request->notes, "ORV_CB_READ_BODY")) {
        apr_table_setn(request->notes, "ORV_CB_READ_BODY", "done");
        const int rc = ap_setup_client_block(request, REQUEST_CHUNKED_DECHUNK);
        if (rc != OK) {
            OV_LOG_WARN("mod_app_server_http: ap_setup_client_block failed with code = %d", rc);
            return rc;
        }
        if (!ap_should_client_block(request)) return OV_OK;
        OV_LOG_DEBUG("mod_app_server_http: cb_read_body: Read from KHS client %d - available %ld\n", size,
                     static_cast<long>(request->remaining));
    }
    // Apache's Timeout bounds every wait of the input filters.
    const long n = ap_get_client_block(request, buffer, static_cast<apr_size_t>(size));
    *bytesRead = n > 0 ? static_cast<int>(n) : 0;
    const bool aborted = request->connection->aborted;
    if (!aborted && (n > 0 || (n == 0 && info->bodyChunked))) return OV_OK;
    OV_LOG_DEBUG(
        "mod_app_server_http: cb_read_body: Failed to read the full body from the browser. just_read = %d of the "
        "expected %d",
        static_cast<int>(n), size);
    if (aborted) OV_LOG_WARN("mod_app_server_http: cb_read_body: Read timed out");
    return OV_CLIENT_ERROR;
}

// An application server that sent no reason phrase leaves the line to the
// web server, which takes its own reason for the code.
void setStatusLine(request_rec* request, int code, const char* message) {
    request->status_line = message && *message ? apr_psprintf(request->pool, "%d %s", code, message) : nullptr;
}

void addContentLanguage(request_rec* request, const char* value) {
    if (!request->content_languages) request->content_languages = apr_array_make(request->pool, 2, sizeof(char*));
    *static_cast<const char**>(apr_array_push(request->content_languages)) = apr_pstrdup(request->pool, value);
}

int cb_write_headers(RequestInfo* info, HTResponse* response) {
    OV_LOG_DEBUG("mod_app_server_http: cb_write_headers: In the write headers callback");
    request_rec* request = apacheRequest(info);
    const int code = htresponseGetReturnCode(response);
    request->status = code;
    setStatusLine(request, code, htresponseGetMessage(response));
    for (int i = 0; i < htresponseGetNumHeaders(response); ++i) {
        HTHeader* header = htresponseGetHeaderAtIndex(response, i);
        if (!header) continue;
        const char* name = htheaderGetName(header);
        const char* value = htheaderGetValue(header);
        switch (asadapter::responseHeaderRole(name, value)) {
            case asadapter::ResponseHeaderRole::contentType:
                ap_set_content_type(request, apr_pstrdup(request->pool, value));
                break;
            case asadapter::ResponseHeaderRole::contentLanguage:
                addContentLanguage(request, value);
                break;
            case asadapter::ResponseHeaderRole::contentEncoding:
                request->content_encoding = apr_pstrdup(request->pool, value);
                break;
            case asadapter::ResponseHeaderRole::transferEncoding:
                break;
            case asadapter::ResponseHeaderRole::other:
                apr_table_add(request->headers_out, name, value);
                break;
        }
    }
    // The head goes out with the first body bytes, or when the request ends.
    return OV_OK;
}

// The application server broke off the body: the head and what was written
// go out, then an error bucket tells the filters that the answer is
// incomplete, so that a chunked answer gets no last chunk and the connection
// is not kept.  (Ahead of the head, the error bucket would turn the answer
// into a complete error page, unlike the other web servers' answer.)
void cutBrowserConnection(request_rec* request) {
    OV_LOG_DEBUG("mod_app_server_http: cb_write_body: The answer is incomplete; closing the browser's connection");
    conn_rec* connection = request->connection;
    ap_rflush(request);
    apr_bucket_brigade* brigade = apr_brigade_create(request->pool, connection->bucket_alloc);
    APR_BRIGADE_INSERT_TAIL(brigade,
                            ap_bucket_error_create(HTTP_BAD_GATEWAY, nullptr, request->pool, connection->bucket_alloc));
    APR_BRIGADE_INSERT_TAIL(brigade, apr_bucket_eos_create(connection->bucket_alloc));
    ap_pass_brigade(request->output_filters, brigade);
    connection->keepalive = AP_CONN_CLOSE;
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
    const int written = ap_rwrite(data, length, request);
    if (written < length || request->connection->aborted) {
        OV_LOG_WARN("mod_app_server_http: cb_write_body: write failed , %d attempted, %d actual.", length, written);
        if (request->connection->aborted) OV_LOG_WARN("mod_app_server_http: cb_write_body: Write timed out");
        return OV_CLIENT_ERROR;
    }
    if (ap_rflush(request) < 0) {
        OV_LOG_WARN("mod_app_server_http: cb_write_body: response flush failed.");
        return OV_CLIENT_ERROR;
    }
    return OV_OK;
}

}  // namespace

// No relay_body: the body reaches a module through the input filters, never
// straight from the browser's socket.
OVCallbacks as24::callbacks = {
    cb_get_headers, cb_get_extended_info, cb_read_body, cb_write_headers, cb_write_body, nullptr, nullptr};

void as24::apacheLogger(int level, const char* format, va_list args) {
    char message[4096];
    std::vsnprintf(message, sizeof message, format, args);
    if (level == LOG_ERROR || level == LOG_WARNING || level == LOG_TRACE)
        ap_log_error(APLOG_MARK, APLOG_ERR, 0, nullptr, "%s", message);
    else
        ap_log_error(APLOG_MARK, APLOG_ERR, 0, nullptr, "unknown log level: %d; %s", level, message);
}
