// The answer: status line and headers, body framing (length, chunked, or
// ended by closing), buffering, error pages.
#include <strings.h>

#include <sys/uio.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ap13_head_writer.h"
#include "ap13_log.h"
#include "ap13_protocol.h"
#include "ap13_request.h"

namespace ap13 {

namespace {

// Builds one answer and sends it, keeping its state in r->host. ap_send_http_header runs first: it
// picks the body's framing (priv->out) and puts the head into priv->wire, and every later step
// goes by that choice. ap_rwrite then collects body bytes, in priv->chunk when chunked and behind
// the head in wire otherwise, until writeThrough or flushOutput sends them. finishResponse ends
// the body and flushes what is left. A failed write marks the connection aborted, after which
// these steps send nothing more.
constexpr size_t flushThreshold = 32768;

// The Date header's text, formatted once a second per thread.
const std::string& currentHttpDate() {
    // No time seen yet, so the first call on a thread formats the text. The returned reference is
    // to this thread's string, which a later call may rewrite.
    thread_local time_t formattedAt = -1;
    thread_local std::string text;
    time_t now = time(nullptr);
    if (now != formattedAt) {
        text = httpDate(now);
        formattedAt = now;
    }
    return text;
}

// The answer headers the host treats apart, told by length first so that
// the module's other headers cost one strlen and a switch.
enum class HeaderRole {
    other,
    hostOwned,  // framing and connection headers, Date, Server: the host writes them
    contentLength,
    contentType,
    contentEncoding,
    contentLanguage
};

// The name must not be null, as its length is taken at once; both callers test the key first. A
// new special header needs its comparison under the case for its own length, or it falls through
// to other.
HeaderRole headerRole(const char* name) {
    const std::string_view n(name);
    switch (n.size()) {
        case 4:
            return http1::equalsNoCase(n, "Date") ? HeaderRole::hostOwned : HeaderRole::other;
        case 6:
            return http1::equalsNoCase(n, "Server") ? HeaderRole::hostOwned : HeaderRole::other;
        case 10:
            return http1::equalsNoCase(n, "Connection") || http1::equalsNoCase(n, "Keep-Alive") ? HeaderRole::hostOwned
                                                                                                : HeaderRole::other;
        case 12:
            return http1::equalsNoCase(n, "Content-Type") ? HeaderRole::contentType : HeaderRole::other;
        case 14:
            return http1::equalsNoCase(n, "Content-Length") ? HeaderRole::contentLength : HeaderRole::other;
        case 16:
            if (http1::equalsNoCase(n, "Content-Encoding")) return HeaderRole::contentEncoding;
            return http1::equalsNoCase(n, "Content-Language") ? HeaderRole::contentLanguage : HeaderRole::other;
        case 17:
            return http1::equalsNoCase(n, "Transfer-Encoding") ? HeaderRole::hostOwned : HeaderRole::other;
        default:
            return HeaderRole::other;
    }
}

// The roles of the module's answer headers, told once for both walks over
// them (the declared length, then the head); entries beyond the first
// `kept` are told again.
struct TableRoles {
    // Slots are left unset until declaredLength fills them, so of() may be asked only after that
    // walk, with the same table unchanged in between. Entry 31 is read from the array; entry 32 is
    // worked out from its key again.
    static constexpr int kept = 32;
    HeaderRole role[kept];
    HeaderRole of(const table_entry* e, int i) const { return i < kept ? role[i] : headerRole(e[i].key); }
};

// A Content-Length value: 1 to 18 digits and nothing else.
bool parseLength(const char* v, uint64_t& n) {
    if (!v || !*v) return false;
    size_t digits = std::strspn(v, "0123456789");
    // With "12a" the digits stop at index 2, where the 'a' refuses the value. Eighteen digits stay
    // below 2^64, so from_chars cannot overflow and its result needs no check.
    if (v[digits] != '\0' || digits > 18) return false;
    std::from_chars(v, v + digits, n);
    return true;
}

// The body length the module declared, when its Content-Length headers
// agree and are well formed.
bool declaredLength(const table* t, uint64_t& len, TableRoles& roles) {
    const array_header* a = ap_table_elts(t);
    auto* e = reinterpret_cast<const table_entry*>(a->elts);
    bool found = false;
    bool agree = true;
    for (int i = 0; i < a->nelts; ++i) {
        // A null key is left to the head's walk, which skips it.
        HeaderRole role = e[i].key ? headerRole(e[i].key) : HeaderRole::other;
        if (i < TableRoles::kept) roles.role[i] = role;
        // After a disagreement the loop still runs to the end, because appendTable needs the role
        // of every kept entry.
        if (role != HeaderRole::contentLength || !agree) continue;
        uint64_t n = 0;
        // Two headers of "5" give 5; "5" and "6" give no length at all. len may then still hold
        // the first value, so it counts only when the function returns true.
        if (!parseLength(e[i].val, n) || (found && n != len)) {
            agree = false;
            continue;
        }
        len = n;
        found = true;
    }
    return found && agree;
}

// Content-Length is dropped here because the head writes it from the parsed number, once. Type,
// encoding and language give way to the request's own fields when those are set, so that neither
// goes out twice. Null roles means the table was not walked before, and each key is told here.
void appendTable(HeadWriter& out, const table* t, const request_rec* r, const TableRoles* roles) {
    const array_header* a = ap_table_elts(t);
    auto* e = reinterpret_cast<const table_entry*>(a->elts);
    for (int i = 0; i < a->nelts; ++i) {
        if (!e[i].key) continue;
        switch (roles ? roles->of(e, i) : headerRole(e[i].key)) {
            case HeaderRole::hostOwned:
            case HeaderRole::contentLength:
                continue;
            case HeaderRole::contentType:
                if (r->content_type) continue;
                break;
            case HeaderRole::contentEncoding:
                if (r->content_encoding) continue;
                break;
            case HeaderRole::contentLanguage:
                if (r->content_language) continue;
                break;
            case HeaderRole::other:
                break;
        }
        out.putHeader(e[i].key, e[i].val);
    }
}

// "404" and "404 Gone away" pass, "4040" does not. The length test comes first so that s[3] is at
// worst the ending NUL.
bool validStatusLine(const char* s) {
    return s && std::strlen(s) >= 3 && isdigit(static_cast<unsigned char>(s[0])) &&
           isdigit(static_cast<unsigned char>(s[1])) && isdigit(static_cast<unsigned char>(s[2])) &&
           (s[3] == '\0' || s[3] == ' ');
}

}  // namespace

// gmtime_r gives UTC, which the literal GMT relies on. The day and month names follow the
// process's LC_TIME, so they are the English ones HTTP wants only while that stays the C locale.
std::string httpDate(time_t t) {
    char buf[64];
    struct tm tmv;
    gmtime_r(&t, &tmv);
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tmv);
    return buf;
}

