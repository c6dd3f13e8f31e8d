// Transactions: start, block and unblock, stop, and the calls around them.
#include <unistd.h>
#include <cstring>

#include "agent_state.h"
#include "correlator.h"

using namespace arm4;

namespace {

// Context values are cut to what a property value may hold.
constexpr size_t VALUE_LIMIT = ARM_PROPERTY_VALUE_MAX_LENGTH - 1;

// A range test, so it relies on ARM_STATUS_GOOD being the lowest status and ARM_STATUS_UNKNOWN the
// highest.
bool validStatus(arm_tran_status_t status) { return status >= ARM_STATUS_GOOD && status <= ARM_STATUS_UNKNOWN; }

// A parent the caller passes must at least be a correlator: its declared
// length has to be one a correlator can have.  The null correlator (length
// 0) stands for no parent.
arm_error_t readParent(const arm_correlator_t* parent, std::optional<std::string>& hex, uint8_t& flags,
                       JsonLine& line) {
    if (!parent) return ARM_SUCCESS;
    std::optional<int> length = correlatorLength(parent);
    // An empty result means the declared length is impossible, which is an error. A length of 0 is
    // handled apart below and leaves hex unset, so the record shows a null parent.
    if (!length) return ARM_ERROR_BAD_CORRELATOR;
    if (*length == 0) return ARM_SUCCESS;
    // The hex text is kept for any well-formed parent, including one this agent did not write.
    hex = correlatorHex(parent, *length);
    // Trace flags, pid and handle can be read only from a correlator in the agent's own layout.
    // For others, flags keeps the value the caller gave it, which is 0 in both callers.
    if (auto ours = readCorrelator(parent)) {
        flags = ours->flags;
        line.number("parent_pid", ours->pid).number("parent_tran_handle", ours->tranHandle);
    }
    return ARM_SUCCESS;
}

// The context values and URI of the transaction-context sub-buffer, and the
// start time from the arrival-time sub-buffer when it holds a time that
// has passed.  A positive result is a warning.
arm_error_t readStartBuffer(const arm_buffer4_t* buffer, const TranDefinition& definition, RunningTransaction& tran) {
    // The buffer is checked before the searches below walk its sub-buffers. An error returned here
    // leaves tran without a start time, so the caller must drop it.
    arm_error_t rc = checkBuffer(buffer);
    if (rc != ARM_SUCCESS) return rc;
    int64_t now = monotonicNs();
    tran.startNs = now;
    // The arrival time must come from the same clock as monotonicNs. With now at 5,000,000, an
    // arrival of 3,000,000 adds 2 ms to the later response time, while 0 or 6,000,000 is ignored
    // and the start stays at now.
    if (auto* arrival = findSubbuffer<arm_subbuffer_arrival_time_t>(buffer, ARM_SUBBUFFER_ARRIVAL_TIME))
        if (arrival->opaque_time > 0 && arrival->opaque_time <= now) tran.startNs = arrival->opaque_time;
    // The definition's URI is the default; a non-null URI in the context sub-buffer replaces it at
    // the end.
    tran.uri = definition.uri;
    auto* context = findSubbuffer<arm_subbuffer_tran_context_t>(buffer, ARM_SUBBUFFER_TRAN_CONTEXT);
    if (!context) return ARM_SUCCESS;
    // Values are matched to the definition's names by position, so there may be fewer values than
    // names but not more.
    if (context->context_value_count > static_cast<arm_int32_t>(definition.contextNames.size()))
        return ARM_ERROR_TOO_MANY_VALUES;
    // The limit passed is one above VALUE_LIMIT, so that a value which is too long can still be
    // told from one that just fits. The loop below then cuts it.
    if (!readTexts(context->context_value_count, context->context_value_array, VALUE_LIMIT + 1, tran.contextValues))
        return ARM_ERROR_BAD_BUFFER;
    for (std::string& value : tran.contextValues) {
        if (value.size() > VALUE_LIMIT) {
            value.resize(VALUE_LIMIT);
            // The warning does not end the loop: the remaining values are still checked and cut,
            // and the transaction starts all the same.
            rc = ARM_WARNING_VALUE_TOO_LONG;
        }
    }
    if (context->uri) tran.uri = context->uri;
    return rc;
}

// Shared by the start record and the stop or discard record, so both describe the transaction with
// the same fields. A missing parent or correlator is written as null.
void describe(JsonLine& line, arm_tran_start_handle_t handle, const RunningTransaction& tran) {
    line.number("tran_handle", handle)
        .number("app_handle", tran.appHandle)
        .text("tran_id", idHex(tran.tranId))
        .text("name", tran.name)
        .textOrNull("parent", tran.parent ? tran.parent->c_str() : nullptr)
        .textOrNull("correlator", tran.correlator ? tran.correlator->c_str() : nullptr)
        .pairs("context", tran.contextNames, tran.contextValues)
        .text("uri", tran.uri);
}

// The running transaction of a handle, or null.
RunningTransaction* runningOf(AgentState& state, arm_tran_start_handle_t handle) {
    // The pointer leads into state.running: use it only while the state's mutex is held, and not
    // after the entry is erased.
    auto found = state.running.find(handle);
    return found == state.running.end() ? nullptr : &found->second;
}

// Ends a transaction: stopped or discarded, with its times.
arm_error_t finish(AgentState& state, const char* event, arm_tran_start_handle_t handle, arm_tran_status_t status,
                   const arm_buffer4_t* buffer4) {
    // The handle is checked first, then the status, then the buffer. Each failure returns before
    // anything is changed, so the transaction keeps running and the caller can stop it again with
    // better arguments.
    JsonLine line = recordOf(event);
    RunningTransaction* tran = runningOf(state, handle);
    if (!tran) return emit(state, line.number("tran_handle", handle), ARM_ERROR_UNKNOWN_TRAN_HANDLE);
    if (!validStatus(status)) return emit(state, line.number("tran_handle", handle), ARM_ERROR_BAD_STATUS);
    arm_error_t rc = checkBuffer(buffer4);
    if (rc != ARM_SUCCESS) return emit(state, line.number("tran_handle", handle), rc);
    // One reading of the clock serves both the open blocks and the response time, so they end at
    // the same instant. Blocks are summed singly: two that were open over the same 5 ms add 10 ms.
    int64_t now = monotonicNs();
    // Blocks still open end with the transaction.
    for (const auto& [block, since] : tran->openBlocks) tran->blockedNs += now - since;
    // Must follow the sum above and precede the erase below, since the record is built from the
    // entry itself.
    describe(line, handle, *tran);
    // Times are kept in nanoseconds and written in whole microseconds, rounded down: 2,500,999 ns
    // becomes 2500.
    line.number("status", status)
        .text("status_name", statusName(status))
        .number("response_time_us", (now - tran->startNs) / 1000)
        .number("blocked_us", tran->blockedNs / 1000)
        .number("updates", tran->updates);
    // From here tran dangles. A second stop or discard of the same handle finds nothing and gets
    // ARM_ERROR_UNKNOWN_TRAN_HANDLE.
    state.running.erase(handle);
    return emit(state, line, ARM_SUCCESS);
}

}  // namespace

