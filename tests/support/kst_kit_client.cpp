/*
 * Loads the two kit libraries at run time and supplies the socket side a test needs to talk
 * through them. Kit resolves each operation into a typed function pointer, connectLoopback makes a
 * non-blocking socket, and testCallbacks moves bytes over it. The callbacks try the socket first
 * and poll only when it would block, with the limit taken from the TimeoutRecord passed as user
 * data.
 */
#include "kst_kit_client.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "kst_test_pki.h"

namespace ksttest {

namespace {

// Fn is deduced from the slot, so the field's type decides the cast; the name must match it, as
// dlsym cannot check. A library or symbol that is not found leaves the slot null.
template <typename Fn>
void lookUp(void* library, const char* name, Fn*& slot) {
    slot = library ? reinterpret_cast<Fn*>(dlsym(library, name)) : nullptr;
}

int64_t timeoutOf(void* userData) { return userData ? static_cast<TimeoutRecord*>(userData)->timeout : 0; }

// Waits in whole seconds: 3 becomes 3000 ms, while 0 or less becomes -1, which polls without
// limit. A signal restarts the full wait. A hang-up also returns true, and the next recv or send
// then reports it.
bool waitFor(int socket, short events, int64_t seconds) {
    pollfd pfd{socket, events, 0};
    int rc;
    do {
        rc = poll(&pfd, 1, seconds > 0 ? static_cast<int>(seconds * 1000) : -1);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// Returns the byte count, 0 when the peer has closed, or -1 with errno set. EINTR retries at once;
// EAGAIN waits for input first.
int testRead(int socket, char* buffer, int size, void* userData) {
    for (;;) {
        const ssize_t n = recv(socket, buffer, static_cast<size_t>(size), 0);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EAGAIN && errno != EINTR) return -1;
        if (errno == EAGAIN && !waitFor(socket, POLLIN, timeoutOf(userData))) {
            // The wait may have changed errno, so it is set again for the caller to see that the
            // socket was not ready.
            errno = EAGAIN;
            return -1;
        }
    }
}

int testWrite(int socket, const char* data, int size, void* userData) {
    for (;;) {
        // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error instead of a SIGPIPE that
        // would end the test process. The count returned may be less than size.
        const ssize_t n = send(socket, data, static_cast<size_t>(size), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EAGAIN && errno != EINTR) return -1;
        if (errno == EAGAIN && !waitFor(socket, POLLOUT, timeoutOf(userData))) {
            errno = EAGAIN;
            return -1;
        }
    }
}

}  // namespace

KstIoCallbacks testCallbacks = {testRead, testWrite, nullptr, nullptr};

Kit::Kit() {
    // RTLD_NOW makes unresolved functions fail here rather than at a first call. RTLD_GLOBAL
    // offers this library's symbols to the one opened next.
    ssl = dlopen(kitLibraryPath("libkst8ssl_64.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
    km = dlopen(kitLibraryPath("libkst8km_64.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
    lookUp(ssl, "kst_environment_open", environment_open);
    lookUp(ssl, "kst_environment_close", environment_close);
    lookUp(ssl, "kst_environment_init", environment_init);
    lookUp(ssl, "kst_secure_soc_open", soc_open);
    lookUp(ssl, "kst_secure_soc_init", soc_init);
    lookUp(ssl, "kst_secure_soc_read", soc_read);
    lookUp(ssl, "kst_secure_soc_write", soc_write);
    lookUp(ssl, "kst_secure_soc_close", soc_close);
    lookUp(ssl, "kst_attribute_set_numeric_value", set_numeric);
    lookUp(ssl, "kst_attribute_set_buffer", set_buffer);
    lookUp(ssl, "kst_attribute_get_buffer", get_buffer);
    lookUp(ssl, "kst_attribute_set_enum", set_enum);
    lookUp(ssl, "kst_attribute_set_callback", set_callback);
    lookUp(ssl, "kst_attribute_get_cert_info", get_cert_info);
    lookUp(ssl, "kst_get_last_validation_error", last_validation_error);
    lookUp(ssl, "kst_strerror", strerror);
    lookUp(km, "KSTKM_Init", km_init);
    lookUp(km, "KSTKM_GetKeyDbPwdExpireTime", km_expiry);
    lookUp(km, "KSTKM_ChangeKeyDbPwd", km_change);
}

// The libraries stay loaded, as in the plug-in: OpenSSL keeps state for the
// life of the process.
Kit::~Kit() = default;

int connectLoopback(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (s >= 0) close(s);
        return -1;
    }
    // Switched only after connect, which would otherwise return EINPROGRESS before the connection
    // stands.
    fcntl(s, F_SETFL, fcntl(s, F_GETFL, 0) | O_NONBLOCK);
    return s;
}

std::string bufferText(const Kit& kit, KstHandle handle, int attribute) {
    char* data = nullptr;
    int length = 0;
    // The text is copied by its reported length, so it needs no terminating null.
    if (kit.get_buffer(handle, attribute, &data, &length) != 0 || !data) return "";
    return std::string(data, static_cast<size_t>(length));
}

}  // namespace ksttest
