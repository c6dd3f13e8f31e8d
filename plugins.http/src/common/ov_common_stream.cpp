// Connections to the application servers: reuse of pooled keep-alive
// streams, new connections with a connect time-out over every resolved
// address, the extended handshake and the socket options.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib_htresponse.h"
#include "lib_rio.h"
#include "lib_stream.h"
#include "lib_util.h"
#include "lib_wait.h"
#include "ov_common.h"
#include "ov_config.h"
#include "ov_log.h"
#include "ov_os.h"
#include "ov_request_info.h"
#include "ov_result.h"
#include "ov_transport.h"

namespace {

constexpr int LINE_SIZE = 8192;
constexpr char EXTENDED_HANDSHAKE[] = "HEAD /_OV/EH HTTP/1.1\r\nHost: _OV_EH\r\n\r\n";

int localPort(int socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return 0;
}

int setBlocking(int socket, bool blocking) {
    const int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0) return errno;
    const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return fcntl(socket, F_SETFL, wanted) == 0 ? 0 : errno;
}

void closeSocket(int socket, const char* why) {
    close(socket);
    OV_LOG_DEBUG("ov_common: orvaneGetStream: socket %d closed - %s", socket, why);
}

// A connection that came back to the pool in the current second is not
// polled for liveness: the server closing it in that moment is rare, and a
// request that then finds it dead is repeated on a fresh connection (the
// stale-connection retry of the attempt), so the poll would only cost every
// reuse a system call.
bool pooledMomentsAgo(const Stream* stream, int64_t now) { return streamGetLastUsed(stream) == now; }

// Idle streams of the pool, oldest first, until one is young enough and
// still open.
Stream* takePooledStream(Transport* transport, int64_t connectionTTL) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    while (Stream* stream = transportStreamDequeue(transport)) {
        const int age = static_cast<int>(now - streamGetLastUsed(stream));
        if (connectionTTL > 0 && now > streamGetLastUsed(stream) + connectionTTL) {
            OV_LOG_DEBUG("ov_common: orvaneGetStream: Destroying queued stream; socket too old (age %d)", age);
            destroyStream(stream);
            continue;
        }
        if (!pooledMomentsAgo(stream, now) && orvaneSocketIsClosed(streamGetSocket(stream))) {
            OV_LOG_DEBUG("ov_common: orvaneGetStream: Destroying queued stream; socket already closed (age: %d)", age);
            destroyStream(stream);
            continue;
        }
        OV_LOG_DETAIL(
            "ov_common: orvaneGetStream: Using existing stream from transport %s:%d queue, socket = %d "
            "Local Port=%d",
            logText(transportGetHostname(transport)), transportGetPort(transport), streamGetSocket(stream),
            localPort(streamGetSocket(stream)));
        return stream;
    }
    return nullptr;
}

// Waits for a non-blocking connect; true when the socket is connected.
bool awaitConnect(int socket, int64_t connectTimeout) {
    const int64_t budget = connectTimeout < 0 ? -1 : connectTimeout * 1000;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    int rc;
    for (;;) {
        int waitMs = -1;
        if (budget >= 0) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const int64_t spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            waitMs = static_cast<int>(budget > spent ? budget - spent : 0);
        }
        rc = ovWaitFd(socket, POLLIN | POLLOUT, waitMs);
        if (rc >= 0 || errno != EINTR) break;
    }
    if (rc < 0) {
        OV_LOG_ERROR("ov_common: orvaneGetStream: Failed to connect; OS err = %d", errno);
        return false;
    }
    if (rc == 0) {
        OV_LOG_ERROR("ov_common: orvaneGetStream: Connect timeout fired");
        return false;
    }
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        OV_LOG_ERROR("ov_common: orvaneGetStream: socket error conditions pending");
        return false;
    }
    return true;
}

// A blocking connect on a fresh socket after an interrupted one; the socket
// or -1.
int secondChanceConnect(const addrinfo* address) {
    const int socket = ::socket(address->ai_family, address->ai_socktype, address->ai_protocol);
    if (socket >= 0 && connect(socket, address->ai_addr, address->ai_addrlen) == 0) {
        OV_LOG_DEBUG("ov_common: Second chance connect succeeded");
        return socket;
    }
    OV_LOG_DEBUG("ov_common: Second chance connect failed OS err=%d", errno);
    if (socket >= 0) close(socket);
    return -1;
}

