// A test client for HTTP/1.x on loopback: sends raw bytes and reads answers
// (length, chunked or closed framing), every wait bounded.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http1_body.h"
#include "http1_http_parse.h"
#include "http1_io.h"

namespace ap13test {

struct HttpReply {
    http1::MessageHead head;
    std::string body;
    enum class Framing { none, length, chunked, close } framing = Framing::none;
    int status() const { return head.status; }
    std::string header(std::string_view name) const {
        const std::string* v = head.find(name);
        return v ? *v : "";
    }
};

class RawHttpClient {
public:
    bool connect(int port, int timeoutMs = 3000);
    // connect, then a TLS handshake with a client context; false when
    // either fails.
    bool connectTls(int port, std::shared_ptr<const http1::TlsContext> context, int timeoutMs = 5000);
    const http1::TlsSession* tls() const { return conn_ ? conn_->tls() : nullptr; }
    bool send(std::string_view bytes);
    // One answer; `headRequest` when it answers a HEAD (no body follows).
    std::optional<HttpReply> read(bool headRequest = false, int timeoutMs = 5000);
    // True when the server closes the connection (EOF) within the time
    // without sending anything more.
    bool closedByPeer(int timeoutMs = 3000);
    // True once the bytes received (not yet read as an answer) contain `text`.
    bool waitForText(std::string_view text, int timeoutMs);
    std::optional<HttpReply> request(std::string_view bytes, bool headRequest = false) {
        return send(bytes) ? read(headRequest) : std::nullopt;
    }
    // After a failed send or read: true when the server had closed the
    // connection without sending a single byte of an answer (what a browser
    // may retry on a new connection when it had reused the connection).
    bool closedWithoutAnswer() const { return closedWithoutAnswer_; }

private:
    std::optional<http1::SocketConn> conn_;
    bool closedWithoutAnswer_ = false;
};

// GET `path` on a new connection with "Connection: close".
std::optional<HttpReply> httpGet(int port, const std::string& path, const std::string& extraHeaders = "");

}  // namespace ap13test