// Checks the arguments, builds the RunningTransaction locally and stores it last. Failures return
// before a handle is drawn, so they leave the output arguments and the table of running
// transactions untouched.
ARM4_EXPORT arm_error_t arm_start_transaction(arm_app_start_handle_t app_handle, const arm_id_t* tran_id,
                                              const arm_correlator_t* parent_correlator, arm_int32_t flags,
                                              const arm_buffer4_t* buffer4, arm_tran_start_handle_t* tran_handle,
                                              arm_correlator_t* current_correlator) {
    AgentState& state = agentState();
    // Held until return, so looking up an entry, changing it and emitting the record are one step
    // for other threads. The other entry points here do the same.
    std::lock_guard<std::mutex> guard(state.mutex);
    // The record is begun before the checks, so that a refused call is emitted too, with the
    // fields known by then.
    JsonLine line = recordOf("start_transaction");
    line.number("app_handle", app_handle);
    // Both pointers are needed: the id is dereferenced on the next line, and without tran_handle
    // the caller could not stop the transaction.
    if (!tran_id || !tran_handle) return emit(state, line, ARM_ERROR_NULL_ARGUMENT);
    line.text("tran_id", idHex(*tran_id));
    if (!state.instances.count(app_handle)) return emit(state, line, ARM_ERROR_UNKNOWN_APP_HANDLE);
    auto definition = state.transactions.find(keyOf(*tran_id));
    if (definition == state.transactions.end()) return emit(state, line, ARM_ERROR_UNKNOWN_TRAN_ID);
    RunningTransaction tran;
    tran.appHandle = app_handle;
    tran.tranId = *tran_id;
    tran.name = definition->second.name;
    // The names are copied into the transaction, so finish can write its record without looking up
    // the definition.
    tran.contextNames = definition->second.contextNames;
    uint8_t traceFlags = 0;
    arm_error_t rc = readParent(parent_correlator, tran.parent, traceFlags, line);
    if (rc == ARM_SUCCESS) rc = readStartBuffer(buffer4, definition->second, tran);
    // Negative codes are errors and end the call. A positive code is a warning, such as a
    // shortened context value, and is returned at the end from a transaction that did start.
    if (rc < 0) return emit(state, line, rc);
    arm_tran_start_handle_t handle = state.newHandle();
    // A correlator is made only when the caller offers room for it; otherwise the record shows
    // null and a trace request has no effect.
    if (current_correlator) {
        // Added to whatever flags the parent carried, so a trace mark passes from parent to child
        // even when the child does not ask for it.
        if (flags & ARM_FLAG_TRACE_REQUEST) traceFlags |= CORRELATOR_FLAG_APP_TRACE;
        // The pid and handle are what readParent later reports as parent_pid and
        // parent_tran_handle when this correlator is passed as a parent, possibly in another
        // process.
        CorrelatorContent content{traceFlags, static_cast<uint32_t>(getpid()), handle, tran_id->int64[0]};
        // Clears the whole structure first, so bytes beyond the written content are zero and not
        // leftovers of the caller's memory.
        std::memset(current_correlator, 0, sizeof *current_correlator);
        writeCorrelator(content, current_correlator);
        tran.correlator = correlatorHex(current_correlator, CORRELATOR_LENGTH);
    }
    *tran_handle = handle;
    // Must come before the move below, which empties tran.
    describe(line, handle, tran);
    // The bind request is just noted in the record; no link between thread and transaction is
    // kept.
    line.number("bind_thread", (flags & ARM_FLAG_BIND_THREAD) ? 1 : 0);
    state.running[handle] = std::move(tran);
    return emit(state, line, rc);
}

