// An ARM agent that registers and starts applications but refuses every
// transaction definition: what a web-server process meets when the agent
// fails half-way through its set-up.  Built as a libarm4.so of its own.
#include <cstdint>
#include <cstring>

// C linkage keeps each name unmangled, so a caller looking for the plain ARM symbol finds it, and
// default visibility exports it even from a library built with hidden symbols.
#define REFUSING_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Negative, whereas the functions that accept a call return 0.
constexpr int32_t REFUSED = -1;

}  // namespace

REFUSING_EXPORT int32_t arm_register_application(const char*, const void*, int32_t, const void*, void* id) {
    // An ARM id is 16 bytes long, and the caller's buffer must hold them all. The fixed pattern
    // gives every application the same id, one that is not all zero.
    std::memset(id, 0x11, 16);
    return 0;
}
// Ignores the id and the names, and hands out handle 1 each time, so two started applications
// cannot be told apart by handle.
REFUSING_EXPORT int32_t arm_start_application(const void*, const char*, const char*, int32_t, const void*,
                                              int64_t* handle) {
    *handle = 1;
    return 0;
}
// The point where set-up breaks off: the application exists by now, but the output id is left
// unwritten, so a caller must look at the status before using it.
REFUSING_EXPORT int32_t arm_register_transaction(const void*, const char*, const void*, int32_t, const void*, void*) {
    return REFUSED;
}
// Succeeds, so a caller that backs out after the refusal can still give up its application.
REFUSING_EXPORT int32_t arm_destroy_application(const void*, int32_t, const void*) { return 0; }
// Neither the handle nor the correlator is written on this refusal.
REFUSING_EXPORT int32_t arm_start_transaction(int64_t, const void*, const void*, int32_t, const void*, int64_t*,
                                              void*) {
    return REFUSED;
}
REFUSING_EXPORT int32_t arm_stop_transaction(int64_t, int32_t, int32_t, const void*) { return REFUSED; }
REFUSING_EXPORT int32_t arm_update_transaction(int64_t, int32_t, const void*) { return REFUSED; }
REFUSING_EXPORT int32_t arm_discard_transaction(int64_t, int32_t, const void*) { return REFUSED; }
REFUSING_EXPORT int32_t arm_block_transaction(int64_t, int32_t, const void*, int64_t*) { return REFUSED; }
REFUSING_EXPORT int32_t arm_unblock_transaction(int64_t, int64_t, int32_t, const void*) { return REFUSED; }
REFUSING_EXPORT int32_t arm_bind_thread(int64_t, int32_t, const void*) { return REFUSED; }
REFUSING_EXPORT int32_t arm_unbind_thread(int64_t, int32_t, const void*) { return REFUSED; }
REFUSING_EXPORT int32_t arm_report_transaction(int64_t, const void*, int32_t, int64_t, int64_t, const void*,
                                               const void*, int32_t, const void*) {
    return REFUSED;
}
REFUSING_EXPORT int32_t arm_generate_correlator(int64_t, const void*, const void*, int32_t, const void*, void*) {
    return REFUSED;
}
// The query succeeds with length 0, which fits an agent that generates no correlators.
REFUSING_EXPORT int32_t arm_get_correlator_length(const void*, int16_t* length) {
    *length = 0;
    return 0;
}
REFUSING_EXPORT int32_t arm_get_correlator_flags(const void*, int32_t, int32_t* flag) {
    *flag = 0;
    return 0;
}
REFUSING_EXPORT int32_t arm_get_arrival_time(int64_t* time) {
    *time = 1;
    return 0;
}
// Gives the same text for any status or charset. The buffer must hold 8 bytes, the terminator
// included.
REFUSING_EXPORT int32_t arm_get_error_message(int32_t, int32_t, char* message) {
    std::strcpy(message, "refused");
    return 0;
}
REFUSING_EXPORT int32_t arm_is_charset_supported(int32_t, int32_t* supported) {
    *supported = 1;
    return 0;
}
