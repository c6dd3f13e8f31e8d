// A request as an ARM transaction: its arrival, start with the parent
// correlator, the blocked intervals around the back end, and its stop.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string>

#include "ov_arm.h"
#include "ov_common.h"
#include "ov_config.h"
#include "ov_log.h"
#include "ov_reqmetrics.h"
#include "ov_request_info.h"

namespace {

// Carries one web request through the agent, with its state in the ArmReqArgs record that
// info->armRequest points to. armReqCreate notes the arrival time; armStart passes it on with the
// context values and the parent correlator, and on success sets started, without which the block
// functions do nothing. armStop works on a bare transaction handle and touches no record. Failed
// agent calls are logged and not returned to the caller; a failed start also frees the record and
// clears info->armRequest, so later block calls find no transaction.
constexpr size_t HOST_LIMIT = 255;
constexpr size_t SCHEME_LIMIT = 127;
constexpr int CONTEXT_VALUE_COUNT = 9;

bool rmTraceEnabled() {
    Config* config = ovConfig.load();
    return config && reqMetricsIsTraceEnabled(configGetReqMetrics(config));
}

// A null text gives an empty string, and a longer one is cut at limit; strnlen reads no further
// than that, so the text need not end before it.
std::string lowerCase(const char* text, size_t limit) {
    std::string value = text ? std::string(text, strnlen(text, limit)) : std::string();
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return value;
}

// The values in the order of the context names _armInitialize registered.
struct ContextValues {
    // These strings own the characters that pointers refers to, so the structure must stay in
    // place, uncopied, until the agent call that reads them has returned.
    std::string texts[CONTEXT_VALUE_COUNT];
    const arm_char_t* pointers[CONTEXT_VALUE_COUNT];
};

void fillContext(const RequestInfo* info, ContextValues& context) {
    const ExtRequestInfo& ext = info->extRequestInfo;
    // Constructing a std::string from a null pointer is undefined, so absent fields become empty
    // values and keep their place in the order.
    auto text = [](const char* value) { return std::string(value ? value : ""); };
    context.texts[0] = lowerCase(info->hostname, HOST_LIMIT);
    context.texts[1] = std::to_string(info->port);
    context.texts[2] = text(ext.remoteAddr);
    context.texts[3] = text(ext.protocol);
    context.texts[4] = lowerCase(ext.scheme, SCHEME_LIMIT);
    context.texts[5] = text(info->queryString);
    context.texts[6] = text(ext.remoteUser);
    context.texts[7] = text(ext.serverName);
    context.texts[8] = "";  // the server version is not reported
    bool trace = rmTraceEnabled();
    // The pointers are taken after all texts are assigned, because a later assignment could move a
    // string's characters.
    for (int i = 0; i < CONTEXT_VALUE_COUNT; ++i) {
        context.pointers[i] = context.texts[i].c_str();
        if (trace) OV_LOG_DEBUG("ov_arm: armStart: context value %d: %s", i, context.texts[i].c_str());
    }
}

bool blockAllowed(const RequestInfo* info) {
    auto* correlator = static_cast<const OVReqMetricsCorrelator*>(info->reqMetricsCorrelator);
    return correlator && (correlator->version == 1 || correlator->version == RM_LOG_DISABLED_VERSION);
}

// A warning is logged one step higher than an error: with step 15, a negative rc shows 15 and a
// positive one 16. Zero logs nothing.
void logResult(const char* format, int step, arm_error_t rc) {
    if (rc < 0)
        OV_LOG_ERROR(format, step, rc);
    else if (rc > 0)
        OV_LOG_WARN(format, step + 1, rc);
}

// The request's ARM record when its transaction is running.
ArmReqArgs* runningTransaction(const RequestInfo* info) {
    auto* req = info ? static_cast<ArmReqArgs*>(info->armRequest) : nullptr;
    return req && req->started ? req : nullptr;
}

}  // namespace

ArmReqArgs* armReqCreate() {
    ArmReqArgs* req = new (std::nothrow) ArmReqArgs;
    if (!req) {
        OV_LOG_WARN("ov_arm: armInitCreate: failed to create armReqArgs");
        return nullptr;
    }
    req->arrivalTime.header.format = ARM_SUBBUFFER_ARRIVAL_TIME;
    // Without an agent, or when its call fails, the record is still returned; arrivalTimeValid
    // stays 0 and armStart leaves the arrival time out.
    if (!r_arm_get_arrival_time) return req;
    arm_error_t rc = r_arm_get_arrival_time(&req->arrivalTime.opaque_time);
    if (rc < 0) {
        OV_LOG_ERROR("ov_arm: armReqCreate: %d: %d", 15, rc);
        return req;
    }
    if (rc > 0) OV_LOG_WARN("ov_arm: armReqCreate: %d: %d", 20, rc);
    req->arrivalTimeValid = 1;
    return req;
}