ARM4_EXPORT arm_error_t arm_stop_transaction(arm_tran_start_handle_t tran_handle, arm_tran_status_t tran_status,
                                             arm_int32_t flags, const arm_buffer4_t* buffer4) {
    (void)flags;
    AgentState& state = agentState();
    std::lock_guard<std::mutex> guard(state.mutex);
    // The checks, the times and the removal all happen in finish, which needs the mutex taken
    // above.
    return finish(state, "stop_transaction", tran_handle, tran_status, buffer4);
}

ARM4_EXPORT arm_error_t arm_discard_transaction(arm_tran_start_handle_t tran_handle, arm_int32_t flags,
                                                const arm_buffer4_t* buffer4) {
    (void)flags;
    AgentState& state = agentState();
    std::lock_guard<std::mutex> guard(state.mutex);
    // The caller gives no status here, so ARM_STATUS_UNKNOWN is used. It passes validStatus, and
    // the record otherwise has the same fields as that of a stop.
    return finish(state, "discard_transaction", tran_handle, ARM_STATUS_UNKNOWN, buffer4);
}

ARM4_EXPORT arm_error_t arm_update_transaction(arm_tran_start_handle_t tran_handle, arm_int32_t flags,
                                               const arm_buffer4_t* buffer4) {
    (void)flags;
    AgentState& state = agentState();
    std::lock_guard<std::mutex> guard(state.mutex);
    JsonLine line = recordOf("update_transaction");
    line.number("tran_handle", tran_handle);
    RunningTransaction* tran = runningOf(state, tran_handle);
    if (!tran) return emit(state, line, ARM_ERROR_UNKNOWN_TRAN_HANDLE);
    arm_error_t rc = checkBuffer(buffer4);
    // Only an update with a good buffer counts. The total appears as updates in the final record.
    if (rc == ARM_SUCCESS) ++tran->updates;
    return emit(state, line, rc);
}