// Gives constant text and never null, so callers can put it straight into the head and the error
// page.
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

// Taken anew for each write, so the server's timeout limits one write and not the whole answer.
http1::Clock::time_point ioDeadline(const request_rec* r) {
    return http1::deadlineAfterMs(static_cast<long>(r->server->timeout) * 1000);
}

// Called for any failed write, but logs only a timeout, and only the first on a connection.
// Setting aborted is what makes ap_rwrite, flushOutput and finishResponse give up afterwards.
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
    // Five is the chunked case: wire, size line, kept chunk bytes, the caller's bytes, closing
    // CRLF. Another piece needs a larger array.
    iovec parts[5];
    int count = 0;
    auto add = [&](const void* p, size_t len) { parts[count++] = iovec{const_cast<void*>(p), len}; };
    char frame[24];
    add(priv->wire.data(), priv->wire.size());
    if (priv->out == ap13_request_private::Out::chunked) {
        // Kept and new bytes go as one chunk: 100 kept and 32700 new give 32800, written "8020".
        // The sum must not be 0, since a zero size ends the body; ap_rwrite returns early on empty
        // pieces. Two bytes of frame are held back for the CRLF.
        char* end = std::to_chars(frame, frame + sizeof frame - 2, priv->chunk.size() + n, 16).ptr;
        *end++ = '\r';
        *end++ = '\n';
        add(frame, static_cast<size_t>(end - frame));
        add(priv->chunk.data(), priv->chunk.size());
        add(data, n);
        add("\r\n", 2);
    } else {
        add(data, n);
    }
    http1::IoStatus s = r->connection->host->io->writeAllv(parts, count, ioDeadline(r));
    // Only after the write, as the parts point into both strings. They are emptied after a failure
    // too, since nothing more can be sent.
    priv->wire.clear();
    priv->chunk.clear();
    if (s != http1::IoStatus::ok) {
        noteTimeout(r, s);
        return false;
    }
    return true;
}

