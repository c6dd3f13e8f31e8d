// Request metrics at run time: which requests the filters let through, the
// correlator each gets and its text, and the trace record a measured
// request leaves in the plug-in log.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "ov_log.h"
#include "ov_reqmetrics.h"
#include "ov_reqmetrics_process.h"
#include "ov_request_info.h"
#include "readable_name.h"
#include "reqmetrics_request.h"
#include "test_files.h"

namespace {

// Releases the record through its own destroy function; a test can also end it early with reset().
struct RmDeleter {
    void operator()(OVReqMetrics* rm) const { reqMetricsDestroy(rm); }
};
using RmPtr = std::unique_ptr<OVReqMetrics, RmDeleter>;

// A record that measures every request: metrics are on and there is no filter set. Tests that need
// filters add them to the result.
RmPtr measuring(const char* traceLevel = "HOPS") {
    RmPtr rm(reqMetricsCreate());
    reqMetricsSetRmEnabled(rm.get(), "true");
    reqMetricsSetTraceLevel(rm.get(), traceLevel);
    return rm;
}

using Values = std::vector<std::pair<std::string, bool>>;

// A set that is not present is not added to the record at all, while one that is present but not
// enabled is added and must then be ignored.
struct FilterSet {
    bool present = false;
    bool enabled = false;
    Values values;  // in file order
};

// The caller hands the result to reqMetricsAddFilterConfig and does not free it. The switch of the
// set is given as text, those of its values as flags.
OVReqMetricsFilterConfig* makeSet(const char* type, const FilterSet& wanted) {
    OVReqMetricsFilterConfig* set = reqMetricsFilterConfigCreate();
    reqMetricsSetFiltersType(set, type);
    reqMetricsSetFiltersEnable(set, wanted.enabled ? "true" : "false");
    for (const auto& [value, enabled] : wanted.values) reqMetricsAddFilterValue(set, value.c_str(), enabled);
    return set;
}

// The expected outcome covers both sets together, for one request with the given URI and client
// address.
struct FilterCase {
    const char* label;
    FilterSet uris;
    FilterSet addresses;
    const char* uri;
    const char* address;
    bool passes;
};

void PrintTo(const FilterCase& c, std::ostream* out) { *out << c.label; }

class RequestFilters : public ::testing::TestWithParam<FilterCase> {};

// A set is added when its case has it, so the same body covers no set, one set and both.
TEST_P(RequestFilters, DecideWhichRequestsAreMeasured) {
    const FilterCase& c = GetParam();
    RmPtr rm = measuring();
    if (c.uris.present) reqMetricsAddFilterConfig(rm.get(), makeSet("URI", c.uris));
    if (c.addresses.present) reqMetricsAddFilterConfig(rm.get(), makeSet("SOURCE_IP", c.addresses));
    MeasuredRequest request(c.uri, c.address);
    EXPECT_EQ(reqMetricsIsInFilters(rm.get(), request.info()), c.passes ? 1 : 0);
}

// An enabled prefix and a disabled exact value in one set. "/app/a" matches the first; "/x" equals
// the second, but a disabled value matches nothing, so the request fails the set.
const FilterSet APP_URIS{true, true, {{"/app*", true}, {"/x", false}}};
const FilterSet EXACT_ADDRESS{true, true, {{"10.1.2.3", true}}};
const FilterSet ADDRESS_PREFIX{true, true, {{"10.1.*", true}}};

// With two sets a request must match both. The disabled set is tried with "/other", which it would
// refuse if it counted, so passing shows that it is skipped. An empty address matches no prefix
// such as "10.1.*".
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestFilters,
    ::testing::Values(
        FilterCase{"no sets: every request", {}, {}, "/any", "1.2.3.4", true},
        FilterCase{"uri matching an enabled prefix", APP_URIS, {}, "/app/a", "1.2.3.4", true},
        FilterCase{"uri of a disabled value", APP_URIS, {}, "/x", "1.2.3.4", false},
        FilterCase{"uri case is distinguished", APP_URIS, {}, "/APP/a", "1.2.3.4", false},
        FilterCase{"disabled set does not count", {true, false, {{"/app*", true}}}, {}, "/other", "1.2.3.4", true},
        FilterCase{"exact address", {}, EXACT_ADDRESS, "/any", "10.1.2.3", true},
        FilterCase{"exact address is not a prefix", {}, EXACT_ADDRESS, "/any", "10.1.2.30", false},
        FilterCase{"address prefix", {}, ADDRESS_PREFIX, "/any", "10.1.9.9", true},
        FilterCase{"address outside the prefix", {}, ADDRESS_PREFIX, "/any", "10.2.0.1", false},
        FilterCase{"both sets both matched", APP_URIS, ADDRESS_PREFIX, "/app/a", "10.1.0.1", true},
        FilterCase{"both sets uri fails", APP_URIS, ADDRESS_PREFIX, "/x", "10.1.0.1", false},
        FilterCase{"both sets address fails", APP_URIS, ADDRESS_PREFIX, "/app/a", "10.9.0.1", false},
        FilterCase{"empty client address", {}, ADDRESS_PREFIX, "/app", "", false}),
    ReadableName());

