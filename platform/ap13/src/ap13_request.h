// The host's private part of connections and requests, and the steps of
// serving one request.
#pragma once

#include <cstdint>
#include <string>

#include "ap13_config.h"
#include "ap13_host_config.h"
#include "http1_body.h"
#include "http1_http_parse.h"
#include "http1_io.h"

struct ap13_conn_private {
    http1::SocketConn* io = nullptr;
    const ap13::HostConfig* cfg = nullptr;
    bool stopping = false;  // the process is ending: no keep-alive
};

struct ap13_request_private {
    http1::BodyFraming framing;
    http1::BodyReader body;
    http1::Clock::duration bodyWaited{};  // time spent waiting for the body
    bool bodyStarted = false;
    bool expect100 = false;
    bool continueSent = false;
    bool headerSent = false;
    enum class Out { none, length, chunked, close } out = Out::none;
    uint64_t declared = 0;
    uint64_t written = 0;
    std::string wire;   // framed bytes waiting to be sent
    std::string chunk;  // body bytes of the next chunk
    bool keepAlive = false;
    bool forceClose = false;
    bool clientClose = false;
    const char* timeoutName = nullptr;
};

namespace ap13 {

// Serves one request whose head was read; true when the connection may
// carry another one.
bool serveRequest(conn_rec* c, const http1::MessageHead* head, int headError, const char* headReason);

// What a request on a TLS connection tells modules about it: the scheme
// and the SSL_* variables of its subprocess environment, as an SSL module
// on OpenSSL sets them.
void describeTls(request_rec* r, const http1::TlsSession& tls);

void sendErrorResponse(request_rec* r, int status);
void finishResponse(request_rec* r);
bool flushOutput(request_rec* r);
int defaultHandler(request_rec* r);
void writeTransferLog(request_rec* r);
const char* statusReason(int status);
std::string httpDate(time_t t);  // "Tue, 04 Mar 2025 10:00:00 GMT"
const char* mimeTypeFor(const std::string& path);
http1::Clock::time_point ioDeadline(const request_rec* r);
void noteTimeout(request_rec* r, http1::IoStatus why);

}  // namespace ap13
