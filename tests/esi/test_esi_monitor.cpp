// The invalidation monitors against servlet connections the test drives:
// every message type and its reply, the monitors per server group, the end
// of a monitor (servlet gone, invalid message) and the emptying of the
// caches with the group's last one, a new monitor at the next page, and
// the endings by reload and shutdown.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "esiCache.h"
#include "esiEngine.h"
#include "esiMonitor.h"
#include "esiResponse.h"
#include "esi_fake_backend.h"
#include "readable_name.h"

namespace {

// Plays the servlet's side of the monitor connection: messages are built as bytes, sent over a
// fake connection, and judged by the replies and by what is left in the caches. Integers travel as
// four bytes, highest first, so 5 becomes 00 00 00 05. A page request has to come first, since it
// is what makes the engine open the connection and start a monitor. The monitor works in its own
// thread, so a test must wait for a reply or for the running count to drop before it looks at the
// caches.
std::string integer(int32_t value) {
    const auto bits = static_cast<uint32_t>(value);
    return {static_cast<char>(bits >> 24), static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
            static_cast<char>(bits)};
}
// A string is sent as a two-byte length, high byte first, and then its bytes: "stock" becomes 00
// 05 and five characters. The length is cut to 16 bits, so values must stay below 65536 bytes.
std::string text(const std::string& value) {
    const auto length = static_cast<uint16_t>(value.size());
    return std::string{static_cast<char>(length >> 8), static_cast<char>(length)} + value;
}
std::string integers(std::initializer_list<int32_t> values) {
    std::string out;
    for (int32_t v : values) out += integer(v);
    return out;
}

// The condition is tried before the first sleep and then about every 5 ms, so it may run many
// times and must tolerate that. After 30 seconds the result is false and the caller's assertion
// fails, rather than the test hanging.
bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int cachedFragments() { return esiCacheGetCount(esiResponseGetCache()); }

class Monitor : public ::testing::Test {
protected:
    void SetUp() override {
        FakeEsiCore::clearLog();
        ASSERT_EQ(backend.init(10, 1024 * 1024, true), 0);
        // The page itself is not cacheable but its fragment is, so one page request leaves exactly
        // one cached fragment, which depends on the id "stock".
        backend.serveEsi("/page", "[<esi:include src=\"/frag\"/>]");
        backend.serveEsi("/frag", "f", true, "depid=\"stock\"");
    }
    // Runs while the backend member still exists, so the monitors are stopped before the fake
    // connections go away.
    void TearDown() override { EXPECT_TRUE(esiMonitorShutdown()); }

    void page() {
        FakeBackendRequest browser = FakeBackend::browserRequest("/page");
        ASSERT_EQ(esiHandleRequest(&browser), 0);
        ASSERT_EQ(browser.writtenBody, "[f]");
    }
    // The servlet's message, and (after a get-PID that marks its end) the
    // monitor's replies to both.
    std::string exchange(const std::string& message) {
        auto servlet = backend.servlets().at(0);
        // Some messages have no reply. The get-PID sent behind the message always has one, so its
        // arrival proves that the message before it has been handled.
        servlet->send(message + integer(1));
        std::string answered;
        EXPECT_TRUE(waitFor([&] {
            const std::vector<std::string> replies = servlet->replies();
            // The condition may run several times before the process id arrives, so the text is
            // rebuilt from the first unseen reply on each try.
            answered.clear();
            for (size_t i = seen_; i < replies.size(); ++i) answered += replies[i];
            // Without the size check, the process id that ended the previous exchange would still
            // be the last reply and would end this one at once.
            if (replies.size() <= seen_ || replies.back() != pid()) return false;
            seen_ = replies.size();
            return true;
        }));
        return answered;
    }
    std::string pid() { return integer(static_cast<int32_t>(getpid())); }