// Not the same as a record without sets, which lets every request through: with no record at all
// the answer is 0.
TEST(RequestFilters, NullRecordFailsTheRequestWithAWarning) {
    MeasuredRequest request("/a", "1.2.3.4");
    EXPECT_EQ(reqMetricsIsInFilters(nullptr, request.info()), 0);
}

TEST(RequestFilters, ASetOfAnotherTypeIsNotUsed) {
    RmPtr rm = measuring();
    OVReqMetricsFilterConfig* set = makeSet("HOST", APP_URIS);
    // Adding succeeds although the type is neither of the two that are looked up; the set is then
    // found under neither name.
    EXPECT_EQ(reqMetricsAddFilterConfig(rm.get(), set), 1);
    EXPECT_EQ(reqMetricsGetFilters(rm.get(), "URI"), nullptr);
    EXPECT_EQ(reqMetricsGetFilters(rm.get(), "SOURCE_IP"), nullptr);
}

// The groups are read by number below: 1 address, 2 time, 3 process, 4 request id.
const std::regex CORRELATOR_TEXT("ver=1,ip=([^,]+),time=([0-9]+),pid=([0-9]+),reqid=([0-9]+),event=1");

TEST(Correlators, MeasuredRequestsGetConsecutiveIdsInTheirText) {
    RmPtr rm = measuring();
    MeasuredRequest first("/a", "1.2.3.4"), second("/b", "1.2.3.4");
    OVReqMetricsCorrelator* one = reqMetricsReqStart(rm.get(), first.info());
    OVReqMetricsCorrelator* two = reqMetricsReqStart(rm.get(), second.info());
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    std::string textOne = reqMetricsCorrelatorGetString(first.info()->pool, one);
    std::string textTwo = reqMetricsCorrelatorGetString(second.info()->pool, two);
    std::smatch a, b;
    ASSERT_TRUE(std::regex_match(textOne, a, CORRELATOR_TEXT)) << textOne;
    ASSERT_TRUE(std::regex_match(textTwo, b, CORRELATOR_TEXT)) << textTwo;
    // Holds because nothing starts another request between the two calls; the counter may stand at
    // any value before the first.
    EXPECT_EQ(std::stoull(b[4]), std::stoull(a[4]) + 1);
    EXPECT_EQ(a[3], std::to_string(getpid()));
    EXPECT_EQ(a[2], b[2]);  // one time for the whole process
    // A machine whose address does not resolve has "n/a" in the text, so the test runs there too.
    EXPECT_EQ(a[1], reqMetricsGetIP(rm.get()) ? reqMetricsGetIP(rm.get()) : "n/a");
    // The byte counts and the trace record hang on this detail, which only a measured request
    // gets.
    EXPECT_NE(first.info()->reqMetricsDetail, nullptr);
}

// A reload may destroy the configuration, and with it the record, while
// a request that took its correlator from it still runs.
TEST(Correlators, OutliveTheRecordTheyCameFrom) {
    RmPtr rm = measuring();
    // Without an address the text would read "n/a" and could not show that the address outlived
    // the record.
    if (!reqMetricsGetIP(rm.get())) GTEST_SKIP() << "this machine's address does not resolve";
    // A copy, because the pointer belongs to the record that is destroyed below.
    std::string ip = reqMetricsGetIP(rm.get());
    MeasuredRequest request("/a", "1.2.3.4");
    OVReqMetricsCorrelator* correlator = reqMetricsReqStart(rm.get(), request.info());
    ASSERT_NE(correlator, nullptr);
    rm.reset();
    std::string text = reqMetricsCorrelatorGetString(request.info()->pool, correlator);
    // The field name before and the comma after make this a match of the whole address, not of a
    // part.
    EXPECT_NE(text.find(",ip=" + ip + ","), std::string::npos) << text;
}

