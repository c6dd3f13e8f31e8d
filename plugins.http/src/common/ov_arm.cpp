// The ARM process record: the application and its transaction type, set
// up once per web-server process.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "ov_arm.h"
#include "ov_common.h"
#include "ov_config.h"
#include "ov_log.h"
#include "ov_reqmetrics.h"

namespace {

constexpr const char* APPLICATION_NAME = "Keldon Webserving Plugin";
constexpr const char* TRANSACTION_NAME = "WebRequest";
constexpr size_t HOST_NAME_LIMIT = 231;

const arm_property_t APPLICATION_IDENTITY[] = {{"PluginType", "Orvane"}};

// The names of the context values armStart passes, in that order.
const arm_char_t* TRANSACTION_CONTEXT_NAMES[] = {"HostInfo",    "Port",       "RemoteAddress", "Protocol",     "Scheme",
                                                 "QueryString", "RemoteUser", "ServerName",    "ServerVersion"};

std::string instanceName(const ArmInitArgs* arm) {
    // The buffer is zero-filled and gethostname is told of one byte less, so even a name that is
    // cut off stays terminated.
    char host[HOST_NAME_LIMIT + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    // Host "web1" and process text "4711" give "web1/PID=4711"; without a process text the part
    // after "=" is empty.
    return std::string(host) + "/PID=" + (arm->processIdText ? arm->processIdText : "");
}

// Logs the result of one set-up step; true when the step succeeded.
bool stepSucceeded(int step, arm_error_t rc) {
    // A negative result stops the set-up, a positive one is only logged as a warning and counts as
    // success. The two log different numbers: for step 5 an error shows 5 and a warning 6.
    if (rc < 0) {
        OV_LOG_ERROR("ov_arm: _armInitialize: %d: %d", step, rc);
        return false;
    }
    if (rc > 0) OV_LOG_WARN("ov_arm: _armInitialize: %d: %d", step + 1, rc);
    return true;
}

int replaceText(char*& field, const char* text) {
    // The copy is made before the old text is freed, so a failed copy leaves the field unchanged
    // and text may even be the field's present value. A null text clears the field and counts as
    // success.
    char* copy = text ? strdup(text) : nullptr;
    if (text && !copy) return 0;
    std::free(field);
    field = copy;
    return 1;
}

}  // namespace

ArmInitArgs* armCreate() {
    ArmInitArgs* arm = new (std::nothrow) ArmInitArgs;
    if (!arm) OV_LOG_WARN("ov_arm: armInitCreate: failed to create armInitArgs");
    return arm;
}

int armSetGroupName(ArmInitArgs* arm, const char* groupName) {
    return arm ? replaceText(arm->groupName, groupName) : 0;
}

int armSetProcessIdText(ArmInitArgs* arm, const char* processIdText) {
    return arm ? replaceText(arm->processIdText, processIdText) : 0;
}

// Each step needs what the one before gave, so the set-up stops at the
// first failure and the record stays uninitialised: armStart tries again.
void _armInitialize(ArmInitArgs* arm) {
    if (!arm) return;
    // Cleared first and set to 1 only after the last step, so each early return leaves the record
    // marked as not set up.
    arm->initialized = 0;
    // The ARM functions are reached through pointers; while this one is null the set-up ends
    // quietly, with no log line.
    if (!r_arm_register_application) return;
    std::string instance = instanceName(arm);
    OV_LOG_DEBUG("ov_arm: _armInitialize: 1: instance %s", instance.c_str());

    // The 1 is the number of entries in APPLICATION_IDENTITY and must change with it.
    arm_subbuffer_app_identity_t appIdentity{{ARM_SUBBUFFER_APP_IDENTITY}, 1, APPLICATION_IDENTITY, 0, nullptr};
    // The buffer points to this array, and the array to the header inside the identity structure;
    // all are locals, so they must stay in scope until the call returns.
    arm_subbuffer_t* appBuffers[] = {&appIdentity.header};
    arm_buffer4_t appBuffer{1, appBuffers};
    OV_LOG_DEBUG("ov_arm: _armInitialize: 2: registering the application");
    // Fills applicationId, which both later calls take as input.
    if (!stepSucceeded(5, r_arm_register_application(APPLICATION_NAME, nullptr, 0, &appBuffer, &arm->applicationId)))
        return;

    OV_LOG_DEBUG("ov_arm: _armInitialize: 3: starting the application");
    if (!stepSucceeded(15, r_arm_start_application(&arm->applicationId, arm->groupName, instance.c_str(), 0, nullptr,
                                                   &arm->applicationStartHandle)))
        return;

    // The 9 must equal the number of names in TRANSACTION_CONTEXT_NAMES; adding or removing a name
    // means changing it here as well.
    arm_subbuffer_tran_identity_t tranIdentity{{ARM_SUBBUFFER_TRAN_IDENTITY}, 0,      nullptr, 9,
                                               TRANSACTION_CONTEXT_NAMES,     nullptr};
    arm_subbuffer_t* tranBuffers[] = {&tranIdentity.header};
    arm_buffer4_t tranBuffer{1, tranBuffers};
    OV_LOG_DEBUG("ov_arm: _armInitialize: 4: registering the transaction");
    if (!stepSucceeded(25, r_arm_register_transaction(&arm->applicationId, TRANSACTION_NAME, nullptr, 0, &tranBuffer,
                                                      &arm->transactionId)))
        return;
    arm->initialized = 1;
}

// Keeps the record and its texts, so _armInitialize can be run on it again.
void _armUnInitialize(ArmInitArgs* arm) {
    if (!arm) return;
    if (r_arm_destroy_application) r_arm_destroy_application(&arm->applicationId, 0, nullptr);
    arm->initialized = 0;
}

// Frees memory only and makes no ARM call; ending the application is the part of _armUnInitialize,
// which has to come first because it needs the record.
void armDestroy(ArmInitArgs* arm) {
    if (!arm) return;
    std::free(arm->groupName);
    std::free(arm->processIdText);
    delete arm;
}

int isArmEnabled() {
    // Loaded once into a local, so the null test and the use see the same pointer; without a
    // configuration the answer is 0.
    Config* config = ovConfig.load();
    return config ? reqMetricsIsArmEnabled(configGetReqMetrics(config)) : 0;
}

int32_t armGetPID() { return getMyProcessID(); }
