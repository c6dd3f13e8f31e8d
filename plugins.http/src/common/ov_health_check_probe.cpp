// The health check's exchange with the back end: a non-blocking connect
// and plain socket I/O for HTTP, the transports' secure streams for HTTPS.
// Every wait is cut into short slices so that a stopping web server does
// not wait for a check that hangs.
#include "ov_health_check_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "lib_htresponse.h"
#include "lib_stream.h"
#include "ov_transport.h"

namespace {

using Clock = std::chrono::steady_clock;
// Bounds how long a wait goes on after `stopping` is set.
constexpr auto SLICE = std::chrono::milliseconds(100);
// Limits the status line on both paths: the text gathered by exchangePlain and the line buffer of
// exchangeSecure.
constexpr size_t MAX_STATUS_LINE = 8192;

enum class Wait { ready, timedOut, stopped, failed };

// One end time for the whole check, fixed at construction: with a time-out of 2 s and a connect
// that took 1.5 s, request and answer share the last 0.5 s. The steady clock keeps changes of the
// system time out of it. The flag is held by reference and must outlive the object.
class Deadline {
public:
    Deadline(int seconds, const std::atomic<bool>& stopping)
        : end_(Clock::now() + std::chrono::seconds(seconds)), seconds_(seconds), stopping_(stopping) {}

    // Ready means only that poll reported something, which may be an error or a hang-up. The
    // caller learns the outcome from its next call on the socket.
    Wait waitFor(int fd, short events) const {
        for (;;) {
            // Looked at before the time, so a stop wins over a time-out. Relaxed order is enough
            // because no other data is read on the strength of the flag.
            if (stopping_.load(std::memory_order_relaxed)) return Wait::stopped;
            const auto left = end_ - Clock::now();
            if (left <= Clock::duration::zero()) return Wait::timedOut;
            const auto slice =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::min<Clock::duration>(left, SLICE));
            pollfd p{fd, events, 0};
            // The cast to milliseconds drops fractions. Without the 1 added, 0.4 ms left would
            // give a poll of 0 ms, and the loop would spin until the deadline.
            const int rc = poll(&p, 1, static_cast<int>(slice.count()) + 1);
            if (rc > 0) return Wait::ready;
            // An empty slice and an interrupted poll both go round again, to test the flag and the
            // time anew.
            if (rc < 0 && errno != EINTR) return Wait::failed;
        }
    }
    // Whole seconds left, at least 1: the secure streams' time-outs.
    int64_t secondsLeft() const {
        // The cast drops the fraction: 1.9 s left gives 1, while 0.4 s gives 0 and is raised to 1.
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(end_ - Clock::now()).count();
        return std::max<int64_t>(1, left);
    }
    // The time-out as configured, for messages, not what is left of it.
    int seconds() const { return seconds_; }

private:
    Clock::time_point end_;
    int seconds_;
    const std::atomic<bool>& stopping_;
};

HealthProbeResult bad(std::string what) { return {false, std::move(what)}; }

std::string within(const char* what, const Deadline& deadline) {
    return std::string(what) + " within " + std::to_string(deadline.seconds()) + " s";
}

std::string errorText(int error) {
    if (error == ECONNREFUSED) return "connection refused";
    return std::string("connection failed: ") + std::strerror(error);
}

// Owns one descriptor, or none at -1, and closes it on every way out of the probe. Copying is
// barred because two owners would close the same number twice.
class Socket {
public:
    Socket() = default;
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }
    // Closes the socket of the address tried before, so a long address list holds one descriptor
    // at a time.
    void reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    // Gives the descriptor away unclosed; the destructor then finds -1 and does nothing.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// Connects to the first address that accepts; the failure of the last one
// tried otherwise.
std::optional<HealthProbeResult> connectAny(const Transport* transport, const Deadline& deadline, Socket& socket) {
    // An empty result means connected, with the connection left in `socket`; a value is the
    // finished bad result.
    const addrinfo* address = transportGetServerAddress(transport);
    if (!address) return bad("the transport's address is not resolved");
    std::string failure;
    for (; address; address = address->ai_next) {
        // Non-blocking, so that connect returns at once with EINPROGRESS and the waiting is done
        // under the deadline. Close-on-exec keeps the descriptor out of programs the process
        // starts.
        socket.reset(
            ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol));
        if (socket.fd() < 0) return bad(std::string("no socket: ") + std::strerror(errno));
        if (connect(socket.fd(), address->ai_addr, address->ai_addrlen) == 0) return std::nullopt;
        if (errno != EINPROGRESS) {
            failure = errorText(errno);
            continue;
        }
        // A time-out or a stop ends the search instead of moving to the next address, since the
        // deadline covers all addresses together.
        switch (deadline.waitFor(socket.fd(), POLLOUT)) {
            case Wait::ready:
                break;
            case Wait::timedOut:
                return bad(within("no connection", deadline));
            case Wait::stopped:
                return bad("stopped");
            case Wait::failed:
                return bad(errorText(errno));
        }
        int error = 0;
        socklen_t length = sizeof error;
        // A writable socket says that the connect has finished, not how. SO_ERROR holds the
        // outcome, 0 for a connection.
        if (getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error == 0) return std::nullopt;
        failure = errorText(error);
    }
    return bad(failure);
}