// Creates a socket and connects it to one address; the connected socket, or
// -1 with *rc set to the failure's result code.
int connectTo(const Transport* transport, const addrinfo* address, int64_t connectTimeout, int* rc) {
    int socket = ::socket(address->ai_family, address->ai_socktype, address->ai_protocol);
    if (socket < 0) {
        const int error = errno;
        OV_LOG_ERROR("ov_common: orvaneGetStream: Failed to get a socket, OS err=%d", error);
        logIfHandleShortage(ovLog, error, "ov_common: orvaneGetStream");
        *rc = OV_OS_ERROR;
        return -1;
    }
    *rc = OV_SERVER_ERROR;
    if (connectTimeout > 0) {
        OV_LOG_TRACE(
            "ov_common: orvaneGetStream: Have a connect timeout of %d; Setting socket to not block for the "
            "connect using FIONBIO",
            static_cast<int>(connectTimeout));
        setBlocking(socket, false);
    } else if (connectTimeout == 0 && logEnabled(ovLog, LOG_DEBUG)) {
        logDebug(ovLog, "ov_common: orvaneGetStream: calling blocking connect");
    }
    if (connect(socket, address->ai_addr, address->ai_addrlen) == 0) return socket;
    const int error = errno;
    if (connectTimeout <= 0 || error != EINPROGRESS) {
        OV_LOG_ERROR("ov_common: orvaneGetStream: Failed to connect to app server on host '%s', OS err=%d",
                     logText(transportGetHostname(transport)), error);
        closeSocket(socket, "failed to connect");
        return error == EINTR ? secondChanceConnect(address) : -1;
    }
    if (awaitConnect(socket, connectTimeout)) return socket;
    closeSocket(socket, "failed non-blocking connect");
    return -1;
}

// Runs the extended handshake, with the connect time-out as the read
// time-out when the host asks for it.
bool handshake(Stream* stream, const RequestInfo* info, int64_t connectTimeout) {
    const bool shortened = info && info->useConnectTimeoutForHandshake && connectTimeout > 0;
    RioHandle* io = streamGetIOHandle(stream);
    const int64_t saved = rgettimeout(io);
    if (shortened) rsettimeout(io, connectTimeout);
    const bool ok = orvaneExtendedHandshake(stream) == 1;
    if (shortened) rsettimeout(io, saved);
    if (!ok && logEnabled(ovLog, LOG_ERROR)) {
        if (shortened)
            logError(
                ovLog,
                "ov_common: orvaneGetStream: Extended handshake failed using shortened timeout of (connectTimeout) %d",
                static_cast<int>(connectTimeout));
        else
            logError(ovLog, "ov_common: orvaneGetStream: Extended handshake failed");
    }
    return ok;
}

// How long the first exchange on a new connection may wait.  A TLS handshake
// is bounded by the connect time-out when there is one: a back end that
// accepts but never answers the handshake is as dead as one that never
// accepts, and must not hold the request for the whole I/O time-out.
int64_t firstExchangeTimeout(const RequestInfo* info, bool secure, int64_t connectTimeout, int64_t ioTimeout) {
    if (secure && connectTimeout > 0) return connectTimeout;
    return info && info->useConnectTimeoutForHandshake ? connectTimeout : ioTimeout;
}

// Opens a stream on one address; null with *rc set when that failed.
Stream* openOn(Transport* transport, const addrinfo* address, const RequestInfo* info, int* rc, int64_t connectTimeout,
               int64_t ioTimeout, int useExtendedHandshake, const Config* config) {
    const int socket = connectTo(transport, address, connectTimeout, rc);
    if (socket < 0) return nullptr;
    *rc = OV_SERVER_ERROR;
    if (connectTimeout > 0 && ioTimeout <= 0) {
        OV_LOG_DEBUG("ov_common: orvaneGetStream: Reseting socket to block");
        setBlocking(socket, true);
    }
    if (ioTimeout > 0) {
        OV_LOG_DEBUG("ov_common: orvaneGetStream: Setting socket to non-block for ServerIOTimeout over HTTP");
        setBlocking(socket, false);
    }
    OV_LOG_DEBUG("ov_common: orvaneGetStream: socket %d connected to %s:%d timeout=%d", socket,
                 logText(transportGetHostname(transport)), transportGetPort(transport), static_cast<int>(ioTimeout));
    HTSecurityConfig* security = transportGetSecurityConfig(transport);
    int openRc = STREAM_OPEN_OK;
    Stream* stream = openStreamTo(socket, firstExchangeTimeout(info, security != nullptr, connectTimeout, ioTimeout),
                                  ioTimeout, security, transportGetHostname(transport), &openRc);
    if (!stream) {
        OV_LOG_ERROR("ov_common: orvaneGetStream: Could not open stream");
        closeSocket(socket, "failed to open stream");
        return nullptr;
    }
    maybeDisableNagling(socket, config);
    if (useExtendedHandshake && !handshake(stream, info, connectTimeout)) {
        destroyStream(stream);
        OV_LOG_DEBUG("ov_common: orvaneGetStream: socket %d closed - failed ExtendedHandshake", socket);
        return nullptr;
    }
    *rc = OV_OK;
    return stream;
}

}  // namespace

