// The answer: status line and headers, body framing (length, chunked, or
// ended by closing), buffering, error pages.
#include <strings.h>

#include <sys/uio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ap13_log.h"
#include "ap13_protocol.h"
#include "ap13_request.h"

namespace ap13 {

namespace {

constexpr size_t flushThreshold = 32768;

// Header text without line breaks, so that nothing a module passes on can
// split the answer.
void appendClean(std::string& out, const char* s) {
    if (!s) return;
    size_t from = out.size();
    out += s;
    for (size_t i = from; i < out.size(); ++i)
        if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
}

void appendHeader(std::string& out, const char* name, const char* value) {
    appendClean(out, name);
    out += ": ";
    appendClean(out, value);
    out += "\r\n";
}

// The Date header's text, formatted once a second per thread.
const std::string& currentHttpDate() {
    thread_local time_t formattedAt = -1;
    thread_local std::string text;
    time_t now = time(nullptr);
    if (now != formattedAt) {
        text = httpDate(now);
        formattedAt = now;
    }
    return text;
}

bool isHostOwned(const char* name) {
    static const char* const owned[] = {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive", "Date",
                                        "Server"};
    for (const char* o : owned)
        if (strcasecmp(name, o) == 0) return true;
    return false;
}

// The body length the module declared, when its Content-Length headers
// agree and are well formed.
bool declaredLength(const table* t, uint64_t& len) {
    const array_header* a = ap_table_elts(t);
    auto* e = reinterpret_cast<const table_entry*>(a->elts);
    bool found = false;
    for (int i = 0; i < a->nelts; ++i) {
        if (strcasecmp(e[i].key, "Content-Length") != 0) continue;
        const char* v = e[i].val;
        if (!v || !*v || std::strspn(v, "0123456789") != std::strlen(v) || std::strlen(v) > 18) return false;
        uint64_t n = std::strtoull(v, nullptr, 10);
        if (found && n != len) return false;
        len = n;
        found = true;
    }
    return found;
}

void appendTable(std::string& out, const table* t, const request_rec* r) {
    const array_header* a = ap_table_elts(t);
    auto* e = reinterpret_cast<const table_entry*>(a->elts);
    for (int i = 0; i < a->nelts; ++i) {
        if (!e[i].key || isHostOwned(e[i].key)) continue;
        if ((r->content_type && strcasecmp(e[i].key, "Content-Type") == 0) ||
            (r->content_encoding && strcasecmp(e[i].key, "Content-Encoding") == 0) ||
            (r->content_language && strcasecmp(e[i].key, "Content-Language") == 0))
            continue;
        appendHeader(out, e[i].key, e[i].val);
    }
}

bool validStatusLine(const char* s) {
    return s && std::strlen(s) >= 3 && isdigit(static_cast<unsigned char>(s[0])) &&
           isdigit(static_cast<unsigned char>(s[1])) && isdigit(static_cast<unsigned char>(s[2])) &&
           (s[3] == '\0' || s[3] == ' ');
}

}  // namespace

std::string httpDate(time_t t) {
    char buf[64];
    struct tm tmv;
    gmtime_r(&t, &tmv);
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tmv);
    return buf;
}

const char* statusReason(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Authorization Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Time-out";
        case 411:
            return "Length Required";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request-URI Too Large";
        case 417:
            return "Expectation Failed";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Method Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Temporarily Unavailable";
        case 504:
            return "Gateway Time-out";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Unknown";
    }
}

http1::Clock::time_point ioDeadline(const request_rec* r) {
    return http1::deadlineAfterMs(static_cast<long>(r->server->timeout) * 1000);
}

void noteTimeout(request_rec* r, http1::IoStatus why) {
    conn_rec* c = r->connection;
    if (!c->aborted && why == http1::IoStatus::timeout)
        ap_log_error(APLOG_MARK, APLOG_INFO | APLOG_NOERRNO, r->server, "%s timed out for %s",
                     r->host->timeoutName ? r->host->timeoutName : "request", c->remote_ip);
    c->aborted = 1;
    r->host->forceClose = true;
}