    FakeBackend backend;
    size_t seen_ = 0;
};

TEST_F(Monitor, PageRequestStartsOneMonitorThatAsksTheServlet) {
    page();
    ASSERT_EQ(backend.servlets().size(), 1u);
    EXPECT_EQ(esiMonitorGetCount(), 1);
    FakeExchange servletRequest;
    for (const FakeExchange& e : backend.exchanges())
        if (e.url == ESI_INVALIDATOR_PATH) servletRequest = e;
    EXPECT_STREQ(FakeCoreRequest::find(servletRequest.headers, "Transfer-Encoding"), "chunked");
}

TEST_F(Monitor, GetPidIsAnsweredWithTheProcessIdInOneChunk) {
    page();
    auto servlet = backend.servlets().at(0);
    servlet->send(integer(1));
    const std::vector<std::string> replies = servlet->waitForReplies(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], pid());
}

TEST_F(Monitor, GatherReportsTheWantedCountersInOrder) {
    page();
    page();  // the fragment's rules are known now: a fragment cache hit
    // The counters are asked for by bit and answered by bit number: 0x80 is bit 7 and 0x200 is bit
    // 9. The reply is therefore 7 with the value 1, for the hit made by the second page, then 9
    // with the value 0, and 6 as the end.
    EXPECT_EQ(exchange(integers({2, 0x80 | 0x200})), integers({2, 7, 1, 9, 0, 6}) + pid());
}

TEST_F(Monitor, GatherOfCacheEntriesListsEveryCachedId) {
    page();
    // 0x1000 is bit 12, which introduces the list of ids. The list has a closing 6 of its own
    // before the 6 that ends the reply; with an empty cache the 12 and the list's 6 are both left
    // out.
    EXPECT_EQ(exchange(integers({2, 0x1000})),
              integer(2) + integer(12) + text("GET_http_/frag") + integer(6) + integer(6) + pid());
    esiResponseCacheInvalidate();
    EXPECT_EQ(exchange(integers({2, 0x1000})), integers({2, 6}) + pid());
}

TEST_F(Monitor, ResetCountersIsNotAnswered) {
    page();
    page();
    // The process id alone comes back, so the reset produced no reply. The second page had made
    // one hit, which is what the reset must clear.
    EXPECT_EQ(exchange(integer(3)), pid());
    EXPECT_EQ(esiResponseCacheGetNumHits(), 0u);
}

TEST_F(Monitor, InvalidateIdDropsTheFragmentsThatDependOnIt) {
    page();
    ASSERT_EQ(cachedFragments(), 1);
    // An id on which no fragment depends must leave the cache as it was.
    EXPECT_EQ(exchange(integer(5) + text("other")), pid());
    EXPECT_EQ(cachedFragments(), 1);
    EXPECT_EQ(exchange(integer(5) + text("stock")), pid());
    EXPECT_EQ(cachedFragments(), 0);
    page();
    EXPECT_EQ(backend.exchangesFor("/frag"), 2);
}

TEST_F(Monitor, InvalidateCacheEmptiesBothCaches) {
    page();
    EXPECT_EQ(exchange(integer(4)), pid());
    EXPECT_EQ(cachedFragments(), 0);
    EXPECT_FALSE(esiRulesKnownForPath("/frag"));
}

TEST_F(Monitor, MessageSplitOverPiecesIsReadWhole) {
    page();
    auto servlet = backend.servlets().at(0);
    const std::string message = integer(5) + text("stock") + integer(1);
    // One byte per send gives 15 pieces: four for the type, two for the length, five for the text
    // and four for the get-PID. The integers and the length are thus split as well as the string.
    for (char c : message) servlet->send(std::string(1, c));
    EXPECT_EQ(servlet->waitForReplies(1).at(0), pid());
    EXPECT_EQ(cachedFragments(), 0);
}

struct EndingCase {
    const char* label;
    std::function<void(FakeServletConnection&)> end;
};
void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.label; }

