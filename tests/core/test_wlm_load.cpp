// Loading a site's workload-management library while the configuration is
// read: a library that loads and initialises marks the configuration; one
// that cannot is reported and leaves requests to the configuration's routes.
// Also the log function the library writes through.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "backend_peer.h"
#include "core_config.h"
#include "log_capture.h"
#include "ov_common.h"
#include "ov_config.h"
#include "ov_log.h"
#include "ov_result.h"
#include "ov_wlm.h"
#include "readable_name.h"
#include "test_files.h"
#include "test_host.h"
#include "wlm_test_support.h"

namespace {

// Reads configurations that name a usable or an unusable library and checks, through
// configHasCustomWLM and the captured log, whether the library was taken. Anything the library
// needs, such as its rules file or a scripted result, must be in place before config_.init or the
// update, because the library is loaded and initialised during that call. When it cannot be used,
// the configuration still loads and a request is sent through to prove that the ordinary route
// serves it. The last group leaves configurations aside and passes messages straight to wlmLog
// with a temporary log file in place of the plug-in's own.
class WlmLoad : public ::testing::Test {
protected:
    // The sample library looks beside the configuration file unless told
    // otherwise.
    void SetUp() override { unsetenv("WLM_SAMPLE_RULES"); }

    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the library opens it.
    void writeRules(const std::string& text) { std::ofstream(config_.directory() + "/wlm-rules.txt") << text; }

    // A request that the configuration's own route sends to the peer.
    void expectRoutedByConfiguration(BackendPeer& peer) {
        BrowserRequest request;
        request.uri = "/routed";
        BrowserAnswer answer;
        EXPECT_EQ(TestHost::handle(request, answer), OV_OK);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "by the route");
        // Exactly one connection is expected, so the peer must not have been used before this
        // call.
        EXPECT_EQ(peer.accepted(), 1);
    }

    // Its folder exists from construction, which lets writeRules put a file there before init is
    // called.
    CoreConfig config_;
};

TEST_F(WlmLoad, SampleLibraryWithRulesBesideTheConfigurationMarksIt) {
    // No request is sent here, so the destination has to parse but need not listen.
    writeRules("/app 127.0.0.1:1\n");
    // The level matters: the HelloWorld line checked below is logged only when debugging.
    LogCapture capture(LOG_DEBUG);
    ASSERT_EQ(config_.init(wlmConfigXml(WLM_SAMPLE_LIBRARY, {{"s1", 1}})), OV_OK);
    EXPECT_EQ(configHasCustomWLM(ovConfig), 1);
    EXPECT_EQ(capture.count("ov_wlm: wlmInit: In wlmInit"), 1);
    EXPECT_EQ(capture.count("ov_wlm: loadWLMLibrary: In load wlm library"), 1);
    EXPECT_EQ(capture.count("ov_wlm: loadWLMLibrary: HelloWorld returns 1"), 1);
    // The text stops at "Failed", so it covers a failure to load as well as a failure to
    // initialise.
    EXPECT_EQ(capture.count("ov_wlm: wlmInit: Failed"), 0);
}

TEST_F(WlmLoad, LibraryReceivesTheConfigurationFile) {
    ScriptedWlm library(WLM_SCRIPTED_LIBRARY);
    ASSERT_EQ(config_.init(wlmConfigXml(WLM_SCRIPTED_LIBRARY, {{"s1", 1}})), OV_OK);
    EXPECT_EQ(configHasCustomWLM(ovConfig), 1);
    EXPECT_EQ(library.seen().configFile, config_.path());
}

TEST_F(WlmLoad, HelloWorldIsAskedOnlyWhenDebugging) {
    LogCapture capture(LOG_DETAIL);
    ASSERT_EQ(config_.init(wlmConfigXml(WLM_SCRIPTED_LIBRARY, {{"s1", 1}})), OV_OK);
    EXPECT_EQ(configHasCustomWLM(ovConfig), 1);
    // The text leaves out the returned number, so any answer from the function would be counted.
    EXPECT_EQ(capture.count("HelloWorld returns"), 0);
}

TEST_F(WlmLoad, ReloadLoadsTheLibraryAgain) {
    ScriptedWlm library(WLM_SCRIPTED_LIBRARY);
    ASSERT_EQ(config_.init(wlmConfigXml(WLM_SCRIPTED_LIBRARY, {{"s1", 1}})), OV_OK);
    // Set after the first load has succeeded, so the 9 can appear only if the reload initialises
    // the library again.
    library.initResult(9);
    LogCapture capture;
    // The text is the same as before, which leaves the library's new result as the one thing that
    // changes the outcome.
    config_.write(wlmConfigXml(WLM_SCRIPTED_LIBRARY, {{"s1", 1}}));
    ASSERT_EQ(orvaneUpdateConfig(), OV_OK);
    EXPECT_EQ(capture.count("wlm_scripted: oplInit: result 9"), 1);
    EXPECT_EQ(capture.count("ov_wlm: wlmInit: Failed to initialize the wlm library rc = 9"), 1);
    // The mark belongs to the configuration just read: the earlier success is not carried over to
    // it.
    EXPECT_EQ(configHasCustomWLM(ovConfig), 0);
}

