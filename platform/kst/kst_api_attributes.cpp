// The attribute entry points, shared by environments and secure sockets.
#include "kst_api.h"
#include "kst_environment.h"
#include "kst_socket.h"

using namespace kst;

extern "C" {

// A length of 0 is allowed and makes the setters measure `data` up to its closing zero. They copy
// into the object, which can run out of memory, so they run inside guarded.
int kst_attribute_set_buffer(KstHandle handle, int attribute, const char* data, int length) {
    if (!data || length < 0) return KST_ERR_BAD_ARGUMENT;
    if (Environment* env = handleAs<Environment>(handle))
        return guarded([&] { return environmentSetBuffer(env, attribute, data, length); });
    if (SecureSocket* socket = handleAs<SecureSocket>(handle))
        return guarded([&] { return socketSetBuffer(socket, attribute, data, length); });
    return KST_ERR_BAD_HANDLE;
}

// Stored values are handed out as pointers into the handle's object: the caller must not free
// them, and setting the attribute again or closing the handle can invalidate them.
int kst_attribute_get_buffer(KstHandle handle, int attribute, char** data, int* length) {
    if (!data || !length) return KST_ERR_BAD_ARGUMENT;
    if (Environment* env = handleAs<Environment>(handle)) return environmentGetBuffer(env, attribute, data, length);
    if (SecureSocket* socket = handleAs<SecureSocket>(handle)) return socketGetBuffer(socket, attribute, data, length);
    return KST_ERR_BAD_HANDLE;
}

int kst_attribute_set_numeric_value(KstHandle handle, int attribute, int value) {
    SecureSocket* socket = handleAs<SecureSocket>(handle);
    // Tells a valid handle of the wrong kind from one that is no handle at all: an environment has
    // no numeric attributes.
    if (!socket) return handleAs<Environment>(handle) ? KST_ERR_BAD_ATTRIBUTE : KST_ERR_BAD_HANDLE;
    if (attribute != KST_FD) return KST_ERR_BAD_ATTRIBUTE;
    if (value < 0) return KST_ERR_BAD_VALUE;
    // The descriptor can be replaced until the socket is connected, then it is fixed.
    if (socket->connected) return KST_ERR_ALREADY_INITIALIZED;
    socket->fd = value;
    return KST_OK;
}

int kst_attribute_get_numeric_value(KstHandle handle, int attribute, int* value) {
    if (!value) return KST_ERR_BAD_ARGUMENT;
    SecureSocket* socket = handleAs<SecureSocket>(handle);
    if (!socket) return handleAs<Environment>(handle) ? KST_ERR_BAD_ATTRIBUTE : KST_ERR_BAD_HANDLE;
    if (attribute != KST_FD) return KST_ERR_BAD_ATTRIBUTE;
    *value = socket->fd;
    return KST_OK;
}

// The reverse of the numeric calls: enum attributes belong to environments, so a secure socket
// gets KST_ERR_BAD_ATTRIBUTE.
int kst_attribute_set_enum(KstHandle handle, int attribute, int value) {
    if (Environment* env = handleAs<Environment>(handle))
        return guarded([&] { return environmentSetEnum(env, attribute, value); });
    return handleAs<SecureSocket>(handle) ? KST_ERR_BAD_ATTRIBUTE : KST_ERR_BAD_HANDLE;
}

int kst_attribute_get_enum(KstHandle handle, int attribute, int* value) {
    if (!value) return KST_ERR_BAD_ARGUMENT;
    if (Environment* env = handleAs<Environment>(handle)) return environmentGetEnum(env, attribute, value);
    return handleAs<SecureSocket>(handle) ? KST_ERR_BAD_ATTRIBUTE : KST_ERR_BAD_HANDLE;
}

}  // extern "C"