// The open chunk is framed behind what wire already holds, so the head stays in front. An empty
// chunk is skipped, as a zero-size one would end the body. Before the head is built there is
// nothing to send, and that counts as success.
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
    // Must come before ap_send_http_header, which turns forceClose into the Connection: close
    // header.
    if (status == 400 || status == 408 || status == 411 || status == 413 || status == 414 || status == 431 ||
        status >= 501)
        priv->forceClose = true;
    // A status line left by the module would otherwise be written in place of the new status.
    r->status_line = nullptr;
    // Fetched before the table is cleared and put back for redirects only. err_headers_out is left
    // alone, so its headers go out with the error page as well.
    const char* location = ap_table_get(r->headers_out, "Location");
    ap_clear_table(r->headers_out);
    if (location && status >= 300 && status < 400) ap_table_set(r->headers_out, "Location", location);
    std::string reason = statusReason(status);
    std::string body = "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<HTML><HEAD>\n<TITLE>" +
                       std::to_string(status) + " " + reason + "</TITLE>\n</HEAD><BODY>\n<H1>" + reason +
                       "</H1>\n</BODY></HTML>\n";
    // These describe the page built here; the module's encoding or language would misdescribe it.
    r->content_type = "text/html; charset=iso-8859-1";
    r->content_encoding = nullptr;
    r->content_language = nullptr;
    // A known length lets the connection stay open where the status allows, and makes the
    // ap_rwrite below the completing piece, so head and page leave in one write.
    ap_table_set(r->headers_out, "Content-Length", std::to_string(body.size()).c_str());
    ap_send_http_header(r);
    ap_rwrite(body.data(), static_cast<int>(body.size()), r);
}

void finishResponse(request_rec* r) {
    auto* priv = r->host;
    if (r->connection->aborted) return;
    if (!priv->headerSent) {
        // An answer without a body. With no length an HTTP/1.1 answer would turn chunked and an
        // HTTP/1.0 one would have to close.
        if (!ap_table_get(r->headers_out, "Content-Length")) ap_table_set(r->headers_out, "Content-Length", "0");
        ap_send_http_header(r);
    }
    if (priv->out == ap13_request_private::Out::chunked) {
        if (!priv->chunk.empty()) {
            priv->wire += http1::chunkFrame(priv->chunk);
            priv->chunk.clear();
        }
        // The zero-size chunk that ends the body; it must follow the last framed bytes.
        priv->wire += "0\r\n\r\n";
    }
    // With 100 declared and 60 written, the client would take the first 40 bytes of the next
    // answer as the rest of this body.
    if (priv->out == ap13_request_private::Out::length && priv->written < priv->declared) {
        ap_log_error(APLOG_MARK, APLOG_INFO | APLOG_NOERRNO, r->server,
                     "answer to %s is shorter than its Content-Length; closing the connection",
                     r->connection->remote_ip);
        priv->forceClose = true;
    }
    // The result can be ignored: a failure has set aborted, which serveRequest checks before
    // keeping the connection.
    flushOutput(r);
}

}  // namespace ap13

using http1::Clock;
using Out = ap13_request_private::Out;