// Takes the status line without its line ending. 200 to 399 is good, so a redirect counts and is
// not followed: 302 is good, 404 and 503 are bad.
HealthProbeResult judge(const std::string& line) {
    int32_t code = 0;
    const char* reason = nullptr;
    // A line shorter than five characters, even an empty one, simply compares unequal.
    if (line.compare(0, 5, "HTTP/") != 0 || htParseStatusLine(line.c_str(), &code, &reason) < 2 || code < 100 ||
        code > 999)
        return bad("the answer is not HTTP");
    return {code >= 200 && code < 400, "status " + std::to_string(code)};
}

// The port is written even when it is the scheme's default. "Connection: close" fits a connection
// that serves one request, and the empty line at the end completes the request.
std::string requestFor(const Transport* transport, const std::string& target) {
    const char* host = transportGetHostname(transport);
    return "GET " + target + " HTTP/1.1\r\nHost: " + (host ? host : "") + ":" +
           std::to_string(transportGetPort(transport)) +
           "\r\nUser-Agent: orvane-health-check\r\nAccept: */*\r\nConnection: close\r\n\r\n";
}

HealthProbeResult exchangePlain(int fd, const std::string& request, const Deadline& deadline) {
    // send may take only part of the request, so `sent` marks where the next call goes on.
    for (size_t sent = 0; sent < request.size();) {
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE,
        // which by default ends the process.
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return bad(std::string("sending failed: ") + std::strerror(errno));
        const Wait wait = deadline.waitFor(fd, POLLOUT);
        if (wait == Wait::timedOut) return bad(within("request not taken", deadline));
        if (wait != Wait::ready) return bad("stopped");
    }
    std::string answer;
    char buffer[1024];
    // The status line may come in pieces; reading stops at the first line feed, and the rest of
    // the answer is left unread.
    while (answer.find('\n') == std::string::npos) {
        // Tested before each read, so the text can grow to at most 8192 + 1024 = 9216 bytes when
        // no line feed comes.
        if (answer.size() > MAX_STATUS_LINE) return bad("the answer is not HTTP");
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            answer.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            if (answer.empty()) return bad("connection closed without an answer");
            // The server closed after some text without a line feed; what came is judged as it is.
            break;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return bad(errno == ECONNRESET ? "connection reset without an answer"
                                           : std::string("reading failed: ") + std::strerror(errno));
        const Wait wait = deadline.waitFor(fd, POLLIN);
        if (wait == Wait::timedOut) return bad(within("no answer", deadline));
        if (wait != Wait::ready) return bad("stopped");
    }
    // Cuts at the first CR or LF; with neither, the whole text is the line.
    return judge(answer.substr(0, answer.find_first_of("\r\n")));
}

HealthProbeResult exchangeSecure(Transport* transport, Socket& socket, const std::string& request,
                                 const Deadline& deadline) {
    int rc = STREAM_OPEN_OK;
    // Taken after the connect, so the stream gets what that left of the time-out.
    const int64_t seconds = deadline.secondsLeft();
    Stream* stream = openStreamTo(socket.fd(), seconds, seconds, transportGetSecurityConfig(transport),
                                  transportGetHostname(transport), &rc);
    // Here the Socket still owns the descriptor and closes it; ownership moves only once there is
    // a stream.
    if (!stream) return bad("TLS handshake failed");
    socket.release();  // the stream closes it
    HealthProbeResult result;
    char line[MAX_STATUS_LINE];
    // A short count is a failure too. The flush must come before the read, or the server might not
    // have the whole request while its answer is awaited.
    if (writeBuffer(stream, request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size()) ||
        !flushStreamOutput(stream)) {
        result = bad("sending failed");
    } else if (!readLine(stream, line, sizeof line)) {
        result = bad(streamTimedOut(stream) ? within("no answer", deadline) : "connection closed without an answer");
    } else {
        line[std::strcspn(line, "\r\n")] = '\0';
        result = judge(line);
    }
    // Reached after each outcome above, and only after streamTimedOut has been asked about the
    // stream.
    destroyStream(stream);
    return result;
}

}  // namespace

HealthProbeResult healthCheckProbe(Transport* transport, const std::string& target, int timeoutSeconds,
                                   const std::atomic<bool>& stopping) {
    // The time starts here, before the first connect.
    const Deadline deadline(timeoutSeconds, stopping);
    Socket socket;
    if (std::optional<HealthProbeResult> failed = connectAny(transport, deadline, socket)) return *failed;
    const std::string request = requestFor(transport, target);
    if (transportGetSecurityConfig(transport)) return exchangeSecure(transport, socket, request, deadline);
    return exchangePlain(socket.fd(), request, deadline);
}
