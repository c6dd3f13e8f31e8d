// What the entry points share: no C++ exception may cross into the C
// caller.
#pragma once

#include <new>

#include "kst_exports.h"

namespace kst {

struct Environment;
struct SecureSocket;

// The attribute operations of each kind of handle.
int environmentSetBuffer(Environment* env, int attribute, const char* data, int length);
int environmentGetBuffer(Environment* env, int attribute, char** data, int* length);
int environmentSetEnum(Environment* env, int attribute, int value);
int environmentGetEnum(Environment* env, int attribute, int* value);
int socketSetBuffer(SecureSocket* socket, int attribute, const char* data, int length);
int socketGetBuffer(SecureSocket* socket, int attribute, char** data, int* length);

template <typename Operation>
int guarded(Operation&& operation) noexcept {
    try {
        return operation();
    } catch (const std::bad_alloc&) {
        return KST_ERR_NO_MEMORY;
    } catch (...) {
        return KST_ERR_TLS_SETUP;
    }
}

}  // namespace kst
