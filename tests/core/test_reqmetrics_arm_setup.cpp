// A web-server process whose ARM agent fails part of the application
// set-up: the process record stays uninitialised, so that no transaction is
// started against a transaction type that was never registered, and every
// request tries the set-up again.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "lib_mpool.h"
#include "log_capture.h"
#include "ov_arm.h"
#include "ov_request_info.h"

namespace {

TEST(ArmSetUp, StaysUninitialisedWhenTheTransactionTypeIsRefused) {
    ASSERT_NE(dlopen(ARM4_REFUSING_AGENT, RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
    ASSERT_EQ(loadArmLibrary(), 1);
    LogCapture capture;
    ArmInitArgs* arm = armCreate();
    _armInitialize(arm);
    EXPECT_EQ(arm->initialized, 0);
    EXPECT_TRUE(capture.contains("ov_arm: _armInitialize: 25: -1"));

    RequestInfo info{};
    requestInfoInit(&info);
    info.uri = "/a";
    info.armHandle = arm;
    info.armRequest = armReqCreate();
    armStart(&info, nullptr);
    EXPECT_TRUE(capture.contains("ov_arm: armStart: Secondary Initialization Failed: 3"));
    ASSERT_NE(info.armRequest, nullptr);
    EXPECT_EQ(static_cast<ArmReqArgs*>(info.armRequest)->started, 0);
    armReqDestroy(static_cast<ArmReqArgs*>(info.armRequest));
    _armUnInitialize(arm);
    armDestroy(arm);
}

}  // namespace
