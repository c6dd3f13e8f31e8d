// The ARM binding against the recording agent, loaded by name as a site
// installs it: the application set-up of a web-server process, one
// transaction per request with the parent from the incoming arm_correlator
// header, the blocked interval around the back end, and the status the
// transaction stops with.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib_mpool.h"
#include "log_capture.h"
#include "ov_arm.h"
#include "ov_reqmetrics.h"
#include "ov_request_info.h"
#include "readable_name.h"
#include "test_files.h"

namespace {

// The agent as an installed library: loaded once by its path, so that the
// binding's dlopen of "libarm4.so" finds it by its name.
class InstalledAgent : public ::testing::Environment {
public:
    // Runs before the first test. The handle is not kept or closed, so the agent stays loaded for
    // the whole run.
    void SetUp() override {
        std::string path = std::string(ORV_BINARY_DIR) + "/lib/libarm4.so";
        ASSERT_NE(dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
    }
};
// The variable exists for its initialiser, which registers the environment before main starts the
// tests. GoogleTest takes ownership of the object.
const auto* const installed = ::testing::AddGlobalTestEnvironment(new InstalledAgent);

// Points the agent at a record file of the test's own. Tests declare it before ArmProcess, so the
// variable is set before the application is registered and outlasts the tear-down of the process.
class Records {
public:
    Records() {
        path_ = dir_.path() + "/arm.jsonl";
        setenv("ARM4_RECORD_FILE", path_.c_str(), 1);
    }
    ~Records() { unsetenv("ARM4_RECORD_FILE"); }
    std::vector<std::string> events(const std::string& event) const {
        std::vector<std::string> out;
        std::ifstream in(path_);
        // The quotes around the event are part of the search: without them "block_transaction"
        // would also find the lines of "unblock_transaction".
        for (std::string line; std::getline(in, line);)
            if (line.find("\"event\":\"" + event + "\"") != std::string::npos) out.push_back(line);
        return out;
    }

private:
    TempDir dir_;
    std::string path_;
};

// Gives -1 when the field is missing or not a number, so a check for 0 or more also proves that
// the field is there.
long long numberField(const std::string& line, const std::string& name) {
    std::smatch match;
    if (!std::regex_search(line, match, std::regex("\"" + name + "\":(-?[0-9]+)"))) return -1;
    return std::stoll(match[1]);
}

// Tells three cases apart: a JSON null, a quoted text, and a field that is missing. Text is taken
// up to the next quote, with no unescaping.
std::string textField(const std::string& line, const std::string& name) {
    std::smatch match;
    if (std::regex_search(line, match, std::regex("\"" + name + "\":null"))) return "null";
    if (!std::regex_search(line, match, std::regex("\"" + name + "\":\"([^\"]*)\""))) return "<absent>";
    return match[1];
}

// A web-server process with its ARM record set up.
class ArmProcess {
public:
    // The group name and process text are set before the initialisation, because the start of the
    // application already reports them.
    ArmProcess() {
        EXPECT_EQ(loadArmLibrary(), 1);
        arm_ = armCreate();
        armSetGroupName(arm_, "ap13d/1.3.42");
        armSetProcessIdText(arm_, "0000004242");
        _armInitialize(arm_);
    }
    ~ArmProcess() {
        // Stops and destroys the application at the agent while the record still exists, and frees
        // the record after that.
        _armUnInitialize(arm_);
        armDestroy(arm_);
    }
    // Lent, not given away: requests keep this pointer, so they must be declared after the process
    // and go before it.
    ArmInitArgs* record() { return arm_; }

private:
    ArmInitArgs* arm_;
};

// One browser request with what the adapter fills before ARM starts.
class ArmRequest {
public:
    // Initialises the structure first, since that would wipe anything filled in earlier. Host name
    // and scheme are in upper case on purpose: the agent must receive them in lower case.
    explicit ArmRequest(ArmProcess& process, const char* uri = "/app/x") {
        requestInfoInit(&info_);
        info_.pool = mpoolCreate();
        info_.hostname = "WWW.Example.COM";
        info_.port = 8080;
        info_.uri = uri;
        info_.queryString = "a=1";
        info_.extRequestInfo.remoteAddr = "10.0.0.7";
        info_.extRequestInfo.protocol = "HTTP/1.1";
        info_.extRequestInfo.scheme = "HTTP";
        info_.extRequestInfo.serverName = "www.example.com";
        info_.armHandle = process.record();
        // Creating the record also notes the arrival time, as the first check of
        // StartsWithTheRequestsContext shows, so it stands for the moment the request comes in.
        info_.armRequest = armReqCreate();
    }
    ~ArmRequest() {
        // The ARM record goes before the pool of the request it belongs to.
        armReqDestroy(req());
        mpoolDestroy(info_.pool);
    }
    RequestInfo* info() { return &info_; }
    ArmReqArgs* req() { return static_cast<ArmReqArgs*>(info_.armRequest); }

private:
    RequestInfo info_{};
};

TEST(ArmLibrary, LoadsWithEveryEntryPoint) {
    LogCapture capture(LOG_DEBUG);
    ASSERT_EQ(loadArmLibrary(), 1);
    // Three of the entry points stand for the whole table, which the return value 1 vouches for.
    EXPECT_NE(r_arm_register_application, nullptr);
    EXPECT_NE(r_arm_get_correlator_flags, nullptr);
    EXPECT_NE(r_arm_is_charset_supported, nullptr);
    EXPECT_EQ(loadArmLibrary(), 1);  // loaded once, kept
}

TEST(ArmProcessSetUp, RegistersTheApplicationAndItsTransaction) {
    Records records;
    {
        // A scope of its own, so that the process is torn down and its destroy_application event
        // written before the records are read.
        ArmProcess process;
        EXPECT_EQ(process.record()->initialized, 1);
    }
    std::vector<std::string> apps = records.events("register_application");
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(textField(apps[0], "name"), "Keldon Webserving Plugin");
    EXPECT_NE(apps[0].find("\"identity\":{\"PluginType\":\"Orvane\"}"), std::string::npos);
    std::vector<std::string> starts = records.events("start_application");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(textField(starts[0], "group"), "ap13d/1.3.42");
    // The part before the slash depends on the machine, so it may be any text; the process text
    // must arrive with its leading zeros.
    EXPECT_TRUE(std::regex_match(textField(starts[0], "instance"), std::regex(".+/PID=0000004242")));
    std::vector<std::string> trans = records.events("register_transaction");
    ASSERT_EQ(trans.size(), 1u);
    EXPECT_EQ(textField(trans[0], "name"), "WebRequest");
    // The names are registered once, in this order. The values of each transaction are given by
    // position, so a change of order here must be made there as well.
    EXPECT_NE(trans[0].find("\"context_names\":[\"HostInfo\",\"Port\",\"RemoteAddress\",\"Protocol\",\"Scheme\","
                            "\"QueryString\",\"RemoteUser\",\"ServerName\",\"ServerVersion\"]"),
              std::string::npos);
    ASSERT_EQ(records.events("destroy_application").size(), 1u);
    EXPECT_EQ(numberField(records.events("destroy_application")[0], "rc"), 0);
}

TEST(ArmTransaction, StartsWithTheRequestsContext) {
    Records records;
    ArmProcess process;
    ArmRequest request(process);
    ASSERT_NE(request.req(), nullptr);
    // Already valid before armStart, so the time a request waits before its transaction starts is
    // not lost.
    EXPECT_EQ(request.req()->arrivalTimeValid, 1);
    armStart(request.info(), nullptr);
    ASSERT_EQ(request.req()->started, 1);
    // 48 hexadecimal digits are the 24 bytes of this agent's correlator.
    EXPECT_TRUE(std::regex_match(std::string(request.req()->correlatorText), std::regex("[0-9A-F]{48}")))
        << request.req()->correlatorText;
    std::vector<std::string> starts = records.events("start_transaction");
    ASSERT_EQ(starts.size(), 1u);
    // The host and scheme arrive in lower case and the port as text. The remote user and server
    // version were not filled in, and they arrive as empty text, keeping the other values in their
    // places.
    EXPECT_NE(starts[0].find("\"context\":{\"HostInfo\":\"www.example.com\",\"Port\":\"8080\",\"RemoteAddress\":"
                             "\"10.0.0.7\",\"Protocol\":\"HTTP/1.1\",\"Scheme\":\"http\",\"QueryString\":\"a=1\","
                             "\"RemoteUser\":\"\",\"ServerName\":\"www.example.com\",\"ServerVersion\":\"\"}"),
              std::string::npos)
        << starts[0];
    EXPECT_EQ(textField(starts[0], "uri"), "/app/x");
    // No header was passed, so the agent must see no parent at all, not an empty one.
    EXPECT_EQ(textField(starts[0], "parent"), "null");
    EXPECT_EQ(textField(starts[0], "correlator"), request.req()->correlatorText);
    EXPECT_EQ(numberField(starts[0], "bind_thread"), 1);
    armStop(request.req()->transactionHandle, 200);
}

TEST(ArmTransaction, TakesItsParentFromTheIncomingHeader) {
    Records records;
    ArmProcess process;
    ArmRequest front(process), back(process);
    armStart(front.info(), nullptr);
    // The text of the front transaction serves as the incoming header, as it would between two
    // servers.
    armStart(back.info(), front.req()->correlatorText);
    EXPECT_EQ(back.req()->parentValid, 1);
    std::vector<std::string> starts = records.events("start_transaction");
    ASSERT_EQ(starts.size(), 2u);
    // Events are in file order, so the second start is that of the back transaction. The agent
    // found the handle of its parent from the decoded correlator.
    EXPECT_EQ(textField(starts[1], "parent"), front.req()->correlatorText);
    EXPECT_EQ(numberField(starts[1], "parent_tran_handle"), front.req()->transactionHandle);
    // The inner transaction stops before its parent.
    armStop(back.req()->transactionHandle, 200);
    armStop(front.req()->transactionHandle, 200);
}

// The message is the one particular to the defect, except where the general one is all that is
// expected.
struct HeaderCase {
    const char* label;
    std::string header;
    const char* message;
};

void PrintTo(const HeaderCase& c, std::ostream* out) { *out << c.label; }

class MalformedParentHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(MalformedParentHeaders, StartTheTransactionWithoutParent) {
    Records records;
    ArmProcess process;
    ArmRequest request(process);
    // Made after the process, so it holds what armStart logs and not the messages of the set-up;
    // at the trace level no message is left out.
    LogCapture capture(LOG_TRACE);
    armStart(request.info(), GetParam().header.c_str());
    EXPECT_EQ(request.req()->started, 1);
    EXPECT_EQ(request.req()->parentValid, 0);
    EXPECT_TRUE(capture.contains(GetParam().message)) << GetParam().message;
    // Expected for every case, after the particular message if there is one: whatever is wrong
    // with the header, the transaction starts and has no parent.
    EXPECT_TRUE(capture.contains("ov_arm: armStart: 19: Invalid Parent Correlator: "));
    std::vector<std::string> starts = records.events("start_transaction");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(numberField(starts[0], "rc"), 0);
    EXPECT_EQ(textField(starts[0], "parent"), "null");
    armStop(request.req()->transactionHandle, 200);
}

// A real correlator of this agent, as a peer would send it.
const std::string GOOD_PARENT = "001801000000010000000000000001" + std::string(18, '0');

// Each header fails at a different check. 1026 digits are an even number, so the size and not the
// parity refuses them. "0018ZZ" keeps the full length, and the message names 4, the position of
// the first bad digit counted from 0. "0018" decodes without error but declares 24 bytes and
// carries 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedParentHeaders,
    ::testing::Values(HeaderCase{"odd length", "00180", "ov_arm: _deStringifyCorrelator: 10: 5: Odd length correlator"},
                      HeaderCase{"too long", std::string(1026, '0'),
                                 "ov_arm: _deStringifyCorrelator: 20: 1026: Incoming Correlator too large"},
                      HeaderCase{"not hexadecimal", "0018ZZ" + GOOD_PARENT.substr(6),
                                 "ov_arm: _deStringifyCorrelator: 30: 4: Incoming Correlator is not hexadecimal"},
                      HeaderCase{"empty", "", "ov_arm: armStart: 19: Invalid Parent Correlator: "},
                      HeaderCase{"declares more than it carries", "0018",
                                 "ov_arm: armStart: 19: Invalid Parent Correlator: 0018"}),
    ReadableName());

struct StatusCase {
    int http;
    int arm;
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << "http " << c.http; }

class StopStatus : public ::testing::TestWithParam<StatusCase> {};

// The status is given as the HTTP number and must reach the agent translated.
TEST_P(StopStatus, FollowsTheHttpStatus) {
    Records records;
    ArmProcess process;
    ArmRequest request(process);
    armStart(request.info(), nullptr);
    armStop(request.req()->transactionHandle, GetParam().http);
    std::vector<std::string> stops = records.events("stop_transaction");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(numberField(stops[0], "rc"), 0);
    EXPECT_EQ(numberField(stops[0], "status"), GetParam().arm);
}

// The cases sit on both sides of the borders: 302 still gives 0, 404 and 499 give 2, and from 500
// on it is 1. 3 is no HTTP status and comes through as it is.
INSTANTIATE_TEST_SUITE_P(Cases, StopStatus,
                         ::testing::Values(StatusCase{200, 0}, StatusCase{302, 0}, StatusCase{404, 2},
                                           StatusCase{499, 2}, StatusCase{500, 1}, StatusCase{503, 1},
                                           StatusCase{3, 3}),
                         ReadableName());

TEST(ArmBlock, BracketsTheWaitForTheBackEnd) {
    Records records;
    ArmProcess process;
    ArmRequest request(process);
    OVReqMetrics* rm = reqMetricsCreate();
    reqMetricsSetArmEnabled(rm, "true");
    ASSERT_EQ(reqMetricsIsArmEnabled(rm), 1);
    armStart(request.info(), nullptr);
    // Version 1 marks a measured request. The request just points at this local, so it must stay
    // in scope until the block has been stopped.
    OVReqMetricsCorrelator correlator{1, "n/a", 1, 0, 0, 1};
    request.info()->reqMetricsCorrelator = &correlator;
    EXPECT_EQ(startArmBlock(rm, request.info()), 1);
    EXPECT_EQ(stopArmBlock(rm, request.info()), 1);
    armStop(request.req()->transactionHandle, 200);
    ASSERT_EQ(records.events("block_transaction").size(), 1u);
    ASSERT_EQ(records.events("unblock_transaction").size(), 1u);
    EXPECT_EQ(numberField(records.events("unblock_transaction")[0], "rc"), 0);

    // Outside the filters no interval is recorded; with ARM off nothing is done.
    OVReqMetricsCorrelator filteredOut{RM_NOT_IN_FILTER_VERSION, "n/a", 0, 0, 0, 0};
    // A second transaction of the same process, so that a block event for it would add to the one
    // already recorded.
    ArmRequest other(process);
    armStart(other.info(), nullptr);
    other.info()->reqMetricsCorrelator = &filteredOut;
    // The result is 1 although nothing is recorded: being outside the filters is no failure. With
    // ARM off the result is 0.
    EXPECT_EQ(startArmBlock(rm, other.info()), 1);
    reqMetricsSetArmEnabled(rm, "false");
    EXPECT_EQ(startArmBlock(rm, other.info()), 0);
    armStop(other.req()->transactionHandle, 200);
    // Still the one event of the first request, after both further calls.
    EXPECT_EQ(records.events("block_transaction").size(), 1u);
    reqMetricsDestroy(rm);
}

TEST(CorrelatorText, RoundTripsTenBytes) {
    ASSERT_EQ(loadArmLibrary(), 1);
    arm_correlator_t correlator{};
    // The first two bytes are the length, 0x000a, that is 10 with themselves included. The others
    // cover letters, a zero digit in front and the highest byte.
    const unsigned char bytes[10] = {0x00, 0x0a, 0x01, 0xab, 0xcd, 0xef, 0x10, 0x20, 0x7f, 0xff};
    std::memcpy(correlator.opaque, bytes, sizeof bytes);
    char text[ARM_CORR_TEXT_SIZE] = {};
    _stringifyCorrelator(&correlator, text);
    // Two digits for each byte make 20, and the text ends there: the length in the correlator
    // decides, not the size of its buffer.
    EXPECT_STREQ(text, "000A01ABCDEF10207FFF");
    arm_correlator_t decoded{};
    _deStringifyCorrelator(&decoded, text);
    EXPECT_EQ(std::memcmp(decoded.opaque, bytes, sizeof bytes), 0);
    _deStringifyCorrelator(&decoded, "000a01abcdef10207fff");  // lower case is the same correlator
    EXPECT_EQ(std::memcmp(decoded.opaque, bytes, sizeof bytes), 0);
}

// Request threads of one process, each with its own request record.
TEST(ArmTransaction, ManyThreadsStopEachTransactionOnce) {
    Records records;
    ArmProcess process;
    constexpr int THREADS = 6;
    constexpr int PER_THREAD = 60;
    std::vector<std::thread> threads;
    // One set for each thread, made before the threads start, so they write without a lock and the
    // vector does not move under them.
    std::vector<std::set<long long>> handles(THREADS);
    for (int t = 0; t < THREADS; ++t) {
        // The thread number is taken by value, because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                ArmRequest request(process);
                armStart(request.info(), nullptr);
                // A transaction that did not start is skipped here without a check; the total
                // below then falls short of 360 and shows it.
                if (!request.req() || !request.req()->started) continue;
                handles[t].insert(request.req()->transactionHandle);
                armStop(request.req()->transactionHandle, 200);
            }
        });
    }
    // All threads must have ended before their sets and the record file are read.
    for (std::thread& thread : threads) thread.join();
    std::set<long long> all;
    for (const auto& set : handles) all.insert(set.begin(), set.end());
    // 6 threads with 60 requests each make 360. A handle given out twice would be merged in the
    // set and lower the number.
    EXPECT_EQ(all.size(), static_cast<size_t>(THREADS * PER_THREAD));
    std::map<long long, int> stopped;
    for (const std::string& line : records.events("stop_transaction")) {
        EXPECT_EQ(numberField(line, "rc"), 0);
        // Counts the stops for each handle, so a handle stopped twice shows as 2 even if the
        // number of different handles is right.
        ++stopped[numberField(line, "tran_handle")];
    }
    EXPECT_EQ(stopped.size(), all.size());
    for (const auto& [handle, count] : stopped) EXPECT_EQ(count, 1) << handle;
}

}  // namespace
