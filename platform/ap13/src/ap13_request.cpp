// One request: the record, the phases (translate, header parser, type
// checker, fixups, handler), the answer, and the log.
#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <new>
#include <string>

#include "ap13_host.h"
#include "ap13_log.h"
#include "ap13_modules.h"
#include "ap13_protocol.h"
#include "ap13_request.h"
#include "ap13_uri.h"
#include "http1_spare_counts.h"
#include "http1_spare_list.h"

namespace ap13 {

namespace {

// Output buffers of the thread's finished requests, for its next ones: the
// answer's head and a small body are built in one without an allocation.
// One that never left the string's own room saves nothing; a larger one
// than maxSpareWire goes back to the heap.
constexpr size_t minSpareWire = 64;
constexpr size_t maxSpareWire = 65536;
thread_local http1::SpareList<std::string, http1::keptPerThread> spareWires;

// The private part lives in the request's pool, like the record.
static_assert(alignof(ap13_request_private) <= 16, "pool blocks are 16-byte aligned");
void destroyPrivate(void* p) {
    auto* priv = static_cast<ap13_request_private*>(p);
    const size_t room = priv->wire.capacity();
    if (room >= minSpareWire && room <= maxSpareWire) {
        priv->wire.clear();
        spareWires.give(std::move(priv->wire));
    }
    priv->~ap13_request_private();
}

char* copyToPool(pool* p, const std::string& s) { return ap_pstrndup(p, s.data(), static_cast<int>(s.size())); }

int methodNumber(const char* m) {
    static const char* const names[] = {"GET", "PUT", "POST", "DELETE", "CONNECT", "OPTIONS", "TRACE"};
    for (int i = 0; i < 7; ++i)
        if (std::strcmp(m, names[i]) == 0) return i;
    if (std::strcmp(m, "HEAD") == 0) return M_GET;
    return M_INVALID;
}

request_rec* newRequest(conn_rec* c) {
    pool* p = ap_make_sub_pool(c->pool);
    auto* r = static_cast<request_rec*>(ap_pcalloc(p, sizeof(request_rec)));
    void* room = ap_palloc(p, static_cast<int>(sizeof(ap13_request_private)));
    if (!r || !room) {
        ap_destroy_pool(p);
        return nullptr;
    }
    auto* priv = new (room) ap13_request_private;
    priv->wire = spareWires.take();
    ap_register_cleanup(p, priv, destroyPrivate, ap_null_cleanup);
    r->host = priv;
    r->pool = p;
    r->connection = c;
    r->server = c->server;
    r->request_time = time(nullptr);
    r->status = HTTP_OK;
    r->headers_in = ap_make_table(p, 16);
    r->headers_out = ap_make_table(p, 8);
    r->err_headers_out = ap_make_table(p, 2);
    r->subprocess_env = ap_make_table(p, 8);
    r->notes = ap_make_table(p, 4);
    r->per_dir_config = c->server->lookup_defaults;
    r->request_config = ap_pcalloc(p, maxModules * static_cast<int>(sizeof(void*)));
    r->ctx = ctxCreate(p);
    r->method = "-";
    r->protocol = ap_pstrdup(p, "HTTP/1.0");
    r->proto_num = 1000;
    r->the_request = ap_pstrdup(p, "-");
    return r;
}

void fillFromHead(request_rec* r, const http1::MessageHead& head) {
    pool* p = r->pool;
    r->the_request = copyToPool(p, head.firstLine);
    r->method = copyToPool(p, head.method);
    r->method_number = methodNumber(r->method);
    r->header_only = std::strcmp(r->method, "HEAD") == 0;
    r->protocol = copyToPool(p, head.version);
    r->proto_num = head.major * 1000 + head.minor;
    r->unparsed_uri = copyToPool(p, head.target);
    // The parser refuses NUL bytes in the head, so these copies read as
    // ap_table_add's would.
    for (const auto& h : head.headers) ap_table_addn(r->headers_in, copyToPool(p, h.name), copyToPool(p, h.value));
    auto* priv = r->host;
    const std::string* conn = head.find("Connection");
    bool wantsClose = conn && http1::containsTokenNoCase(*conn, "close");
    bool wantsKeep = conn && http1::containsTokenNoCase(*conn, "keep-alive");
    priv->clientClose = wantsClose || (r->proto_num < 1001 && !wantsKeep);
}

// Modules count body bytes in a long, which is 32 bits wide where Apache
// 1.3 modules come from: a length beyond that is refused before any module
// could misread it, as too large when a LimitRequestBody is set (it is
// necessarily above it), else as a bad request.
int refuseUncountableLength(request_rec* r, const http1::BodyFraming& framing, const HostConfig& cfg) {
    if (framing.kind != http1::BodyFraming::byLength || framing.length <= http1::maxCountableLength) return OK;
    if (cfg.limitRequestBody > 0) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR | APLOG_NOERRNO, r,
                      "Request content-length of %llu is larger than the configured limit of %ld",
                      static_cast<unsigned long long>(framing.length), cfg.limitRequestBody);
        return HTTP_REQUEST_ENTITY_TOO_LARGE;
    }
    ap_log_rerror(APLOG_MARK, APLOG_ERR | APLOG_NOERRNO, r, "Invalid Content-Length %llu (at most %llu)",
                  static_cast<unsigned long long>(framing.length),
                  static_cast<unsigned long long>(http1::maxCountableLength));
    return HTTP_BAD_REQUEST;
}

