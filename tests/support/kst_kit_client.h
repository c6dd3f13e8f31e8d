// The TLS kit as the plug-in sees it, for the kit's own tests: both
// libraries opened by path, every operation looked up by name, and I/O
// callbacks that wait as the plug-in's do (a time-out record as user data).
#pragma once

#include <cstdint>
#include <string>

#include "lib_kst_interface.h"

namespace ksttest {

struct Kit {
    Kit();  // opens the kit of the build directory
    ~Kit();
    Kit(const Kit&) = delete;
    Kit& operator=(const Kit&) = delete;
    bool ok() const { return ssl && km && environment_open; }

    void* ssl = nullptr;
    void* km = nullptr;
    KstEnvironmentOpenFn* environment_open = nullptr;
    KstEnvironmentCloseFn* environment_close = nullptr;
    KstEnvironmentInitFn* environment_init = nullptr;
    KstSecureSocOpenFn* soc_open = nullptr;
    KstSecureSocInitFn* soc_init = nullptr;
    KstSecureSocReadFn* soc_read = nullptr;
    KstSecureSocWriteFn* soc_write = nullptr;
    KstSecureSocCloseFn* soc_close = nullptr;
    KstAttributeSetNumericValueFn* set_numeric = nullptr;
    KstAttributeSetBufferFn* set_buffer = nullptr;
    KstAttributeGetBufferFn* get_buffer = nullptr;
    KstAttributeSetEnumFn* set_enum = nullptr;
    KstAttributeSetCallbackFn* set_callback = nullptr;
    KstAttributeGetCertInfoFn* get_cert_info = nullptr;
    KstGetLastValidationErrorFn* last_validation_error = nullptr;
    KstStrerrorFn* strerror = nullptr;
    KstKmInitFn* km_init = nullptr;
    KstKmGetKeyDbPwdExpireTimeFn* km_expiry = nullptr;
    KstKmChangeKeyDbPwdFn* km_change = nullptr;
};

// The record the plug-in hands the kit as user data.
struct TimeoutRecord {
    int32_t handshakeDone;
    int64_t timeout;
};

// recv/send on a non-blocking socket, waiting at most the record's time-out.
extern KstIoCallbacks testCallbacks;

// A non-blocking socket connected to 127.0.0.1:port, or -1.
int connectLoopback(int port);
// The text of a buffer attribute, "" when it cannot be read.
std::string bufferText(const Kit& kit, KstHandle handle, int attribute);

}  // namespace ksttest