// Without the request's pool nothing would free the correlator.
TEST(Correlators, AreNotMadeWithoutTheRequestsPool) {
    RmPtr rm = measuring();
    MeasuredRequest request("/a", "1.2.3.4");
    MPool* pool = request.info()->pool;
    request.info()->pool = nullptr;
    EXPECT_EQ(reqMetricsReqStart(rm.get(), request.info()), nullptr);
    // The pool is put back so that the request ends with the one it began with.
    request.info()->pool = pool;
}

// The settings of one record, whether the request matches its filter, and the correlator that must
// come of it. A null text means that the correlator must give no text, which is not the same as
// empty text.
struct SpecialCase {
    const char* label;
    const char* rmEnabled;
    const char* traceLevel;
    const char* loggingEnabled;
    bool inFilters;
    int version;  // 0: no correlator at all
    const char* text;
};

void PrintTo(const SpecialCase& c, std::ostream* out) { *out << c.label; }

class UnmeasuredRequests : public ::testing::TestWithParam<SpecialCase> {};

TEST_P(UnmeasuredRequests, ShareASpecialCorrelator) {
    const SpecialCase& c = GetParam();
    RmPtr rm(reqMetricsCreate());
    reqMetricsSetRmEnabled(rm.get(), c.rmEnabled);
    reqMetricsSetTraceLevel(rm.get(), c.traceLevel);
    reqMetricsSetLogEnabled(rm.get(), c.loggingEnabled);
    // One prefix for all cases: "/in" matches it and "/out" does not.
    reqMetricsAddFilterConfig(rm.get(), makeSet("URI", {true, true, {{"/in*", true}}}));
    MeasuredRequest request(c.inFilters ? "/in" : "/out", "1.2.3.4");
    OVReqMetricsCorrelator* correlator = reqMetricsReqStart(rm.get(), request.info());
    if (c.version == 0) {
        EXPECT_EQ(correlator, nullptr);
        return;
    }
    ASSERT_NE(correlator, nullptr);
    EXPECT_EQ(correlator->version, c.version);
    const char* text = reqMetricsCorrelatorGetString(request.info()->pool, correlator);
    if (c.text) {
        EXPECT_STREQ(text, c.text);
    } else {
        EXPECT_EQ(text, nullptr);
    }
    // No detail, so there is nowhere to count bytes and nothing for a trace record.
    EXPECT_EQ(request.info()->reqMetricsDetail, nullptr);
}

// Metrics off wins over everything and gives no correlator. Otherwise a request outside the
// filters gets -1, one that is inside but not to be traced gets -2, whether by level NONE or by
// logging off, and one for which both hold gets -3. Only -1 has a text.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnmeasuredRequests,
    ::testing::Values(SpecialCase{"metrics off", "false", "HOPS", "true", true, 0, nullptr},
                      SpecialCase{"outside the filters", "true", "HOPS", "true", false, -1, "filterOut"},
                      SpecialCase{"trace level none", "true", "NONE", "true", true, -2, nullptr},
                      SpecialCase{"logging off", "true", "DEBUG", "false", true, -2, nullptr},
                      SpecialCase{"logging off and outside", "true", "HOPS", "false", false, -3, nullptr}),
    ReadableName());

// The plug-in log as a file of its own, as the Log element makes it.
class PluginLogFile {
public:
    // Keeps the current ovLog and puts a log on a new file in its place, so what the plug-in
    // writes during the test lands there.
    PluginLogFile() : previous_(ovLog) {
        path_ = dir_.path() + "/plugin.log";
        log_ = logCreate();
        logSetFilename(log_, path_.c_str());
        // The strictest use of the log: a trace record must get through although the level lets
        // only errors pass.
        logSetLevel(log_, LOG_ERROR);
        logOpen(log_);
        ovLog = log_;
    }
    ~PluginLogFile() {
        // The old log is put back before this one is closed, so ovLog does not point at a closed
        // log.
        ovLog = previous_;
        logClose(log_);
    }
    // Reads the file afresh on each call, so a test calls it after the request has stopped. A file
    // that cannot be opened gives no lines.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    // Declared first: it exists before the path is built from it, and it goes after the destructor
    // has closed the log.
    TempDir dir_;
    std::string path_;
    Log* log_ = nullptr;
    Log* previous_;
};

