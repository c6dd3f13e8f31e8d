// The arm_correlator header a request arrives with, as the ARM binding reads
// it: the hexadecimal text into a correlator, the parent check against the
// agent's declared length, the text of what was decoded, and a transaction
// of the recording agent (platform/arm4, loaded as the plug-in loads it)
// started with that parent and stopped.  The header is text: the input is
// cut at its first NUL byte.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_target.h"
#include "lib_mpool.h"
#include "ov_arm.h"
#include "ov_request_info.h"

namespace {

// The web-server process's ARM record, or null when the agent is missing.
ArmInitArgs* process() {
    static ArmInitArgs* const arm = []() -> ArmInitArgs* {
        unsetenv("ARM4_RECORD_FILE");  // the agent answers without writing records
        if (!dlopen(ARM4_AGENT, RTLD_NOW | RTLD_GLOBAL) || loadArmLibrary() != 1) {
            std::fprintf(stderr, "fuzz_arm_correlator: cannot load the agent %s\n", ARM4_AGENT);
            std::abort();
        }
        ArmInitArgs* record = armCreate();
        if (!record) return nullptr;
        armSetGroupName(record, "ap13d/1.3.42");
        armSetProcessIdText(record, "0000004242");
        _armInitialize(record);
        return record;
    }();
    return arm;
}

void roundTrip(const std::string& header) {
    arm_correlator_t correlator{};
    _deStringifyCorrelator(&correlator, header.c_str());
    char text[ARM_CORR_TEXT_SIZE];
    _stringifyCorrelator(&correlator, text);
    if (ArmReqArgs* req = armReqCreate()) {
        if (armDecodeParent(req, header.c_str())) _stringifyCorrelator(&req->parentCorrelator, text);
        armReqDestroy(req);
    }
}

void transaction(ArmInitArgs* arm, const std::string& header) {
    RequestInfo info{};
    requestInfoInit(&info);
    info.pool = mpoolCreate();
    info.hostname = "www.example.com";
    info.port = 8080;
    info.uri = "/app/x";
    info.armHandle = arm;
    info.armRequest = armReqCreate();
    armStart(&info, header.c_str());
    if (auto* req = static_cast<ArmReqArgs*>(info.armRequest)) {
        if (req->started) armStop(req->transactionHandle, 200);
        armReqDestroy(req);
    }
    mpoolDestroy(info.pool);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::silenceLog();
    ArmInitArgs* arm = process();
    if (!arm) return 0;
    const std::string header = fuzzing::asText(data, size);
    roundTrip(header);
    transaction(arm, header);
    return 0;
}