// The buffered bytes and `n` more of the module's in one system call, with
// no copy of the module's bytes.
bool writeThrough(request_rec* r, const char* data, size_t n) {
    auto* priv = r->host;
    iovec parts[5];
    int count = 0;
    auto add = [&](const void* p, size_t len) { parts[count++] = iovec{const_cast<void*>(p), len}; };
    char frame[24];
    add(priv->wire.data(), priv->wire.size());
    if (priv->out == ap13_request_private::Out::chunked) {
        int len = std::snprintf(frame, sizeof frame, "%zx\r\n", priv->chunk.size() + n);
        add(frame, static_cast<size_t>(len));
        add(priv->chunk.data(), priv->chunk.size());
        add(data, n);
        add("\r\n", 2);
    } else {
        add(data, n);
    }
    http1::IoStatus s = r->connection->host->io->writeAllv(parts, count, ioDeadline(r));
    priv->wire.clear();
    priv->chunk.clear();
    if (s != http1::IoStatus::ok) {
        noteTimeout(r, s);
        return false;
    }
    return true;
}

bool flushOutput(request_rec* r) {
    auto* priv = r->host;
    if (r->connection->aborted) return false;
    if (priv->out == ap13_request_private::Out::chunked && !priv->chunk.empty()) {
        priv->wire += http1::chunkFrame(priv->chunk);
        priv->chunk.clear();
    }
    if (priv->wire.empty()) return true;
    http1::IoStatus s = r->connection->host->io->writeAll(priv->wire, ioDeadline(r));
    priv->wire.clear();
    if (s != http1::IoStatus::ok) {
        noteTimeout(r, s);
        return false;
    }
    return true;
}

void sendErrorResponse(request_rec* r, int status) {
    auto* priv = r->host;
    r->status = status;
    if (priv->headerSent) {
        priv->forceClose = true;  // the answer has begun; it can only be cut
        return;
    }
    if (status == 400 || status == 408 || status == 411 || status == 413 || status == 414 || status == 431 ||
        status >= 501)
        priv->forceClose = true;
    r->status_line = nullptr;
    const char* location = ap_table_get(r->headers_out, "Location");
    ap_clear_table(r->headers_out);
    if (location && status >= 300 && status < 400) ap_table_set(r->headers_out, "Location", location);
    std::string reason = statusReason(status);
    std::string body = "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<HTML><HEAD>\n<TITLE>" +
                       std::to_string(status) + " " + reason + "</TITLE>\n</HEAD><BODY>\n<H1>" + reason +
                       "</H1>\n</BODY></HTML>\n";
    r->content_type = "text/html; charset=iso-8859-1";
    r->content_encoding = nullptr;
    r->content_language = nullptr;
    ap_table_set(r->headers_out, "Content-Length", std::to_string(body.size()).c_str());
    ap_send_http_header(r);
    ap_rwrite(body.data(), static_cast<int>(body.size()), r);
}

void finishResponse(request_rec* r) {
    auto* priv = r->host;
    if (r->connection->aborted) return;
    if (!priv->headerSent) {
        if (!ap_table_get(r->headers_out, "Content-Length")) ap_table_set(r->headers_out, "Content-Length", "0");
        ap_send_http_header(r);
    }
    if (priv->out == ap13_request_private::Out::chunked) {
        if (!priv->chunk.empty()) {
            priv->wire += http1::chunkFrame(priv->chunk);
            priv->chunk.clear();
        }
        priv->wire += "0\r\n\r\n";
    }
    if (priv->out == ap13_request_private::Out::length && priv->written < priv->declared) {
        ap_log_error(APLOG_MARK, APLOG_INFO | APLOG_NOERRNO, r->server,
                     "answer to %s is shorter than its Content-Length; closing the connection",
                     r->connection->remote_ip);
        priv->forceClose = true;
    }
    flushOutput(r);
}

}  // namespace ap13

using http1::Clock;
using Out = ap13_request_private::Out;