// What the core does for one request: start, text into the request, bytes
// counted, stop.
void measure(const OVReqMetrics* rm, MeasuredRequest& request) {
    OVReqMetricsCorrelator* correlator = reqMetricsReqStart(rm, request.info());
    request.info()->reqMetricsCorrelator = correlator;
    request.info()->extRequestInfo.rmCorrelator = reqMetricsCorrelatorGetString(request.info()->pool, correlator);
    // Fetched after the start, which makes the detail. It is null for an unmeasured request, and
    // the byte counters accept that.
    auto* detail = static_cast<OVReqMetricsDetail*>(request.info()->reqMetricsDetail);
    reqMetricsDetailAddBytesIn(detail, 120);
    reqMetricsDetailAddBytesOut(detail, 3000);
    // The second call adds to the first: 3000 + 42 gives the 3042 the trace record must show.
    reqMetricsDetailAddBytesOut(detail, 42);
    reqMetricsReqStop(rm, request.info());
}

TEST(TraceRecord, IsWrittenAtThePluginLevelWhateverTheLogLevel) {
    PluginLogFile log;
    RmPtr rm = measuring();
    MeasuredRequest request("/app/page", "1.2.3.4");
    measure(rm.get(), request);
    std::vector<std::string> lines = log.lines();
    // Fatal, because the line is read by index below.
    ASSERT_EQ(lines.size(), 1u);
    std::string text = request.info()->extRequestInfo.rmCorrelator;
    // No parent was given to the request, so its own correlator stands in both places.
    std::regex record(".* - PLUGIN:  parent:" + text + " - current:" + text +
                      " type=HTTP detail=/app/page elapsed=[0-9]+ bytesIn=120 bytesOut=3042");
    EXPECT_TRUE(std::regex_match(lines[0], record)) << lines[0];
}

TEST(TraceRecord, TraceLevelNoneWritesNone) {
    PluginLogFile log;
    RmPtr rm = measuring("NONE");
    MeasuredRequest request("/app/page", "1.2.3.4");
    measure(rm.get(), request);
    EXPECT_TRUE(log.lines().empty());
}

TEST(TraceRecord, RequestsOutsideTheFiltersWriteNone) {
    PluginLogFile log;
    RmPtr rm = measuring();
    reqMetricsAddFilterConfig(rm.get(), makeSet("URI", {true, true, {{"/app*", true}}}));
    MeasuredRequest request("/other", "1.2.3.4");
    measure(rm.get(), request);
    // The request still carries a text that says why it was not measured, even though the log
    // stays empty.
    EXPECT_STREQ(request.info()->extRequestInfo.rmCorrelator, "filterOut");
    EXPECT_TRUE(log.lines().empty());
}

TEST(TraceRecord, NullArgumentsAreRefused) {
    MeasuredRequest request("/a", "1.2.3.4");
    EXPECT_EQ(reqMetricsReqStop(nullptr, request.info()), 0);
    RmPtr rm = measuring();
    EXPECT_EQ(reqMetricsReqStop(rm.get(), nullptr), 0);
    EXPECT_EQ(reqMetricsReqStart(rm.get(), nullptr), nullptr);
    // measure() relies on this when a request has no detail.
    reqMetricsDetailAddBytesIn(nullptr, 5);  // accepted, does nothing
    reqMetricsDetailSetRc(nullptr, 3);
}

// Web-server children are forked after the configuration was loaded: each
// must name its own process in its correlators.
TEST(ProcessIdentity, AForkedChildReportsItsOwnProcess) {
    RmPtr rm = measuring();
    // Asked in the parent first on purpose: a number kept from this call would come back in the
    // child as the parent's and fail the last check.
    ASSERT_EQ(getMyProcessID(), getpid());
    int64_t parentTime = getMyProcessTime();
    EXPECT_EQ(parentTime, reqMetricsGetStartTime());
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        int32_t reported = getMyProcessID();
        ssize_t n = write(pipeFds[1], &reported, sizeof reported);
        // _exit and not exit: the child must not run the exit handlers and static destructors it
        // inherited from the test process.
        _exit(n == sizeof reported ? 0 : 1);
    }
    // With the parent's own write end closed, a child that dies without writing gives end of file
    // and a failed check here, not a read that waits for ever.
    close(pipeFds[1]);
    int32_t reported = 0;
    ASSERT_EQ(read(pipeFds[0], &reported, sizeof reported), static_cast<ssize_t>(sizeof reported));
    close(pipeFds[0]);
    int status = 0;
    // Reaps the child, so that it does not stay behind as a zombie.
    waitpid(child, &status, 0);
    EXPECT_EQ(reported, child);
}

}  // namespace
