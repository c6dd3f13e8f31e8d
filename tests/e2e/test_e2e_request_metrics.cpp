// Request metrics and ARM through ap13d: the correlator sent to the back
// end, the trace record in the plug-in log, the filters, trace level NONE,
// and with the recording ARM agent loaded (libarm4.so beside the module) the
// transactions it was told about: started, blocked while the back end had
// the request, stopped once each with the status class of the answer, and
// the parent taken from the browser's arm_correlator header.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_farm.h"
#include "http_client_raw.h"
#include "readable_name.h"

using namespace ap13test;
using namespace e2etest;

namespace {

// One sim, /app/* routed; RequestMetrics as given, before the end of Config.
class E2eRequestMetrics : public ::testing::Test {
protected:
    void SetUp() override {
        records = farm.web.dir + "/arm-records.jsonl";
        setenv("ARM4_RECORD_FILE", records.c_str(), 1);
        // The agent is found by name; the module's own directory is on its
        // search path, but a sanitizer's dlopen hides whose search path it
        // is, so the library path says it too, as a site's would.
        setenv("LD_LIBRARY_PATH", (std::string(ORV_BINARY_DIR) + "/lib").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ARM4_RECORD_FILE");
        unsetenv("LD_LIBRARY_PATH");
    }

    bool start(const std::string& requestMetrics) {
        FarmSettings settings;
        settings.sims = {{"alpha", "c1"}};
        if (!farm.startSims(settings.sims)) return false;
        std::string xml = farm.pluginConfigXml(settings);
        xml.insert(xml.rfind("</Config>"), requestMetrics + "\n");
        farm.writePluginConfig(xml);
        return farm.web.start(farm.hostSettings(settings));
    }
    std::optional<HttpReply> get(const std::string& path, const std::string& headers = "") {
        return httpGet(farm.web.port, path, headers);
    }
    // The agent's records of one event, in file order.
    std::vector<std::string> events(const std::string& event) const {
        std::vector<std::string> lines;
        std::istringstream in(readFile(records));
        for (std::string line; std::getline(in, line);)
            if (line.find("\"event\":\"" + event + "\"") != std::string::npos) lines.push_back(line);
        return lines;
    }
    // The trace records of the plug-in log.
    std::vector<std::string> traceRecords() const {
        std::vector<std::string> lines;
        std::istringstream in(farm.pluginLogText());
        for (std::string line; std::getline(in, line);)
            if (line.find("PLUGIN:  parent:") != std::string::npos) lines.push_back(line);
        return lines;
    }

    E2eFarm farm;
    std::string records;
};

const char measuredApp[] =
    "<RequestMetrics rmEnabled=\"true\" traceLevel=\"HOPS\" loggingEnabled=\"true\" armEnabled=\"false\">"
    "<filters type=\"URI\" enable=\"true\"><filterValues value=\"/app/measured*\" enable=\"true\"/></filters>"
    "</RequestMetrics>";

TEST_F(E2eRequestMetrics, AMeasuredRequestCarriesItsCorrelatorAndLeavesATraceRecord) {
    ASSERT_TRUE(start(measuredApp)) << farm.startupErrors();
    auto measured = get("/app/measured?sim_cookie=0");
    ASSERT_TRUE(measured);
    ASSERT_EQ(measured->status(), 200);
    const std::string correlator = echoedHeader(measured->body, "rmcorrelator");
    EXPECT_TRUE(std::regex_match(correlator, std::regex(R"(ver=1,ip=[^,]+,time=\d+,pid=\d+,reqid=\d+,event=1)")))
        << measured->body;
    auto other = get("/app/other?sim_cookie=0");
    ASSERT_TRUE(other);
    EXPECT_EQ(echoedHeader(other->body, "rmcorrelator"), "filterOut") << other->body;

    ASSERT_TRUE(waitForFileLines(farm.pluginLog, "PLUGIN:  parent:", 1, 10000)) << farm.pluginLogText();
    const auto trace = traceRecords();
    ASSERT_EQ(trace.size(), 1u) << "the request outside the filter leaves none:\n" << farm.pluginLogText();
    const std::regex record(" parent:(\\S+) - current:(\\S+) type=HTTP detail=/app/measured elapsed=\\d+ "
                            "bytesIn=[1-9]\\d* bytesOut=[1-9]\\d*$");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(trace[0], m, record)) << trace[0];
    EXPECT_EQ(m[1], correlator);
    EXPECT_EQ(m[2], correlator);
}

TEST_F(E2eRequestMetrics, TraceLevelNoneWritesNoRecord) {
    ASSERT_TRUE(start("<RequestMetrics rmEnabled=\"true\" traceLevel=\"NONE\"/>")) << farm.startupErrors();
    auto reply = get("/app/quiet?sim_cookie=0");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 200);
    EXPECT_FALSE(echoedHeaderPresent(reply->body, "rmcorrelator")) << reply->body;
    EXPECT_TRUE(traceRecords().empty()) << farm.pluginLogText();
}

const char withArm[] =
    "<RequestMetrics rmEnabled=\"true\" traceLevel=\"HOPS\" armEnabled=\"true\"/>";