// Opens a blocked period and remembers when it began. A transaction may have several open at once,
// each under its own handle.
ARM4_EXPORT arm_error_t arm_block_transaction(arm_tran_start_handle_t tran_handle, arm_int32_t flags,
                                              const arm_buffer4_t* buffer4, arm_tran_block_handle_t* block_handle) {
    (void)flags;
    AgentState& state = agentState();
    std::lock_guard<std::mutex> guard(state.mutex);
    JsonLine line = recordOf("block_transaction");
    line.number("tran_handle", tran_handle);
    RunningTransaction* tran = runningOf(state, tran_handle);
    if (!tran) return emit(state, line, ARM_ERROR_UNKNOWN_TRAN_HANDLE);
    if (!block_handle) return emit(state, line, ARM_ERROR_NULL_ARGUMENT);
    arm_error_t rc = checkBuffer(buffer4);
    if (rc != ARM_SUCCESS) return emit(state, line, rc);
    arm_tran_block_handle_t block = state.newHandle();
    // Stored after all checks, so a refused call leaves no open block that finish would later
    // count.
    tran->openBlocks[block] = monotonicNs();
    *block_handle = block;
    line.number("block_handle", block);
    return emit(state, line, ARM_SUCCESS);
}

ARM4_EXPORT arm_error_t arm_unblock_transaction(arm_tran_start_handle_t tran_handle,
                                                arm_tran_block_handle_t block_handle, arm_int32_t flags,
                                                const arm_buffer4_t* buffer4) {
    (void)flags;
    AgentState& state = agentState();
    std::lock_guard<std::mutex> guard(state.mutex);
    JsonLine line = recordOf("unblock_transaction");
    line.number("tran_handle", tran_handle).number("block_handle", block_handle);
    RunningTransaction* tran = runningOf(state, tran_handle);
    if (!tran) return emit(state, line, ARM_ERROR_UNKNOWN_TRAN_HANDLE);
    // The search covers this transaction's blocks alone: a handle from another transaction, or one
    // already unblocked, is unknown.
    auto block = tran->openBlocks.find(block_handle);
    if (block == tran->openBlocks.end()) return emit(state, line, ARM_ERROR_UNKNOWN_BLOCK_HANDLE);
    arm_error_t rc = checkBuffer(buffer4);
    if (rc != ARM_SUCCESS) return emit(state, line, rc);
    // The record gives this block's time, while blockedNs gathers the sum for the final record.
    // Blocks of 2 ms and 3 ms give 2000 and 3000 here, and 5000 at the stop.
    int64_t blocked = monotonicNs() - block->second;
    tran->blockedNs += blocked;
    // Removed once counted; otherwise finish would add the same period again.
    tran->openBlocks.erase(block);
    line.number("blocked_us", blocked / 1000);
    return emit(state, line, ARM_SUCCESS);
}

