// The BIO between OpenSSL and the caller's I/O callbacks.  The callbacks
// wait (within the caller's time-outs) themselves, so the BIO never asks
// OpenSSL to retry: a result of -1 is a failure, and a failure with EAGAIN
// is the callback's time-out.
#include <cerrno>
#include <mutex>

#include "kst_socket.h"

namespace kst {

namespace {

SecureSocket* owner(BIO* bio) { return static_cast<SecureSocket*>(BIO_get_data(bio)); }

int recordFailure(SecureSocket* socket) {
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        socket->timedOut = true;
    else
        socket->ioFailed = true;
    return -1;
}

int bioRead(BIO* bio, char* buffer, int size) {
    SecureSocket* socket = owner(bio);
    BIO_clear_retry_flags(bio);
    if (!socket || size <= 0) return 0;
    const int n = socket->callbacks.read(socket->fd, buffer, size, socket->userDataPointer());
    if (n > 0) return n;
    if (n == 0) {
        socket->peerClosed = true;
        return 0;
    }
    return recordFailure(socket);
}

int bioWrite(BIO* bio, const char* data, int size) {
    SecureSocket* socket = owner(bio);
    BIO_clear_retry_flags(bio);
    if (!socket || size <= 0) return 0;
    const int n = socket->callbacks.write(socket->fd, data, size, socket->userDataPointer());
    if (n > 0) return n;
    if (n == 0) {
        socket->ioFailed = true;
        return -1;
    }
    return recordFailure(socket);
}

long bioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* callbackMethod() {
    static BIO_METHOD* method = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kst I/O callbacks");
        if (!method) return;
        BIO_meth_set_read(method, bioRead);
        BIO_meth_set_write(method, bioWrite);
        BIO_meth_set_ctrl(method, bioControl);
        BIO_meth_set_create(method, bioCreate);
    });
    return method;
}

}  // namespace

BIO* newCallbackBio(SecureSocket* socket) {
    BIO_METHOD* method = callbackMethod();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (bio) BIO_set_data(bio, socket);
    return bio;
}

}  // namespace kst