Stream* orvaneGetStream(Transport* transport, RequestInfo* info, int* rc, int* isNew, int64_t connectTimeout,
                        int64_t ioTimeout, int useExtendedHandshake, int64_t connectionTTL, const Config* config) {
    OV_LOG_DEBUG("ov_common: orvaneGetStream: Getting the stream to the app server");
    *isNew = 0;
    if (Stream* pooled = takePooledStream(transport, connectionTTL)) {
        *rc = OV_OK;
        return pooled;
    }
    const addrinfo* address = transportGetServerAddress(transport);
    // Without an address the server cannot be reached, which is the
    // server's failure like a refused connection.
    *rc = OV_SERVER_ERROR;
    if (!address)
        OV_LOG_ERROR("ov_common: orvaneGetStream: No address to connect to for %s:%d",
                     logText(transportGetHostname(transport)), transportGetPort(transport));
    for (; address; address = address->ai_next) {
        Stream* stream = openOn(transport, address, info, rc, connectTimeout, ioTimeout, useExtendedHandshake, config);
        if (!stream) continue;
        OV_LOG_DETAIL("ov_common: orvaneGetStream: Created a new stream; queue was empty, socket = %d Local Port=%d",
                      streamGetSocket(stream), localPort(streamGetSocket(stream)));
        *isNew = 1;
        return stream;
    }
    return nullptr;
}

int orvaneExtendedHandshake(Stream* stream) {
    const int length = static_cast<int>(sizeof EXTENDED_HANDSHAKE - 1);
    if (writeBuffer(stream, EXTENDED_HANDSHAKE, length) != length) {
        OV_LOG_ERROR("ov_common: orvaneExtendedHandshake: Failed writing the extended handshake request");
        return 0;
    }
    flushStreamOutput(stream);
    OV_LOG_DEBUG("ov_common: orvaneExtendedHandshake: Waiting for the extended handshake response");
    char line[LINE_SIZE];
    RioHandle* io = streamGetIOHandle(stream);
    if (!readLine(stream, line, sizeof line)) {
        rseterror(io, RIO_HANDSHAKE_TIMEOUT);
        OV_LOG_ERROR("ov_common: orvaneExtendedHandshake: Failed to read the extended handshake response");
        return 0;
    }
    trim(line);
    OV_LOG_DEBUG("ExtendedHandshake-Response:   %s", line);
    int32_t status = 0;
    const char* reason = nullptr;
    if (htParseStatusLine(line, &status, &reason) != 3) {
        OV_LOG_ERROR("ov_common: orvaneExtendedHandshake: Failed to read correct number of args for response");
        return 0;
    }
    if (status != 200) {
        rseterror(io, RIO_HANDSHAKE_TIMEOUT);
        OV_LOG_ERROR("ov_common: orvaneExtendedHandshake: failed to get 200 response, will not send request");
        return 0;
    }
    while (readLine(stream, line, sizeof line)) {
        trim(line);
        if (!*line) break;
    }
    return 1;
}

int orvaneSocketIsClosed(int socket) {
    OV_LOG_DEBUG("ov_common: orvaneSocketIsClosed: Checking to see if socket is still open");
    pollfd pfd = {socket, POLLIN, 0};
    if (poll(&pfd, 1, 0) > 0) {
        OV_LOG_DEBUG("ov_common: orvaneSocketIsClosed: socket %d was closed by peer", socket);
        return 1;
    }
    return 0;
}

void maybeDisableNagling(int socket, const Config* config) {
    if (!configShouldDisableASNagle(config)) return;
    const int on = 1;
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        OV_LOG_WARN("ov_common: maybeDisableNagling: setsockopt failed: OSErr = %d", errno);
        return;
    }
    OV_LOG_DEBUG("ov_common: maybeDisableNagling: Nagle disabled.");
}

void closeKeepAliveStreams(Transport* transport) {
    while (Stream* stream = transportStreamDequeue(transport)) {
        OV_LOG_DEBUG("ov_common: closeKeepAliveStreams: Destroying the stream; from transport %s:%d queue, socket = %d",
                     logText(transportGetHostname(transport)), transportGetPort(transport), streamGetSocket(stream));
        destroyStream(stream);
    }
}