extern "C" {

volatile int ap_my_generation = 0;

const char* ap_get_server_version(void) { return "ap13d/1.0 (Unix) EAPI"; }

void ap_send_http_header(request_rec* r) {
    auto* priv = r->host;
    if (!priv || priv->headerSent) return;
    priv->headerSent = true;
    conn_rec* c = r->connection;
    const server_rec* s = r->server;
    int status = r->status ? r->status : HTTP_OK;
    bool bodyAllowed = !(status < 200 || status == 204 || status == 304);
    uint64_t length = 0;
    bool haveLength = ap13::declaredLength(r->headers_out, length);
    bool keep = s->keep_alive && !priv->clientClose && !priv->forceClose && !c->host->stopping &&
                (s->keep_alive_max == 0 || c->keepalives + 1 < s->keep_alive_max);
    if (r->header_only || !bodyAllowed) {
        priv->out = Out::none;
    } else if (haveLength) {
        priv->out = Out::length;
        priv->declared = length;
    } else if (r->proto_num >= 1001) {
        priv->out = Out::chunked;
        r->chunked = 1;
    } else {
        priv->out = Out::close;
        keep = false;
    }
    priv->keepAlive = keep;
    // Built straight into the output, which is sent with the first body
    // bytes (or at the end of the request).
    std::string& h = priv->wire;
    h.reserve(h.size() + 512);
    h += "HTTP/1.1 ";
    if (ap13::validStatusLine(r->status_line)) {
        ap13::appendClean(h, r->status_line);
    } else {
        h += std::to_string(status);
        h += ' ';
        h += ap13::statusReason(status);
    }
    h += "\r\nDate: ";
    h += ap13::currentHttpDate();
    h += "\r\nServer: ";
    h += ap_get_server_version();
    h += "\r\n";
    ap13::appendTable(h, r->headers_out, r);
    ap13::appendTable(h, r->err_headers_out, r);
    const char* type = r->content_type;
    if (!type && bodyAllowed && !ap_table_get(r->headers_out, "Content-Type")) type = "text/plain";
    if (type) ap13::appendHeader(h, "Content-Type", type);
    if (r->content_encoding) ap13::appendHeader(h, "Content-Encoding", r->content_encoding);
    if (r->content_language) ap13::appendHeader(h, "Content-Language", r->content_language);
    if (haveLength && (priv->out == Out::length || r->header_only)) {
        h += "Content-Length: ";
        h += std::to_string(length);
        h += "\r\n";
    }
    if (priv->out == Out::chunked) h += "Transfer-Encoding: chunked\r\n";
    if (!keep)
        h += "Connection: close\r\n";
    else if (r->proto_num < 1001)
        h += "Keep-Alive: timeout=" + std::to_string(s->keep_alive_timeout) +
             (s->keep_alive_max > 0 ? ", max=" + std::to_string(s->keep_alive_max - c->keepalives - 1) : "") +
             "\r\nConnection: Keep-Alive\r\n";
    h += "\r\n";
    r->sent_bodyct = 1;
}

int ap_rwrite(const void* buf, int nbyte, request_rec* r) {
    if (!r || !r->host || nbyte < 0 || r->connection->aborted) return -1;
    auto* priv = r->host;
    if (!priv->headerSent) ap_send_http_header(r);
    if (priv->out == Out::none || nbyte == 0) return nbyte;
    size_t n = static_cast<size_t>(nbyte);
    if (priv->out == Out::length && priv->written + n > priv->declared) {
        // Bytes beyond the declared length would be read as the next answer.
        n = static_cast<size_t>(priv->declared - priv->written);
        priv->forceClose = true;
    }
    const char* data = static_cast<const char*>(buf);
    priv->written += n;
    r->bytes_sent += static_cast<long>(n);
    if (priv->wire.size() + priv->chunk.size() + n >= ap13::flushThreshold)
        return ap13::writeThrough(r, data, n) ? nbyte : -1;
    if (priv->out == Out::chunked)
        priv->chunk.append(data, n);
    else
        priv->wire.append(data, n);
    return nbyte;
}

int ap_rputs(const char* s, request_rec* r) { return ap_rwrite(s, static_cast<int>(std::strlen(s)), r); }

int ap_rflush(request_rec* r) {
    if (!r || !r->host) return -1;
    return ap13::flushOutput(r) ? 0 : -1;
}

void ap_soft_timeout(const char* name, request_rec* r) {
    if (r && r->host) r->host->timeoutName = name;
}

void ap_hard_timeout(const char* name, request_rec* r) { ap_soft_timeout(name, r); }

void ap_reset_timeout(request_rec*) {}

void ap_kill_timeout(request_rec* r) {
    if (r && r->host) r->host->timeoutName = nullptr;
}

const char* ap_get_remote_host(conn_rec* conn, void*, int type) {
    if (!conn) return nullptr;
    if (conn->remote_host && *conn->remote_host) return conn->remote_host;
    return type == REMOTE_HOST || type == REMOTE_DOUBLE_REV ? nullptr : conn->remote_ip;
}

const char* ap_auth_type(request_rec* r) { return r && r->connection ? r->connection->ap_auth_type : nullptr; }

}  // extern "C"
