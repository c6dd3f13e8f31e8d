// Reading the request body for modules: Content-Length or chunked bodies,
// de-chunked, within LimitRequestBody and Timeout.
#include <algorithm>

#include "ap13_log.h"
#include "ap13_protocol.h"
#include "ap13_relay_body.h"
#include "ap13_request.h"

using http1::BodyError;
using http1::BodyFraming;
using http1::Clock;

namespace {

// Every wait for the body is bounded by Timeout, and the body as a whole
// must keep a pace: the time spent waiting for it may be Timeout plus one
// second for every bodyBytesPerSecond bytes received.  A browser trickling
// a byte now and then (each within Timeout) would otherwise hold the
// connection, and the back-end connection of a module relaying the body,
// for as long as it likes.
constexpr uint64_t bodyBytesPerSecond = 500;

http1::Clock::duration bodyWaitAllowed(const request_rec* r) {
    return std::chrono::seconds(r->server->timeout) +
           std::chrono::milliseconds(r->host->body.total() * 1000 / bodyBytesPerSecond);
}

http1::Clock::time_point bodyReadDeadline(const request_rec* r) {
    http1::Clock::duration left = bodyWaitAllowed(r) - r->host->bodyWaited;
    http1::Clock::duration perRead = std::chrono::seconds(r->server->timeout);
    return http1::Clock::now() + std::max(http1::Clock::duration::zero(), std::min(left, perRead));
}

bool sendContinue(request_rec* r) {
    auto* priv = r->host;
    if (!priv->expect100 || priv->continueSent || priv->headerSent) return true;
    priv->continueSent = true;
    http1::IoStatus s = r->connection->host->io->writeAll("HTTP/1.1 100 Continue\r\n\r\n", ap13::ioDeadline(r));
    if (s != http1::IoStatus::ok) {
        ap13::noteTimeout(r, s);
        return false;
    }
    return true;
}

// One step of reading the body, `step` moving its bytes: the 100 Continue
// first, then the step within the body's time allowance, its bytes counted
// or its failure recorded (the connection then closes after the answer).
template <class Step>
long readBody(request_rec* r, Step step) {
    auto* priv = r->host;
    if (r->connection->aborted) return -1;
    if (!priv->bodyStarted && ap_setup_client_block(r, REQUEST_CHUNKED_DECHUNK) != OK) return -1;
    if (priv->body.finished()) return 0;
    if (!sendContinue(r)) return -1;
    http1::Clock::time_point started = http1::Clock::now();
    long n = step(priv->body, *r->connection->host->io, bodyReadDeadline(r));
    priv->bodyWaited += http1::Clock::now() - started;
    if (n > 0) {
        r->read_length += n;
        r->remaining = static_cast<long>(priv->body.remaining());
        return n;
    }
    if (n == 0) return 0;
    switch (priv->body.error()) {
        case http1::BodyError::timeout:
            ap13::noteTimeout(r, http1::IoStatus::timeout);
            break;
        case http1::BodyError::tooLarge:
            ap_log_rerror(APLOG_MARK, APLOG_ERR | APLOG_NOERRNO, r,
                          "Chunked request body is larger than the configured limit of %ld", r->server->limit_req_body);
            break;
        case http1::BodyError::malformed:
            ap_log_rerror(APLOG_MARK, APLOG_INFO | APLOG_NOERRNO, r,
                          "malformed chunked request body (or a chunk or body above %llu bytes)",
                          static_cast<unsigned long long>(http1::maxCountableLength));
            break;
        default:
            r->connection->aborted = 1;
            break;
    }
    priv->forceClose = true;
    return -1;
}

}  // namespace

extern "C" {

int ap_setup_client_block(request_rec* r, int read_policy) {
    auto* priv = r->host;
    r->read_body = read_policy;
    if (priv->bodyStarted) return OK;
    const http1::BodyFraming& f = priv->framing;
    uint64_t limit = r->server->limit_req_body > 0 ? static_cast<uint64_t>(r->server->limit_req_body) : 0;
    if (f.kind == http1::BodyFraming::chunked && read_policy == REQUEST_CHUNKED_ERROR) {
        priv->forceClose = true;
        return HTTP_LENGTH_REQUIRED;
    }
    if (f.kind == http1::BodyFraming::byLength && limit && f.length > limit) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR | APLOG_NOERRNO, r,
                      "Request content-length of %llu is larger than the configured limit of %llu",
                      static_cast<unsigned long long>(f.length), static_cast<unsigned long long>(limit));
        priv->forceClose = true;
        return HTTP_REQUEST_ENTITY_TOO_LARGE;
    }
    priv->bodyStarted = true;
    priv->body.start(f.kind, f.length, limit);
    r->read_chunked = f.kind == http1::BodyFraming::chunked;
    r->remaining = f.kind == http1::BodyFraming::byLength ? static_cast<long>(f.length) : 0;
    r->read_length = 0;
    return OK;
}

int ap_should_client_block(request_rec* r) {
    if (r->read_length || (!r->read_chunked && r->remaining <= 0)) return 0;
    return sendContinue(r) ? 1 : 0;
}

long ap_get_client_block(request_rec* r, char* buffer, int bufsiz) {
    if (bufsiz < 0) return -1;
    return readBody(r, [&](http1::BodyReader& body, http1::SocketConn& io, http1::Clock::time_point deadline) {
        return body.read(io, buffer, static_cast<size_t>(bufsiz), deadline);
    });
}

long ap_relay_client_block(request_rec* r, int pipe_fd, long bufsiz) {
    if (bufsiz < 0) return -1;
    // A chunked body is de-chunked by reading it, and TLS records are
    // decrypted: neither can be passed on untouched.
    if (r->host->framing.kind != http1::BodyFraming::byLength || !r->connection->host->io->canSplice())
        return AP_RELAY_UNAVAILABLE;
    return readBody(r, [&](http1::BodyReader& body, http1::SocketConn& io, http1::Clock::time_point deadline) {
        return body.relay(io, pipe_fd, static_cast<size_t>(bufsiz), deadline);
    });
}

int ap_discard_request_body(request_rec* r) {
    auto* priv = r->host;
    if (!priv->bodyStarted) {
        int rc = ap_setup_client_block(r, REQUEST_CHUNKED_DECHUNK);
        if (rc != OK) return rc;
    }
    if (priv->expect100 && !priv->continueSent) {
        priv->forceClose = true;
        return OK;
    }
    char buf[8192];
    long n;
    while ((n = ap_get_client_block(r, buf, sizeof buf)) > 0) {}
    if (n < 0)
        return priv->body.error() == http1::BodyError::tooLarge ? HTTP_REQUEST_ENTITY_TOO_LARGE : HTTP_BAD_REQUEST;
    return OK;
}

}  // extern "C"
