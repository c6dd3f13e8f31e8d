// Correlators, arrival times and the agent's texts: the calls that answer
// questions.  Only arm_generate_correlator makes a record.
#include <unistd.h>
#include <cstdio>
#include <cstring>

#include "agent_state.h"
#include "correlator.h"

using namespace arm4;

// Checks the handle, the definition, the buffer and the parent in that order, then builds a new
// correlator and records it. Nothing is added to the running transactions, and current_correlator
// is written only once no check can fail any more.
ARM4_EXPORT arm_error_t arm_generate_correlator(arm_app_start_handle_t app_handle, const arm_id_t* tran_id,
                                                const arm_correlator_t* parent_correlator, arm_int32_t flags,
                                                const arm_buffer4_t* buffer4, arm_correlator_t* current_correlator) {
    AgentState& state = agentState();
    std::lock_guard<std::mutex> guard(state.mutex);
    JsonLine line = recordOf("generate_correlator");
    line.number("app_handle", app_handle);
    // tran_id is read for the lookup below and again when the content is built.
    if (!tran_id || !current_correlator) return emit(state, line, ARM_ERROR_NULL_ARGUMENT);
    // Both the application instance and the transaction definition must be known, but they are
    // looked up separately; whether they belong to the same application is not compared.
    if (!state.instances.count(app_handle)) return emit(state, line, ARM_ERROR_UNKNOWN_APP_HANDLE);
    if (!state.transactions.count(keyOf(*tran_id))) return emit(state, line, ARM_ERROR_UNKNOWN_TRAN_ID);
    arm_error_t rc = checkBuffer(buffer4);
    if (rc != ARM_SUCCESS) return emit(state, line, rc);
    // Without a parent made by this agent the flags start at none.
    uint8_t traceFlags = 0;
    if (parent_correlator) {
        std::optional<int> length = correlatorLength(parent_correlator);
        // Needed before the hexadecimal text is made, because correlatorHex reads as many bytes as
        // it is told to.
        if (!length) return emit(state, line, ARM_ERROR_BAD_CORRELATOR);
        // The trace flags pass from parent to child only when the parent has the agent's own
        // layout. A foreign parent contributes no flags, but its bytes are still recorded.
        if (auto ours = readCorrelator(parent_correlator)) traceFlags = ours->flags;
        // The null correlator, of length 0, is accepted and means no parent, so the field is left
        // out.
        if (*length > 0) line.text("parent", correlatorHex(parent_correlator, *length));
    }
    // The request adds to inherited flags and clears none: a parent with flags 2 and a request
    // give 2 | 1 = 3.
    if (flags & ARM_FLAG_TRACE_REQUEST) traceFlags |= CORRELATOR_FLAG_APP_TRACE;
    // A correlator for work the caller measures itself: it names a handle
    // that no running transaction has.
    CorrelatorContent content{traceFlags, static_cast<uint32_t>(getpid()), state.newHandle(), tran_id->int64[0]};
    // writeCorrelator fills the first 24 bytes only; this clears the rest of the caller's
    // structure. The parent has been read by now, so both arguments may point to the same
    // correlator.
    std::memset(current_correlator, 0, sizeof *current_correlator);
    writeCorrelator(content, current_correlator);
    line.text("correlator", correlatorHex(current_correlator, CORRELATOR_LENGTH));
    return emit(state, line, ARM_SUCCESS);
}

// Reads nothing but the caller's correlator, so it needs neither the agent's state nor its lock.
// The null correlator succeeds with length 0, and on an error length is left as it was.
ARM4_EXPORT arm_error_t arm_get_correlator_length(const arm_correlator_t* correlator, arm_correlator_length_t* length) {
    if (!correlator || !length) return ARM_ERROR_NULL_ARGUMENT;
    std::optional<int> declared = correlatorLength(correlator);
    if (!declared) return ARM_ERROR_BAD_CORRELATOR;
    *length = static_cast<arm_correlator_length_t>(*declared);
    return ARM_SUCCESS;
}

