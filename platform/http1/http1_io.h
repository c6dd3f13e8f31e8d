// A buffered connection on a socket with bounded waits, shared by the host
// and the sample application server.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace http1 {

using Clock = std::chrono::steady_clock;

enum class IoStatus { ok, eof, timeout, error, woken };

Clock::time_point deadlineAfterMs(long ms);

class SocketConn {
public:
    explicit SocketConn(int fd);  // takes ownership; switches it to non-blocking
    ~SocketConn();
    SocketConn(const SocketConn&) = delete;
    SocketConn& operator=(const SocketConn&) = delete;

    int fd() const { return fd_; }
    // A descriptor whose readability ends waitReadable with IoStatus::woken
    // (reads and writes inside a request are not interrupted by it).
    void setWakeFd(int fd) { wakeFd_ = fd; }

    // Reads what is available (at least one byte) into the input buffer.
    IoStatus fill(Clock::time_point deadline, size_t maxBuffered = 1 << 20);
    // Reads what has arrived without waiting: ok when bytes were added,
    // timeout when nothing is there yet, eof, or error (also when the buffer
    // already holds maxBuffered bytes).
    IoStatus readAvailable(size_t maxBuffered = 1 << 20);
    std::string_view buffered() const { return std::string_view(in_).substr(start_); }
    void consume(size_t n);
    // Waits until input is buffered or readable.
    IoStatus waitReadable(Clock::time_point deadline);

    IoStatus writeAll(const char* data, size_t len, Clock::time_point deadline);
    IoStatus writeAll(std::string_view s, Clock::time_point deadline) { return writeAll(s.data(), s.size(), deadline); }
    void shutdownBoth();

private:
    IoStatus waitFor(short events, Clock::time_point deadline, bool wakeable);
    int fd_;
    int wakeFd_ = -1;
    std::string in_;
    size_t start_ = 0;
};

}  // namespace http1
