// The ARM binding: reports each request as a transaction to an ARM 4.0
// agent (libarm4.so, loaded at run time).  The host adapter drives it: one
// process record per web-server process, one request record per request,
// started with the parent correlator of the incoming arm_correlator header
// and stopped when the request is logged; the core brackets the wait for
// the back end with startArmBlock and stopArmBlock.
#pragma once

#include <atomic>
#include <cstdint>

#include "ov_arm_types.h"

struct OVReqMetrics;
struct RequestInfo;

// Hexadecimal text of a correlator: two digits a byte and a terminator.
constexpr int ARM_CORR_TEXT_SIZE = 2 * ARM_CORR_MAX_LENGTH + 1;

// One per web-server process.
struct ArmInitArgs {
    arm_app_start_handle_t applicationStartHandle = 0;
    arm_id_t applicationId{};
    arm_id_t transactionId{};
    int32_t initialized = 0;
    char* groupName = nullptr;      // owned; the web server's version text
    char* processIdText = nullptr;  // owned; the process id, ten digits
};

// One per request, from its arrival until it is logged.
struct ArmReqArgs {
    arm_correlator_t currentCorrelator{};
    int32_t parentValid = 0;
    arm_correlator_t parentCorrelator{};
    arm_tran_start_handle_t transactionHandle = 0;
    arm_tran_block_handle_t blockHandle = 0;
    char correlatorText[ARM_CORR_TEXT_SIZE] = {};
    int32_t started = 0;
    int32_t arrivalTimeValid = 0;
    arm_subbuffer_arrival_time_t arrivalTime{};
};

// The agent's entry points as the binding holds them: pointers typed by
// the contract's declarations, so that the two cannot disagree.
using arm_register_application_fn = decltype(&arm_register_application);
using arm_destroy_application_fn = decltype(&arm_destroy_application);
using arm_start_application_fn = decltype(&arm_start_application);
using arm_register_transaction_fn = decltype(&arm_register_transaction);
using arm_start_transaction_fn = decltype(&arm_start_transaction);
using arm_stop_transaction_fn = decltype(&arm_stop_transaction);
using arm_update_transaction_fn = decltype(&arm_update_transaction);
using arm_discard_transaction_fn = decltype(&arm_discard_transaction);
using arm_block_transaction_fn = decltype(&arm_block_transaction);
using arm_unblock_transaction_fn = decltype(&arm_unblock_transaction);
using arm_bind_thread_fn = decltype(&arm_bind_thread);
using arm_unbind_thread_fn = decltype(&arm_unbind_thread);
using arm_report_transaction_fn = decltype(&arm_report_transaction);
using arm_generate_correlator_fn = decltype(&arm_generate_correlator);
using arm_get_correlator_length_fn = decltype(&arm_get_correlator_length);
using arm_get_correlator_flags_fn = decltype(&arm_get_correlator_flags);
using arm_get_arrival_time_fn = decltype(&arm_get_arrival_time);
using arm_get_error_message_fn = decltype(&arm_get_error_message);
using arm_is_charset_supported_fn = decltype(&arm_is_charset_supported);

// The agent's entry points, null until the library is loaded.
extern arm_register_application_fn r_arm_register_application;
extern arm_destroy_application_fn r_arm_destroy_application;
extern arm_start_application_fn r_arm_start_application;
extern arm_register_transaction_fn r_arm_register_transaction;
extern arm_start_transaction_fn r_arm_start_transaction;
extern arm_stop_transaction_fn r_arm_stop_transaction;
extern arm_update_transaction_fn r_arm_update_transaction;
extern arm_discard_transaction_fn r_arm_discard_transaction;
extern arm_block_transaction_fn r_arm_block_transaction;
extern arm_unblock_transaction_fn r_arm_unblock_transaction;
extern arm_bind_thread_fn r_arm_bind_thread;
extern arm_unbind_thread_fn r_arm_unbind_thread;
extern arm_report_transaction_fn r_arm_report_transaction;
extern arm_generate_correlator_fn r_arm_generate_correlator;
extern arm_get_correlator_length_fn r_arm_get_correlator_length;
extern arm_get_correlator_flags_fn r_arm_get_correlator_flags;
extern arm_get_arrival_time_fn r_arm_get_arrival_time;
extern arm_get_error_message_fn r_arm_get_error_message;
extern arm_is_charset_supported_fn r_arm_is_charset_supported;

// Loading.  1 when the agent and all of its entry points are there.  Once
// loaded it stays loaded, and later calls change nothing.
int loadArmLibrary();
void armUpdateOSLibpath();

// The process record.
ArmInitArgs* armCreate();
int armSetGroupName(ArmInitArgs* arm, const char* groupName);
int armSetProcessIdText(ArmInitArgs* arm, const char* processIdText);
void _armInitialize(ArmInitArgs* arm);
void _armUnInitialize(ArmInitArgs* arm);
void armDestroy(ArmInitArgs* arm);

// The request record and its transaction.  info->armHandle is the process
// record, info->armRequest the request record.
ArmReqArgs* armReqCreate();
void armReqDestroy(ArmReqArgs* req);
void armStart(RequestInfo* info, const char* parentText);
// ARM status of an HTTP status: 3 unknown for 3, aborted from 500, failed
// from 400, good otherwise.
arm_tran_status_t armStatusFor(int httpStatus);
void armStop(arm_tran_start_handle_t transactionHandle, int status);
void armBlock(RequestInfo* info);
void armUnBlock(RequestInfo* info);
int startArmBlock(const OVReqMetrics* rm, RequestInfo* info);
int stopArmBlock(const OVReqMetrics* rm, RequestInfo* info);

int isArmEnabled();
int32_t armGetPID();

// Correlator text, upper-case hexadecimal.
void _stringifyCorrelator(const arm_correlator_t* correlator, char* text);
void _deStringifyCorrelator(arm_correlator_t* correlator, const char* text);
// The parent correlator of an incoming arm_correlator header into
// req->parentCorrelator; true when the agent takes it for one and the
// header carried every byte it declares.  The agent must be loaded.
bool armDecodeParent(ArmReqArgs* req, const char* parentText);
