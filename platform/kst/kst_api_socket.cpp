// Entry points for secure sockets: open, handshake, read, write, close, the
// peer certificate and the validation results.
#include <cstring>
#include <string>

#include "kst_api.h"
#include "kst_socket.h"

using namespace kst;

namespace kst {

int socketSetBuffer(SecureSocket* socket, int attribute, const char* data, int length) {
    // User data may contain zero bytes, but then needs a positive length: with 0 it is cut at the
    // first zero.
    const size_t size = length > 0 ? static_cast<size_t>(length) : std::strlen(data);
    switch (attribute) {
        case KST_USER_DATA:
            socket->userData.assign(data, data + size);
            return KST_OK;
        case KST_PEER_HOST_NAME:
            // User data may change at any time, the host name only until the socket is connected.
            if (socket->connected) return KST_ERR_ALREADY_INITIALIZED;
            socket->peerHostName.assign(data, size);
            return KST_OK;
        default:
            return KST_ERR_BAD_ATTRIBUTE;
    }
}

// The pointers lead into the socket's own storage and end with it at the latest. They are for
// reading at once or copying, not for freeing.
int socketGetBuffer(SecureSocket* socket, int attribute, char** data, int* length) {
    switch (attribute) {
        // No user data reads as a null pointer with length 0.
        case KST_USER_DATA:
            *data = socket->userData.empty() ? nullptr : socket->userData.data();
            *length = static_cast<int>(socket->userData.size());
            return KST_OK;
        case KST_VALIDATION_SUBJECT:
            *data = socket->validationSubject.data();
            *length = static_cast<int>(socket->validationSubject.size());
            return KST_OK;
        case KST_VALIDATION_LOG:
            *data = socket->validationLog.data();
            *length = static_cast<int>(socket->validationLog.size());
            return KST_OK;
        case KST_PEER_HOST_NAME:
            *data = socket->peerHostName.data();
            *length = static_cast<int>(socket->peerHostName.size());
            return KST_OK;
        default:
            return KST_ERR_BAD_ATTRIBUTE;
    }
}

}  // namespace kst

extern "C" {

// The environment must have been initialized first. `*soc` is cleared before the handle is judged,
// so a failed open leaves null there and not an old handle.
int kst_secure_soc_open(KstHandle env, KstHandle* soc) {
    Environment* environment = handleAs<Environment>(env);
    if (!soc) return KST_ERR_BAD_ARGUMENT;
    *soc = nullptr;
    if (!environment) return KST_ERR_BAD_HANDLE;
    if (!environment->context) return KST_ERR_NOT_INITIALIZED;
    return guarded([&] {
        // The unique_ptr owns the socket until release passes it to the caller, who gives it back
        // through kst_secure_soc_close.
        std::unique_ptr<SecureSocket> socket = openSecureSocket(*environment);
        if (!socket) return static_cast<int>(KST_ERR_NO_MEMORY);
        *soc = static_cast<Object*>(socket.release());
        return static_cast<int>(KST_OK);
    });
}

int kst_secure_soc_init(KstHandle soc) {
    SecureSocket* socket = handleAs<SecureSocket>(soc);
    if (!socket) return KST_ERR_BAD_HANDLE;
    // Exceptions stop at guarded: lack of memory becomes KST_ERR_NO_MEMORY, anything else
    // KST_ERR_TLS_SETUP.
    return guarded([&] { return handshake(socket); });
}

// The handle is judged before the pointers, so a bad handle with a null buffer reports
// KST_ERR_BAD_HANDLE. kst_secure_soc_write keeps the same order.
int kst_secure_soc_read(KstHandle soc, char* buffer, int size, int* count) {
    SecureSocket* socket = handleAs<SecureSocket>(soc);
    if (!socket) return KST_ERR_BAD_HANDLE;
    if (!buffer || !count) return KST_ERR_BAD_ARGUMENT;
    return guarded([&] { return secureRead(socket, buffer, size, count); });
}

int kst_secure_soc_write(KstHandle soc, const char* data, int size, int* count) {
    SecureSocket* socket = handleAs<SecureSocket>(soc);
    if (!socket) return KST_ERR_BAD_HANDLE;
    if (!data || !count) return KST_ERR_BAD_ARGUMENT;
    return guarded([&] { return secureWrite(socket, data, size, count); });
}

// No close_notify is sent: the caller has usually closed the socket already,
// and its number may belong to another connection by now.
int kst_secure_soc_close(KstHandle* soc) {
    if (!soc) return KST_ERR_BAD_ARGUMENT;
    SecureSocket* socket = handleAs<SecureSocket>(*soc);
    if (!socket) return KST_ERR_BAD_HANDLE;
    // The object goes first, then the caller's variable is cleared. Pointers obtained from
    // socketGetBuffer are dead from here on.
    delete socket;
    *soc = nullptr;
    return KST_OK;
}

// No miscellaneous functions are defined.
int kst_secure_soc_misc(KstHandle soc, int) {
    // A valid socket gets KST_ERR_BAD_VALUE whatever the function number is.
    return handleAs<SecureSocket>(soc) ? KST_ERR_BAD_VALUE : KST_ERR_BAD_HANDLE;
}

// Checks run from handle to attribute to pointers, and the first that fails decides the code. Only
// the peer's certificate can be asked for.
int kst_attribute_get_cert_info(KstHandle soc, int attribute, KstCertElement** elements, int* count) {
    SecureSocket* socket = handleAs<SecureSocket>(soc);
    if (!socket) return KST_ERR_BAD_HANDLE;
    if (attribute != KST_PARTNER_CERT_INFO) return KST_ERR_BAD_ATTRIBUTE;
    if (!elements || !count) return KST_ERR_BAD_ARGUMENT;
    return guarded([&] { return peerCertificateInfo(socket, elements, count); });
}

int kst_get_last_validation_error(KstHandle soc) {
    SecureSocket* socket = handleAs<SecureSocket>(soc);
    // A bad handle also gives 0, so 0 alone does not show that the handle was valid.
    return socket ? socket->lastValidationError : 0;
}

}  // extern "C"