// A library that the plug-in cannot use, the messages that say why, and
// what the rules file beside the configuration holds (null: none).
struct UnusableLibrary {
    const char* label;
    const char* library;
    const char* rules;
    std::vector<std::string> messages;  // each logged once; "@DIR" is the configuration's folder
};
void PrintTo(const UnusableLibrary& c, std::ostream* os) { *os << c.label; }

class WlmNotLoaded : public WlmLoad, public ::testing::WithParamInterface<UnusableLibrary> {};

TEST_P(WlmNotLoaded, IsReportedAndRequestsFollowTheRoutes) {
    const UnusableLibrary& c = GetParam();
    if (c.rules) writeRules(c.rules);
    BackendPeer peer(answerAll(200, "by the route"));
    LogCapture capture;
    // An unusable library does not make the configuration fail; init still succeeds, just without
    // the mark.
    ASSERT_EQ(config_.init(wlmConfigXml(c.library, {{"s1", peer.port()}})), OV_OK);
    EXPECT_EQ(configHasCustomWLM(ovConfig), 0);
    // Taken by value because the placeholder is replaced in it; the folder is known only at run
    // time, so the table of cases cannot hold it.
    for (std::string message : c.messages) {
        if (const size_t at = message.find("@DIR"); at != std::string::npos)
            message.replace(at, 4, config_.directory());
        EXPECT_EQ(capture.count(message), 1) << message;
    }
    expectRoutedByConfiguration(peer);
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, WlmNotLoaded,
    ::testing::Values(
        UnusableLibrary{"library without oplHelloWorld",
                        WLM_SCRIPTED_NO_HELLO_LIBRARY,
                        nullptr,
                        {"ov_wlm: loadWLMLibrary: Failed to resolve the wlm library functions",
                         "ov_wlm: wlmInit: Failed to load the wlm library"}},
        UnusableLibrary{"path that does not exist",
                        "/nonexistent/wlm/libnothing.so",
                        nullptr,
                        {"ov_wlm: loadWLMLibrary: Failed to load wlm library /nonexistent/wlm/libnothing.so",
                         "ov_wlm: wlmInit: Failed to load the wlm library"}},
        UnusableLibrary{"rules file with a bad line",
                        WLM_SAMPLE_LIBRARY,
                        "/ok 127.0.0.1:8080\n# the next one is wrong\n/bad 127.0.0.1:99999\n",
                        {"wlm_sample: oplInit: @DIR/wlm-rules.txt:3: '127.0.0.1:99999' is not HOST:PORT[/https]",
                         "ov_wlm: wlmInit: Failed to initialize the wlm library rc = 1"}},
        UnusableLibrary{"no rules file",
                        WLM_SAMPLE_LIBRARY,
                        nullptr,
                        {"wlm_sample: oplInit: cannot open the rules file @DIR/wlm-rules.txt",
                         "ov_wlm: wlmInit: Failed to initialize the wlm library rc = 1"}}),
    ReadableName());

// What the plug-in's log holds after the library wrote one message through
// the function it was given.
struct LibraryMessage {
    const char* label;
    uint32_t pluginLevel;
    // The library's own scale, separate from the plug-in's level above it.
    int libraryLevel;
    bool written;
};
void PrintTo(const LibraryMessage& c, std::ostream* os) { *os << c.label; }

class WlmLog : public ::testing::TestWithParam<LibraryMessage> {};

// Whatever level the library passes, a line that gets written carries the TRACE label.
TEST_P(WlmLog, WritesAsTrace) {
    const LibraryMessage& c = GetParam();
    TempDir dir;
    Log* log = logCreate();
    ASSERT_NE(log, nullptr);
    logSetFilename(log, (dir.path() + "/plugin.log").c_str());
    logSetLevel(log, c.pluginLevel);
    ASSERT_EQ(logOpen(log), 1);
    // wlmLog writes through the global log, so the test's log takes its place for the one call and
    // the former pointer is kept.
    Log* previous = ovLog.exchange(log);
    wlmLog(c.libraryLevel, "library says %d", 42);
    // The former log goes back before this one is closed, so the global does not point to a closed
    // log.
    ovLog = previous;
    logClose(log);
    const std::string written = readFile(dir.path() + "/plugin.log");
    // The other cases demand an empty text, so opening and closing the log must not add a line
    // either.
    if (c.written)
        EXPECT_NE(written.find(" - TRACE: library says 42\n"), std::string::npos) << written;
    else
        EXPECT_EQ(written, "");
}

// Library level 1 is the verbose one and needs LOG_TRACE; LOG_DEBUG is not enough. Levels 0, 2 and
// 6 are written even when the plug-in is set to log errors or plug-in lines.
INSTANTIATE_TEST_SUITE_P(Levels, WlmLog,
                         ::testing::Values(LibraryMessage{"verbose line while tracing", LOG_TRACE, 1, true},
                                           LibraryMessage{"verbose line while debugging", LOG_DEBUG, 1, false},
                                           LibraryMessage{"verbose line at error level", LOG_ERROR, 1, false},
                                           LibraryMessage{"level 0 line at error level", LOG_ERROR, 0, true},
                                           LibraryMessage{"level 2 line at error level", LOG_ERROR, 2, true},
                                           LibraryMessage{"level 6 line at plugin level", LOG_PLUGIN, 6, true}),
                         ReadableName());

}  // namespace