namespace {

// Binding and unbinding are validated and recorded but change no state, so an unbind without an
// earlier bind is accepted.
arm_error_t threadCall(const char* event, arm_tran_start_handle_t tran_handle, const arm_buffer4_t* buffer4) {
    AgentState& state = agentState();
    std::lock_guard<std::mutex> guard(state.mutex);
    JsonLine line = recordOf(event);
    line.number("tran_handle", tran_handle);
    if (!runningOf(state, tran_handle)) return emit(state, line, ARM_ERROR_UNKNOWN_TRAN_HANDLE);
    return emit(state, line, checkBuffer(buffer4));
}

}  // namespace

ARM4_EXPORT arm_error_t arm_bind_thread(arm_tran_start_handle_t tran_handle, arm_int32_t flags,
                                        const arm_buffer4_t* buffer4) {
    (void)flags;
    return threadCall("bind_thread", tran_handle, buffer4);
}

ARM4_EXPORT arm_error_t arm_unbind_thread(arm_tran_start_handle_t tran_handle, arm_int32_t flags,
                                          const arm_buffer4_t* buffer4) {
    (void)flags;
    return threadCall("unbind_thread", tran_handle, buffer4);
}

// A transaction measured by the caller: recorded as it is reported.
ARM4_EXPORT arm_error_t arm_report_transaction(arm_app_start_handle_t app_handle, const arm_id_t* tran_id,
                                               arm_tran_status_t tran_status, arm_response_time_t response_time,
                                               arm_stop_time_t stop_time, const arm_correlator_t* parent_correlator,
                                               const arm_correlator_t* current_correlator, arm_int32_t flags,
                                               const arm_buffer4_t* buffer4) {
    (void)flags;
    (void)stop_time;
    // Nothing is added to state.running and no handle is drawn: the call leaves one record and
    // needs no stop.
    AgentState& state = agentState();
    std::lock_guard<std::mutex> guard(state.mutex);
    JsonLine line = recordOf("report_transaction");
    line.number("app_handle", app_handle);
    if (!tran_id) return emit(state, line, ARM_ERROR_NULL_ARGUMENT);
    line.text("tran_id", idHex(*tran_id));
    if (!state.instances.count(app_handle)) return emit(state, line, ARM_ERROR_UNKNOWN_APP_HANDLE);
    auto definition = state.transactions.find(keyOf(*tran_id));
    if (definition == state.transactions.end()) return emit(state, line, ARM_ERROR_UNKNOWN_TRAN_ID);
    // A negative response time is refused with the same code as a bad status.
    if (!validStatus(tran_status) || response_time < 0) return emit(state, line, ARM_ERROR_BAD_STATUS);
    std::optional<std::string> parent;
    uint8_t traceFlags = 0;
    // The flags are needed for the call only, since no new correlator is made here. The parent's
    // own fields still go into the record.
    arm_error_t rc = readParent(parent_correlator, parent, traceFlags, line);
    if (rc == ARM_SUCCESS) rc = checkBuffer(buffer4);
    // A null correlator is given length 0, so that an empty optional means just one thing: a
    // correlator with an impossible length.
    std::optional<int> length = current_correlator ? correlatorLength(current_correlator) : std::optional<int>(0);
    // An error found earlier is kept, so the parent and the buffer take precedence over the
    // current correlator.
    if (rc == ARM_SUCCESS && !length) rc = ARM_ERROR_BAD_CORRELATOR;
    if (rc != ARM_SUCCESS) return emit(state, line, rc);
    // The temporary hex string lives until the end of this whole statement, and textOrNull copies
    // its text before that, so the pointer stays valid long enough.
    line.text("name", definition->second.name)
        .textOrNull("parent", parent ? parent->c_str() : nullptr)
        .textOrNull("correlator", *length > 0 ? correlatorHex(current_correlator, *length).c_str() : nullptr)
        .number("status", tran_status)
        .text("status_name", statusName(tran_status))
        .number("response_time_us", response_time / 1000);
    return emit(state, line, ARM_SUCCESS);
}
