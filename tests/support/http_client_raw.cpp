#include "http_client_raw.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ap13test {

bool RawHttpClient::connect(int port, int timeoutMs) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Splits milliseconds for timeval: 3500 becomes 3 s and 500000 us. It is set before connecting
    // because on Linux SO_SNDTIMEO bounds connect() too.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return false;
    }
    conn_.emplace(fd);
    return true;
}

bool RawHttpClient::connectTls(int port, std::shared_ptr<const http1::TlsContext> context, int timeoutMs) {
    if (!connect(port, timeoutMs)) return false;
    if (conn_->startTls(std::move(context)) &&
        conn_->completeHandshake(http1::deadlineAfterMs(timeoutMs)) == http1::IoStatus::ok)
        return true;
    // Dropping the connection makes a later send or read fail at once instead of using a
    // half-finished session.
    conn_.reset();
    return false;
}

bool RawHttpClient::send(std::string_view bytes) {
    closedWithoutAnswer_ = false;
    if (!conn_) return false;
    http1::IoStatus s = conn_->writeAll(bytes, http1::deadlineAfterMs(5000));
    // A time-out leaves the flag false, and so do bytes already received, which may be the start
    // of an answer.
    closedWithoutAnswer_ = s == http1::IoStatus::error && conn_->buffered().empty();
    return s == http1::IoStatus::ok;
}

std::optional<HttpReply> RawHttpClient::read(bool headRequest, int timeoutMs) {
    closedWithoutAnswer_ = false;
    if (!conn_) return std::nullopt;
    // One deadline covers head and body together; it does not restart with each fill.
    auto deadline = http1::deadlineAfterMs(timeoutMs);
    HttpReply reply;
    http1::HeadLimits limits;
    limits.fieldSize = 65536;
    for (;;) {
        http1::HeadResult r = http1::parseResponseHead(conn_->buffered(), limits, reply.head);
        if (r.status == http1::HeadStatus::error) return std::nullopt;
        if (r.status == http1::HeadStatus::complete) {
            // Only the head is removed, so body bytes that arrived with it stay buffered. After a
            // 1xx head the loop parses the rest first and waits only if the next head is
            // incomplete.
            conn_->consume(r.consumed);
            if (reply.head.status >= 100 && reply.head.status < 200) continue;  // 100 Continue: the answer follows
            break;
        }
        http1::IoStatus s = conn_->fill(deadline);
        if (s != http1::IoStatus::ok) {
            closedWithoutAnswer_ = s != http1::IoStatus::timeout && conn_->buffered().empty() && !reply.head.status;
            return std::nullopt;
        }
    }
    int st = reply.head.status;
    // These answers end with the head even if they carry a Content-Length, so framing stays none.
    if (headRequest || st == 204 || st == 304) return reply;
    http1::BodyReader body;
    const std::string* te = reply.head.find("Transfer-Encoding");
    const std::string* cl = reply.head.find("Content-Length");
    // Transfer-Encoding is tested first and so wins when both headers are present.
    if (te) {
        reply.framing = HttpReply::Framing::chunked;
        body.start(http1::BodyFraming::chunked, 0, 0);
    } else if (cl) {
        reply.framing = HttpReply::Framing::length;
        body.start(http1::BodyFraming::byLength, std::stoull(*cl), 0);
    } else {
        reply.framing = HttpReply::Framing::close;
        // Without either header the body runs to the end of the connection: eof is success here,
        // and a time-out or error discards what was collected. The first pass takes bytes that
        // came with the head.
        for (;;) {
            reply.body.append(conn_->buffered());
            conn_->consume(conn_->buffered().size());
            http1::IoStatus s = conn_->fill(deadline);
            if (s == http1::IoStatus::eof) return reply;
            if (s != http1::IoStatus::ok) return std::nullopt;
        }
    }
    char buf[16384];
    long n;
    while ((n = body.read(*conn_, buf, sizeof buf, deadline)) > 0) reply.body.append(buf, static_cast<size_t>(n));
    if (n < 0) return std::nullopt;
    return reply;
}

bool RawHttpClient::closedByPeer(int timeoutMs) {
    if (!conn_) return true;
    // Unread bytes mean the server sent something more, so the answer is false without waiting.
    if (!conn_->buffered().empty()) return false;
    http1::IoStatus s = conn_->fill(http1::deadlineAfterMs(timeoutMs));
    return s == http1::IoStatus::eof || s == http1::IoStatus::error;
}

bool RawHttpClient::waitForText(std::string_view text, int timeoutMs) {
    auto deadline = http1::deadlineAfterMs(timeoutMs);
    // The whole buffer is searched after each fill, so text split over two reads is still found.
    while (conn_ && conn_->buffered().find(text) == std::string_view::npos)
        if (conn_->fill(deadline) != http1::IoStatus::ok) return false;
    return conn_.has_value();
}

std::optional<HttpReply> httpGet(int port, const std::string& path, const std::string& extraHeaders) {
    RawHttpClient c;
    if (!c.connect(port)) return std::nullopt;
    return c.request("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "Connection: close\r\n\r\n");
}

}  // namespace ap13test