// Host, URI, body framing and expectations; OK or the refusing status.
int prepare(request_rec* r, const http1::MessageHead& head) {
    const HostConfig& cfg = *r->connection->host->cfg;
    auto* priv = r->host;
    if (head.count("Host") > 1) return HTTP_BAD_REQUEST;
    TargetParts parts;
    if (head.target == "*") {
        if (std::strcmp(r->method, "OPTIONS") != 0) return HTTP_BAD_REQUEST;
        parts.path = "*";
    } else {
        int rc = splitTarget(head.target, parts);
        if (rc) return rc;
    }
    const std::string* hostText = !parts.host.empty() ? &parts.host : head.find("Host");
    if (hostText && !hostText->empty()) {
        std::string host;
        if (!parseHostHeader(*hostText, host)) return HTTP_BAD_REQUEST;
        r->hostname = copyToPool(r->pool, host);
    } else if (r->proto_num >= 1001) {
        ap_log_rerror(APLOG_MARK, APLOG_INFO | APLOG_NOERRNO, r, "client sent HTTP/1.1 request without hostname");
        return HTTP_BAD_REQUEST;
    }
    if (parts.hasQuery) r->args = copyToPool(r->pool, parts.query);
    if (parts.path == "*") {
        r->uri = ap_pstrdup(r->pool, "*");
    } else {
        std::string decoded;
        int rc = unescapePath(parts.path, decoded);
        if (rc) return rc;
        if (!removeDotSegments(decoded)) return HTTP_BAD_REQUEST;
        r->uri = copyToPool(r->pool, decoded);  // an encoded NUL was refused
    }
    priv->framing = http1::requestBodyFraming(head);
    if (priv->framing.httpStatus) {
        ap_log_rerror(APLOG_MARK, APLOG_INFO | APLOG_NOERRNO, r, "request refused: %s", priv->framing.reason);
        return priv->framing.httpStatus;
    }
    int rc = refuseUncountableLength(r, priv->framing, cfg);
    if (rc) return rc;
    r->read_chunked = priv->framing.kind == http1::BodyFraming::chunked;
    r->remaining = priv->framing.kind == http1::BodyFraming::byLength ? static_cast<long>(priv->framing.length) : 0;
    if (const std::string* expect = head.find("Expect")) {
        if (r->proto_num < 1001 || !http1::equalsNoCase(http1::trimOws(*expect), "100-continue"))
            return HTTP_EXPECTATION_FAILED;
        priv->expect100 = true;
        r->expecting_100 = 1;
    }
    for (const auto& [name, value] : cfg.setEnv) ap_table_set(r->subprocess_env, name.c_str(), value.c_str());
    if (cfg.scheme == "https") ap_ctx_set(r->ctx, "ap::http::method", const_cast<char*>("https"));
    if (const http1::TlsSession* tls = r->connection->host->io->tls()) describeTls(r, *tls);
    return OK;
}

// Where the module translated nothing: the document under DocumentRoot.
void coreTranslate(request_rec* r) {
    const HostConfig& cfg = *r->connection->host->cfg;
    if (r->uri[0] == '/' && !cfg.documentRoot.empty())
        r->filename = ap_pstrcat(r->pool, cfg.documentRoot.c_str(), r->uri, static_cast<char*>(nullptr));
}

