#include "http1_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace http1 {

Clock::time_point deadlineAfterMs(long ms) { return Clock::now() + std::chrono::milliseconds(ms); }

SocketConn::SocketConn(int fd) : fd_(fd) {
    int flags = fcntl(fd_, F_GETFL, 0);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

SocketConn::~SocketConn() {
    if (fd_ >= 0) close(fd_);
}

void SocketConn::consume(size_t n) {
    start_ += n;
    if (start_ >= in_.size()) {
        in_.clear();
        start_ = 0;
    } else if (start_ > 65536) {
        in_.erase(0, start_);
        start_ = 0;
    }
}

IoStatus SocketConn::waitFor(short events, Clock::time_point deadline, bool wakeable) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return IoStatus::timeout;
        pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
        int n = poll(fds, wakeable && wakeFd_ >= 0 ? 2 : 1, static_cast<int>(left > 1000 ? 1000 : left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return IoStatus::error;
        }
        if (wakeable && wakeFd_ >= 0 && (fds[1].revents & POLLIN)) return IoStatus::woken;
        if (fds[0].revents) return IoStatus::ok;
    }
}

IoStatus SocketConn::waitReadable(Clock::time_point deadline) {
    if (start_ < in_.size()) return IoStatus::ok;
    return waitFor(POLLIN, deadline, true);
}

IoStatus SocketConn::readAvailable(size_t maxBuffered) {
    for (;;) {
        char buf[16384];
        size_t room = in_.size() - start_ >= maxBuffered ? 0 : maxBuffered - (in_.size() - start_);
        if (room == 0) return IoStatus::error;
        ssize_t n = recv(fd_, buf, room < sizeof buf ? room : sizeof buf, 0);
        if (n > 0) {
            in_.append(buf, static_cast<size_t>(n));
            return IoStatus::ok;
        }
        if (n == 0) return IoStatus::eof;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? IoStatus::timeout : IoStatus::error;
    }
}

IoStatus SocketConn::fill(Clock::time_point deadline, size_t maxBuffered) {
    for (;;) {
        IoStatus s = readAvailable(maxBuffered);
        if (s != IoStatus::timeout) return s;
        IoStatus w = waitFor(POLLIN, deadline, false);
        if (w != IoStatus::ok) return w;
    }
}

IoStatus SocketConn::writeAll(const char* data, size_t len, Clock::time_point deadline) {
    while (len > 0) {
        ssize_t n = send(fd_, data, len, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A wake-up does not stop a write: the answer in progress is finished.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return IoStatus::timeout;
            pollfd pfd{fd_, POLLOUT, 0};
            int r = poll(&pfd, 1, static_cast<int>(left > 1000 ? 1000 : left));
            if (r < 0 && errno != EINTR) return IoStatus::error;
            continue;
        }
        return IoStatus::error;
    }
    return IoStatus::ok;
}

void SocketConn::shutdownBoth() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

}  // namespace http1