// Answers for the agent's own correlators. One from elsewhere with a valid length, or the null
// correlator, is no error and gives 0 for either flag.
ARM4_EXPORT arm_error_t arm_get_correlator_flags(const arm_correlator_t* correlator, arm_int32_t corr_flag_num,
                                                 arm_boolean_t* flag) {
    if (!correlator || !flag) return ARM_ERROR_NULL_ARGUMENT;
    // The caller's flag number is a selector, not a bit in the correlator; it is turned into the
    // matching bit below.
    if (corr_flag_num != ARM_CORR_FLAGNUM_APP_TRACE && corr_flag_num != ARM_CORR_FLAGNUM_AGENT_TRACE)
        return ARM_ERROR_BAD_FLAG;
    // Kept apart from readCorrelator, whose empty answer cannot tell an invalid length from a
    // foreign correlator.
    if (!correlatorLength(correlator)) return ARM_ERROR_BAD_CORRELATOR;
    std::optional<CorrelatorContent> ours = readCorrelator(correlator);
    uint8_t wanted =
        corr_flag_num == ARM_CORR_FLAGNUM_APP_TRACE ? CORRELATOR_FLAG_APP_TRACE : CORRELATOR_FLAG_AGENT_TRACE;
    *flag = ours && (ours->flags & wanted) ? 1 : 0;
    return ARM_SUCCESS;
}

// The opaque time is the monotonic clock in nanoseconds; a transaction
// started with it measures its response time from this moment.
ARM4_EXPORT arm_error_t arm_get_arrival_time(arm_arrival_time_t* opaque_time) {
    if (!opaque_time) return ARM_ERROR_NULL_ARGUMENT;
    *opaque_time = monotonicNs();
    return ARM_SUCCESS;
}

// An unsupported character set is an answer, not an error: the call succeeds and result is 0. The
// same two sets are the ones arm_get_error_message accepts.
ARM4_EXPORT arm_error_t arm_is_charset_supported(arm_charset_t charset, arm_boolean_t* result) {
    if (!result) return ARM_ERROR_NULL_ARGUMENT;
    *result = charset == ARM_CHARSET_ASCII || charset == ARM_CHARSET_UTF8;
    return ARM_SUCCESS;
}

namespace {

// Gives null for a code it does not know, which lets the caller put the number into the text. The
// texts are literals, so the pointer stays valid and needs no freeing.
const char* messageFor(arm_error_t code) {
    switch (code) {
        case ARM_SUCCESS:
            return "success";
        case ARM_ERROR_NULL_ARGUMENT:
            return "a required pointer argument is null";
        case ARM_ERROR_NAME_MISSING:
            return "the name is missing or empty";
        case ARM_ERROR_NAME_TOO_LONG:
            return "the name is too long";
        case ARM_ERROR_BAD_BUFFER:
            return "the buffer4 or one of its sub-buffers is malformed";
        case ARM_ERROR_UNKNOWN_APP_ID:
            return "no application is registered with this id";
        case ARM_ERROR_UNKNOWN_APP_HANDLE:
            return "no application instance has this handle";
        case ARM_ERROR_UNKNOWN_TRAN_ID:
            return "no transaction is registered with this id";
        case ARM_ERROR_UNKNOWN_TRAN_HANDLE:
            return "no running transaction has this handle";
        case ARM_ERROR_UNKNOWN_BLOCK_HANDLE:
            return "the transaction has no open block with this handle";
        case ARM_ERROR_BAD_STATUS:
            return "the transaction status or response time is invalid";
        case ARM_ERROR_BAD_CORRELATOR:
            return "the correlator declares an invalid length";
        case ARM_ERROR_TOO_MANY_VALUES:
            return "more context values than the transaction has context names";
        case ARM_ERROR_UNSUPPORTED_CHARSET:
            return "the character set is not supported";
        case ARM_ERROR_BAD_FLAG:
            return "the flag is not known";
        case ARM_ERROR_NO_MEMORY:
            return "the agent ran out of memory";
        case ARM_WARNING_ALREADY_REGISTERED:
            return "already registered; the first registration's id is given";
        case ARM_WARNING_VALUE_TOO_LONG:
            return "a context value was too long and was cut";
        default:
            return nullptr;
    }
}

}  // namespace

// The character set is checked before anything is written, so a refused call leaves msg alone. msg
// must have room for ARM_MSG_BUFFER_LENGTH bytes.
ARM4_EXPORT arm_error_t arm_get_error_message(arm_charset_t charset, arm_error_t code, arm_message_buffer_t msg) {
    if (!msg) return ARM_ERROR_NULL_ARGUMENT;
    if (charset != ARM_CHARSET_ASCII && charset != ARM_CHARSET_UTF8) return ARM_ERROR_UNSUPPORTED_CHARSET;
    const char* text = messageFor(code);
    // An unknown code still succeeds, with its number in the text. In both branches snprintf cuts
    // the text to the buffer and ends it with a zero byte.
    if (text)
        std::snprintf(msg, ARM_MSG_BUFFER_LENGTH, "%s", text);
    else
        std::snprintf(msg, ARM_MSG_BUFFER_LENGTH, "unknown result code %d", code);
    return ARM_SUCCESS;
}