void coreTypeCheck(request_rec* r) {
    if (!r->filename) return;
    if (stat(r->filename, &r->finfo) != 0) {
        std::memset(&r->finfo, 0, sizeof r->finfo);
        return;
    }
    if (S_ISDIR(r->finfo.st_mode))
        r->content_type = "httpd/unix-directory";
    else if (!r->content_type)
        r->content_type = mimeTypeFor(r->filename);
}

// A phase one module decides; the host's own step when all decline.
int runFirstOrCore(request_rec* r, int (*module::*hook)(request_rec*), void (*core)(request_rec*)) {
    int rc = runFirst(r, hook);
    if (rc != DECLINED) return rc;
    if (core) core(r);
    return OK;
}

int runPhases(request_rec* r) {
    int rc = runAll(r, &module::post_read_request);
    if (rc == OK) rc = runFirstOrCore(r, &module::translate_handler, coreTranslate);
    if (rc == OK) rc = runAll(r, &module::header_parser);
    for (auto hook : {&module::access_checker, &module::check_user_id, &module::auth_checker})
        if (rc == OK) rc = runFirstOrCore(r, hook, nullptr);
    if (rc == OK) rc = runFirstOrCore(r, &module::type_checker, coreTypeCheck);
    if (rc == OK) rc = runAll(r, &module::fixer_upper);
    if (rc != OK) return rc;
    rc = invokeModuleHandlers(r);
    if (rc == DECLINED) rc = defaultHandler(r);
    return rc;
}

// Answers after which the connection is closed anyway (Apache's
// ap_status_drops_connection, and 431).
bool dropsConnection(int status) {
    switch (status) {
        case HTTP_BAD_REQUEST:
        case HTTP_REQUEST_TIME_OUT:
        case HTTP_LENGTH_REQUIRED:
        case HTTP_REQUEST_ENTITY_TOO_LARGE:
        case HTTP_REQUEST_URI_TOO_LARGE:
        case HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE:
        case HTTP_INTERNAL_SERVER_ERROR:
        case HTTP_NOT_IMPLEMENTED:
        case HTTP_SERVICE_UNAVAILABLE:
            return true;
        default:
            return false;
    }
}

// An unread body is read and dropped so that the next request can follow.
// Not after an answer that closes the connection (or will, when its head is
// still to be sent): that answer goes out at once instead of after a body
// that may never come.
void dropUnreadBody(request_rec* r) {
    auto* priv = r->host;
    if (dropsConnection(r->status) && (!priv->headerSent || !priv->keepAlive)) priv->forceClose = true;
    if (r->connection->aborted || priv->forceClose) return;
    if (priv->framing.kind == http1::BodyFraming::noBody && !priv->bodyStarted) return;
    if (priv->expect100 && !priv->continueSent) {
        priv->forceClose = true;  // the browser waits before sending it
        return;
    }
    if (ap_discard_request_body(r) != OK || !priv->body.finished()) priv->forceClose = true;
}

}  // namespace

void releaseSpareWires() { spareWires.clear(); }

bool serveRequest(conn_rec* c, const http1::MessageHead* head, int headError, const char* headReason) {
    request_rec* r = newRequest(c);
    if (!r) return false;
    auto* priv = r->host;
    int rc = headError;
    if (head) {
        fillFromHead(r, *head);
        rc = prepare(r, *head);
    } else {
        priv->forceClose = true;
        ap_log_error(APLOG_MARK, APLOG_INFO | APLOG_NOERRNO, c->server, "request from %s refused: %s", c->remote_ip,
                     headReason);
    }
    if (rc != OK) {
        priv->forceClose = true;
    } else {
        rc = runPhases(r);
    }
    if (rc != OK && rc != DONE && rc != DECLINED) sendErrorResponse(r, rc);
    dropUnreadBody(r);
    finishResponse(r);
    r->status = r->status ? r->status : HTTP_OK;
    runAll(r, &module::logger);
    writeTransferLog(r);
    bool keep = priv->keepAlive && !priv->forceClose && !c->aborted && !c->host->stopping;
    ap_destroy_pool(r->pool);
    return keep;
}

}  // namespace ap13