extern "C" {

volatile int ap_my_generation = 0;

const char* ap_get_server_version(void) { return "ap13d/1.0 (Unix) EAPI"; }

// Runs once per request. headerSent means that the head is built in wire and can no longer change,
// not that it has left; that waits for a flush or a large enough write.
void ap_send_http_header(request_rec* r) {
    auto* priv = r->host;
    if (!priv || priv->headerSent) return;
    priv->headerSent = true;
    conn_rec* c = r->connection;
    const server_rec* s = r->server;
    int status = r->status ? r->status : HTTP_OK;
    bool bodyAllowed = !(status < 200 || status == 204 || status == 304);
    uint64_t length = 0;
    ap13::TableRoles roles;
    // Also fills roles for appendTable below, so headers_out must not change between the two.
    bool haveLength = ap13::declaredLength(r->headers_out, length, roles);
    // A maximum of 0 means no limit. With a maximum of 100, keepalives at 98 still keeps the
    // connection and 99 closes it.
    bool keep = s->keep_alive && !priv->clientClose && !priv->forceClose && !c->host->stopping &&
                (s->keep_alive_max == 0 || c->keepalives + 1 < s->keep_alive_max);
    // The order matters: an answer that may have no body is never framed, even with a length
    // declared. HTTP/1.0 (proto_num 1000) knows no chunks, so without a length only closing can
    // mark the end of the body.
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
    std::string& wire = priv->wire;
    // The pieces of a known, small body that come before its last join the
    // head in the buffer: room for them at once, rather than growing.
    size_t bodyRoom = priv->out == Out::length && priv->declared < ap13::flushThreshold ? priv->declared : 0;
    // A declared 5000 bytes reserve 6024 beyond what wire holds; larger bodies and the other
    // framings reserve 1024 for the head.
    wire.reserve(wire.size() + 1024 + bodyRoom);
    ap13::HeadWriter h(wire);
    h.put("HTTP/1.1 ");
    if (ap13::validStatusLine(r->status_line)) {
        h.putClean(r->status_line);
    } else {
        h.putNumber(status);
        h.put(' ');
        h.put(ap13::statusReason(status));
    }
    h.put("\r\nDate: ");
    h.put(ap13::currentHttpDate());
    h.put("\r\nServer: ");
    h.put(ap_get_server_version());
    h.put("\r\n");
    ap13::appendTable(h, r->headers_out, r, &roles);
    ap13::appendTable(h, r->err_headers_out, r, nullptr);
    const char* type = r->content_type;
    if (!type && bodyAllowed && !ap_table_get(r->headers_out, "Content-Type")) type = "text/plain";
    if (type) h.putHeader("Content-Type", type);
    if (r->content_encoding) h.putHeader("Content-Encoding", r->content_encoding);
    if (r->content_language) h.putHeader("Content-Language", r->content_language);
    // A HEAD answer tells the declared length though no body follows; a GET answered with 204 or
    // 304 leaves it out.
    if (haveLength && (priv->out == Out::length || r->header_only)) {
        h.put("Content-Length: ");
        h.putNumber(length);
        h.put("\r\n");
    }
    if (priv->out == Out::chunked) h.put("Transfer-Encoding: chunked\r\n");
    // HTTP/1.1 connections persist unless told otherwise, so only closing is announced; HTTP/1.0
    // clients must be told that theirs stays open. With a maximum of 100 and keepalives at 0 the
    // header says max=99, and keep ensures it is at least 1.
    if (!keep)
        h.put("Connection: close\r\n");
    else if (r->proto_num < 1001) {
        h.put("Keep-Alive: timeout=");
        h.putNumber(s->keep_alive_timeout);
        if (s->keep_alive_max > 0) {
            h.put(", max=");
            h.putNumber(s->keep_alive_max - c->keepalives - 1);
        }
        h.put("\r\nConnection: Keep-Alive\r\n");
    }
    h.put("\r\n");
    r->sent_bodyct = 1;
}

// Sends the head itself if the module has not. Returns nbyte even when bytes were dropped or only
// buffered, and -1 on bad arguments or a dead connection, so success does not mean that the client
// has the bytes.
int ap_rwrite(const void* buf, int nbyte, request_rec* r) {
    if (!r || !r->host || nbyte < 0 || r->connection->aborted) return -1;
    auto* priv = r->host;
    if (!priv->headerSent) ap_send_http_header(r);
    if (priv->out == Out::none || nbyte == 0) return nbyte;
    size_t n = static_cast<size_t>(nbyte);
    // With 10 declared and 8 written, a piece of 5 is cut to 2. written never passes declared, so
    // the subtraction cannot wrap.
    if (priv->out == Out::length && priv->written + n > priv->declared) {
        // Bytes beyond the declared length would be read as the next answer.
        n = static_cast<size_t>(priv->declared - priv->written);
        priv->forceClose = true;
    }
    const char* data = static_cast<const char*>(buf);
    priv->written += n;
    r->bytes_sent += static_cast<long>(n);
    // The piece that completes a body of known length goes out with what
    // is buffered straight from the caller's memory (no copy): nothing can
    // follow it that the same write could carry.
    const bool completes = priv->out == Out::length && priv->written == priv->declared;
    // The head still waiting in wire counts too: 300 there, 32000 in chunk and 500 new make 32800,
    // so all go out now.
    if (completes || priv->wire.size() + priv->chunk.size() + n >= ap13::flushThreshold)
        return ap13::writeThrough(r, data, n) ? nbyte : -1;
    // Chunk bytes stay apart from wire because their size must stand before them, and it is known
    // only when the chunk is sent.
    if (priv->out == Out::chunked)
        priv->chunk.append(data, n);
    else
        priv->wire.append(data, n);
    return nbyte;
}

int ap_rputs(const char* s, request_rec* r) { return ap_rwrite(s, static_cast<int>(std::strlen(s)), r); }

// Does not build the head: called before ap_send_http_header it returns 0 with nothing sent. In a
// chunked answer each flush ends the current chunk.
int ap_rflush(request_rec* r) {
    if (!r || !r->host) return -1;
    return ap13::flushOutput(r) ? 0 : -1;
}

// Sets no timer, only the name noteTimeout logs; the writes take their deadlines from ioDeadline.
// The pointer is kept, not the text, so the name must stay valid until it is replaced or
// ap_kill_timeout clears it.
void ap_soft_timeout(const char* name, request_rec* r) {
    if (r && r->host) r->host->timeoutName = name;
}

void ap_hard_timeout(const char* name, request_rec* r) { ap_soft_timeout(name, r); }

void ap_reset_timeout(request_rec*) {}

void ap_kill_timeout(request_rec* r) {
    if (r && r->host) r->host->timeoutName = nullptr;
}

// Makes no lookup. Without a known name, the two types that insist on one get null and the others
// get the address.
const char* ap_get_remote_host(conn_rec* conn, void*, int type) {
    if (!conn) return nullptr;
    if (conn->remote_host && *conn->remote_host) return conn->remote_host;
    return type == REMOTE_HOST || type == REMOTE_DOUBLE_REV ? nullptr : conn->remote_ip;
}

const char* ap_auth_type(request_rec* r) { return r && r->connection ? r->connection->ap_auth_type : nullptr; }

}  // extern "C"
