#include "http_client_raw.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ap13test {

bool RawHttpClient::connect(int port, int timeoutMs)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return false;
    }
    conn_.emplace(fd);
    return true;
}

bool RawHttpClient::send(std::string_view bytes)
{
    closedWithoutAnswer_ = false;
    if (!conn_)
        return false;
    ap13::IoStatus s = conn_->writeAll(bytes, ap13::deadlineAfterMs(5000));
    closedWithoutAnswer_ = s == ap13::IoStatus::error && conn_->buffered().empty();
    return s == ap13::IoStatus::ok;
}

std::optional<HttpReply> RawHttpClient::read(bool headRequest, int timeoutMs)
{
    closedWithoutAnswer_ = false;
    if (!conn_)
        return std::nullopt;
    auto deadline = ap13::deadlineAfterMs(timeoutMs);
    HttpReply reply;
    ap13::HeadLimits limits;
    limits.fieldSize = 65536;
    for (;;) {
        ap13::HeadResult r = ap13::parseResponseHead(conn_->buffered(), limits, reply.head);
        if (r.status == ap13::HeadStatus::error)
            return std::nullopt;
        if (r.status == ap13::HeadStatus::complete) {
            conn_->consume(r.consumed);
            if (reply.head.status >= 100 && reply.head.status < 200)
                continue;  // 100 Continue: the answer follows
            break;
        }
        ap13::IoStatus s = conn_->fill(deadline);
        if (s != ap13::IoStatus::ok) {
            closedWithoutAnswer_ = s != ap13::IoStatus::timeout && conn_->buffered().empty() && !reply.head.status;
            return std::nullopt;
        }
    }
    int st = reply.head.status;
    if (headRequest || st == 204 || st == 304)
        return reply;
    ap13::BodyReader body;
    const std::string *te = reply.head.find("Transfer-Encoding");
    const std::string *cl = reply.head.find("Content-Length");
    if (te) {
        reply.framing = HttpReply::Framing::chunked;
        body.start(ap13::BodyFraming::chunked, 0, 0);
    } else if (cl) {
        reply.framing = HttpReply::Framing::length;
        body.start(ap13::BodyFraming::byLength, std::stoull(*cl), 0);
    } else {
        reply.framing = HttpReply::Framing::close;
        for (;;) {
            reply.body.append(conn_->buffered());
            conn_->consume(conn_->buffered().size());
            ap13::IoStatus s = conn_->fill(deadline);
            if (s == ap13::IoStatus::eof)
                return reply;
            if (s != ap13::IoStatus::ok)
                return std::nullopt;
        }
    }
    char buf[16384];
    long n;
    while ((n = body.read(*conn_, buf, sizeof buf, deadline)) > 0)
        reply.body.append(buf, static_cast<size_t>(n));
    if (n < 0)
        return std::nullopt;
    return reply;
}

bool RawHttpClient::closedByPeer(int timeoutMs)
{
    if (!conn_)
        return true;
    if (!conn_->buffered().empty())
        return false;
    ap13::IoStatus s = conn_->fill(ap13::deadlineAfterMs(timeoutMs));
    return s == ap13::IoStatus::eof || s == ap13::IoStatus::error;
}

bool RawHttpClient::waitForText(std::string_view text, int timeoutMs)
{
    auto deadline = ap13::deadlineAfterMs(timeoutMs);
    while (conn_ && conn_->buffered().find(text) == std::string_view::npos)
        if (conn_->fill(deadline) != ap13::IoStatus::ok)
            return false;
    return conn_.has_value();
}

std::optional<HttpReply> httpGet(int port, const std::string &path, const std::string &extraHeaders)
{
    RawHttpClient c;
    if (!c.connect(port))
        return std::nullopt;
    return c.request("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "Connection: close\r\n\r\n");
}

}  // namespace ap13test