// A correlator of another agent, as hexadecimal text: length 8, then bytes.
const char foreignParent[] = "0008aabbccdd0102";

TEST_F(E2eRequestMetrics, TheArmAgentSeesEveryRequestStartedBlockedAndStoppedOnce) {
    ASSERT_TRUE(start(withArm)) << farm.startupErrors();
    const struct {
        const char* path;
        const char* statusName;
    } requests[] = {{"/app/ok?sim_cookie=0", "GOOD"},
                    {"/app/missing?sim_cookie=0&sim_status=404", "FAILED"},
                    {"/app/broken?sim_cookie=0&sim_status=500", "ABORTED"}};
    for (const auto& r : requests) {
        auto reply = get(r.path);
        ASSERT_TRUE(reply) << r.path;
    }
    auto child = get("/app/child?sim_cookie=0", std::string("arm_correlator: ") + foreignParent + "\r\n");
    ASSERT_TRUE(child);
    EXPECT_FALSE(echoedHeader(child->body, "arm_correlator").empty()) << "our correlator goes on: " << child->body;
    EXPECT_NE(echoedHeader(child->body, "arm_correlator"), foreignParent);

    ASSERT_TRUE(waitForFileLines(records, "\"event\":\"stop_transaction\"", 4, 10000)) << readFile(records);
    const auto started = events("start_transaction");
    const auto stopped = events("stop_transaction");
    EXPECT_EQ(started.size(), 4u) << readFile(records);
    EXPECT_EQ(stopped.size(), 4u) << readFile(records);
    EXPECT_GE(events("block_transaction").size(), 4u);
    EXPECT_GE(events("unblock_transaction").size(), 4u);
    for (size_t i = 0; i < std::size(requests) && i < stopped.size(); ++i)
        EXPECT_NE(stopped[i].find(std::string("\"status_name\":\"") + requests[i].statusName + "\""),
                  std::string::npos)
            << requests[i].path << "\n" << stopped[i];
    ASSERT_EQ(started.size(), 4u);
    // The agent writes correlators in upper-case hexadecimal.
    EXPECT_NE(started[3].find("\"parent\":\"0008AABBCCDD0102\""), std::string::npos) << started[3];
    EXPECT_NE(started[0].find("\"parent\":null"), std::string::npos) << started[0];
}

struct MalformedCase {
    const char* name;
    std::string header;
};
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class E2eMalformedArmCorrelator : public E2eRequestMetrics, public ::testing::WithParamInterface<MalformedCase> {};

// A correlator the browser made up is ignored: the request is measured
// without a parent and answered as always.
TEST_P(E2eMalformedArmCorrelator, StartsWithoutAParent) {
    ASSERT_TRUE(start(withArm)) << farm.startupErrors();
    auto reply = get("/app/odd?sim_cookie=0", "arm_correlator: " + GetParam().header + "\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 200);
    ASSERT_TRUE(waitForFileLines(records, "\"event\":\"stop_transaction\"", 1, 10000))
        << readFile(records) << farm.pluginLogText() << farm.startupErrors();
    const auto started = events("start_transaction");
    ASSERT_EQ(started.size(), 1u) << readFile(records);
    EXPECT_NE(started[0].find("\"parent\":null"), std::string::npos) << started[0];
}

INSTANTIATE_TEST_SUITE_P(Headers, E2eMalformedArmCorrelator,
                         ::testing::Values(MalformedCase{"OddLength", "0008aabbccdd010"},
                                           MalformedCase{"NotHexadecimal", "0008aabbccddzz02"},
                                           MalformedCase{"TooLong", "0fff" + std::string(2000, 'a')},
                                           MalformedCase{"Empty", ""},
                                           MalformedCase{"LongerThanItCarries", "0040aabb"}),
                         ReadableName());

TEST_F(E2eRequestMetrics, ConcurrentRequestsAreEachStoppedExactlyOnce) {
    ASSERT_TRUE(start(withArm)) << farm.startupErrors();
    constexpr int threads = 6, perThread = 15;
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int t = 0; t < threads; ++t)
        clients.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                auto reply = get("/app/load?sim_cookie=0");
                if (reply && reply->status() == 200) ++answered;
            }
        });
    for (auto& c : clients) c.join();
    EXPECT_EQ(answered.load(), threads * perThread);
    ASSERT_TRUE(waitForFileLines(records, "\"event\":\"stop_transaction\"", threads * perThread, 20000));
    std::map<std::string, int> stops;
    for (const auto& line : events("stop_transaction")) {
        std::smatch m;
        if (std::regex_search(line, m, std::regex("\"pid\":(\\d+).*\"tran_handle\":(\\d+)")))
            ++stops[m[1].str() + "/" + m[2].str()];
    }
    EXPECT_EQ(stops.size(), static_cast<size_t>(threads * perThread));
    for (const auto& [handle, count] : stops) EXPECT_EQ(count, 1) << handle;
    EXPECT_EQ(events("start_transaction").size(), static_cast<size_t>(threads * perThread));
}

}  // namespace