class MonitorEnding : public Monitor, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(MonitorEnding, LastMonitorOfTheGroupEmptiesTheCachesAndTheNextPageStartsAnother) {
    page();
    ASSERT_EQ(cachedFragments(), 1);
    GetParam().end(*backend.servlets().at(0));
    // The monitor's thread ends some time after the connection does. Waiting for the running count
    // to reach zero makes the checks of the caches below free of a race.
    ASSERT_TRUE(waitFor([] { return esiMonitorGetRunningCount() == 0; }));
    EXPECT_EQ(esiMonitorGetCount(), 0);
    EXPECT_EQ(cachedFragments(), 0);
    EXPECT_FALSE(esiRulesKnownForPath("/frag"));
    EXPECT_TRUE(FakeEsiCore::logged("ESI: esiMonitorRun: Invalidating cache for group_server1."));
    page();
    EXPECT_EQ(backend.servlets().size(), 2u);
    EXPECT_EQ(esiMonitorGetCount(), 1);
}

// Type 7 is not a known message. For the last case the first two bytes of -1, FF FF, stand where
// the string length belongs, which reads as -1 in a signed 16-bit integer.
INSTANTIATE_TEST_SUITE_P(
    Endings, MonitorEnding,
    ::testing::Values(EndingCase{"servlet closes the connection", [](FakeServletConnection& s) { s.close(); }},
                      EndingCase{"invalid message type", [](FakeServletConnection& s) { s.send(integer(7)); }},
                      EndingCase{"negative string length",
                                 [](FakeServletConnection& s) { s.send(integer(5) + integer(-1).substr(0, 2)); }}),
    ReadableName());

TEST_F(Monitor, OneMonitorPerServerThatIsUp) {
    backend.serversUp = 3;
    // Each connection gets its own server name, so the three count as different servers and each
    // keeps its monitor.
    backend.servletServers = {"s1", "s2", "s3"};
    page();
    EXPECT_EQ(esiMonitorGetCount(), 3);
    page();
    EXPECT_EQ(backend.servlets().size(), 3u) << "no attempt while every server has its monitor";
}

TEST_F(Monitor, SecondConnectionToAMonitoredServerIsClosed) {
    // The server names are left at their default here, so further connections reach the server
    // that already has a monitor. The first one stays open and the later ones are closed.
    backend.serversUp = 2;
    page();
    EXPECT_EQ(esiMonitorGetCount(), 1);
    const auto servlets = backend.servlets();
    ASSERT_GE(servlets.size(), 2u);
    EXPECT_FALSE(servlets[0]->closed());
    for (size_t i = 1; i < servlets.size(); ++i) EXPECT_TRUE(servlets[i]->closed());
}

TEST_F(Monitor, RefusingServletLeavesThePageAloneAndIsAskedAgain) {
    backend.servletStatus = 500;
    // The page must still be assembled although no monitor could be started; page() checks the
    // body itself.
    page();
    EXPECT_EQ(esiMonitorGetCount(), 0);
    EXPECT_TRUE(FakeEsiCore::logged("ESI: esiResponseCreate: unable to start the invalidation monitor."));
    backend.servletStatus = 200;
    page();
    EXPECT_EQ(esiMonitorGetCount(), 1);
}

TEST_F(Monitor, ReloadWithTheOptionOffEndsTheMonitors) {
    backend.serversUp = 2;
    backend.servletServers = {"s1", "s2"};
    page();
    ASSERT_EQ(esiMonitorGetCount(), 2);
    // A second init with the option off stands for the reload. The two connections made earlier
    // stay in the list, so a count of 2 after the next page means that no new one was opened.
    ASSERT_EQ(backend.init(10, 1024 * 1024, false), 0);
    EXPECT_TRUE(waitFor([] { return esiMonitorGetRunningCount() == 0; }));
    page();
    EXPECT_EQ(backend.servlets().size(), 2u) << "no monitor while the option is off";
}

TEST_F(Monitor, CleanAndShutdownLeaveNoThread) {
    page();
    esiClean();
    EXPECT_EQ(esiMonitorGetCount(), 0);
    // A shutdown after the clean must succeed with nothing left to stop, and TearDown then calls
    // it once more.
    EXPECT_TRUE(esiMonitorShutdown());
    EXPECT_EQ(esiMonitorGetRunningCount(), 0);
}

}  // namespace
