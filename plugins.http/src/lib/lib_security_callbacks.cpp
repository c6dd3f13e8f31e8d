// The I/O callbacks through which the kit reads and writes the plug-in's
// sockets: every wait is bounded by the time-out record the stream gave the
// secure socket as its user data (the handshake time-out, then the server's
// I/O time-out), so a silent back end cannot hold a request thread.
#include <sys/socket.h>
#include <cerrno>

#include "lib_rio.h"
#include "lib_security.h"
#include "ov_log.h"

namespace {

int64_t timeoutOf(const void* userData) {
    const KstTimeoutData* record = static_cast<const KstTimeoutData*>(userData);
    return record ? record->timeout : 0;
}

// A record without a positive time-out waits as long as it takes.
int waitFor(int socket, int64_t timeout, int forRead) {
    return wait_on_socket_for_read_ex(socket, timeout > 0 ? timeout : -1, forRead);
}

}  // namespace

int plugin_ssl_read(int socket, char* buffer, int size, void* userData) {
    const int64_t timeout = timeoutOf(userData);
    for (;;) {
        ssize_t n = ::recv(socket, buffer, static_cast<size_t>(size), 0);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (waitFor(socket, timeout, 1) <= 0) {
            OV_LOG_DEBUG("returning NATIVE_WOULDBLOCK [timed out]");
            errno = EAGAIN;
            return -1;
        }
    }
}

int plugin_ssl_write(int socket, const char* data, int size, void* userData) {
    const int64_t timeout = timeoutOf(userData);
    for (;;) {
        // send rather than write: a back end that went away must not raise
        // SIGPIPE in the web server.
        ssize_t n = ::send(socket, data, static_cast<size_t>(size), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (waitFor(socket, timeout, 0) <= 0) {
            errno = EAGAIN;
            return -1;
        }
    }
}

int setsocketoptions_callback(int socket, int event, void* userData) {
    if (event == KST_SOCKET_OPTIONS_EVENT && timeoutOf(userData) > 0) setnonblock(socket);
    return 0;
}