// Frees the memory only: a running transaction is not stopped, and clearing info->armRequest is
// left to the caller.
void armReqDestroy(ArmReqArgs* req) { delete req; }

void armStart(RequestInfo* info, const char* parentText) {
    if (!info) {
        OV_LOG_ERROR("ov_arm: armStart: extRequestInfo == NULL: %d", 4);
        return;
    }
    auto* arm = static_cast<ArmInitArgs*>(info->armHandle);
    auto* req = static_cast<ArmReqArgs*>(info->armRequest);
    if (!arm || !req || !r_arm_start_transaction) return;
    // A process record that is not initialized yet gets another attempt with each request that
    // reaches this point.
    if (!arm->initialized) _armInitialize(arm);
    if (!arm->initialized) {
        OV_LOG_ERROR("ov_arm: armStart: Secondary Initialization Failed: %d", 3);
        return;
    }
    ContextValues context;
    fillContext(info, context);
    req->parentValid = parentText && armDecodeParent(req, parentText) ? 1 : 0;

    arm_subbuffer_tran_context_t tranContext{
        {ARM_SUBBUFFER_TRAN_CONTEXT}, CONTEXT_VALUE_COUNT, context.pointers, info->uri};
    // The arrival time comes last so that a count of 1 drops it and keeps the context.
    arm_subbuffer_t* subbuffers[] = {&tranContext.header, &req->arrivalTime.header};
    arm_buffer4_t buffer{req->arrivalTimeValid ? 2 : 1, subbuffers};
    if (!req->arrivalTimeValid && rmTraceEnabled())
        OV_LOG_WARN("ov_arm: armStart: %d: Invalid Arrival Time Buffer; Response time may be truncated", 25);

    arm_error_t rc = r_arm_start_transaction(arm->applicationStartHandle, &arm->transactionId,
                                             req->parentValid ? &req->parentCorrelator : nullptr, ARM_FLAG_BIND_THREAD,
                                             &buffer, &req->transactionHandle, &req->currentCorrelator);
    if (rc < 0) {
        OV_LOG_ERROR("ov_arm: armStart: %d: %d", 27, rc);
        // No transaction exists to stop or block, so the record goes now; any other copy of its
        // pointer is invalid from here on.
        armReqDestroy(req);
        info->armRequest = nullptr;
        return;
    }
    if (rc > 0) OV_LOG_WARN("ov_arm: armStart: %d: %d", 28, rc);
    req->started = 1;
    _stringifyCorrelator(&req->currentCorrelator, req->correlatorText);
}

arm_tran_status_t armStatusFor(int httpStatus) {
    // Compared before the ranges, as 3 would otherwise count as good. The test for 500 must
    // precede the one for 400, or 503 would be reported as failed instead of aborted.
    if (httpStatus == 3) return ARM_STATUS_UNKNOWN;
    if (httpStatus >= 500) return ARM_STATUS_ABORTED;
    if (httpStatus >= 400) return ARM_STATUS_FAILED;
    return ARM_STATUS_GOOD;
}

void armStop(arm_tran_start_handle_t transactionHandle, int status) {
    if (!r_arm_stop_transaction) return;
    logResult("ov_arm: armStop: %d: %d", 15,
              r_arm_stop_transaction(transactionHandle, armStatusFor(status), 0, nullptr));
}

// The record holds a single blockHandle, so each block needs its armUnBlock before the next one; a
// second block would overwrite the handle of the first.
void armBlock(RequestInfo* info) {
    ArmReqArgs* req = runningTransaction(info);
    if (!req || !blockAllowed(info) || !r_arm_block_transaction) return;
    logResult("ov_arm: armBlock: %d: %d", 15,
              r_arm_block_transaction(req->transactionHandle, 0, nullptr, &req->blockHandle));
}

void armUnBlock(RequestInfo* info) {
    ArmReqArgs* req = runningTransaction(info);
    if (!req || !blockAllowed(info) || !r_arm_unblock_transaction) return;
    logResult("ov_arm: armUnBlock: %d: %d", 15,
              r_arm_unblock_transaction(req->transactionHandle, req->blockHandle, 0, nullptr));
}

// The result 1 means that ARM is enabled and a transaction is running, not that the agent recorded
// a block: armBlock may still decline because of the correlator version, or log an error.
int startArmBlock(const OVReqMetrics* rm, RequestInfo* info) {
    if (!reqMetricsIsArmEnabled(rm) || !runningTransaction(info)) return 0;
    armBlock(info);
    return 1;
}

int stopArmBlock(const OVReqMetrics* rm, RequestInfo* info) {
    if (!reqMetricsIsArmEnabled(rm) || !runningTransaction(info)) return 0;
    armUnBlock(info);
    return 1;
}
