// Requests of a configuration whose workload-management library chooses
// the destinations: what the library is told about the request, what its
// results do to the request, and how its destinations are tried in order.
//
// The core hands these requests to wlmExecute and to the destination loop
// from orvaneHandleRequest and orvaneWriteRequestReadResponse; here a
// request handler makes the same two calls, so that browser requests go
// through the test host exactly as they will through the core.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend_peer.h"
#include "core_config.h"
#include "log_capture.h"
#include "ov_common.h"
#include "ov_common_wlm_execute.h"
#include "ov_config.h"
#include "ov_result.h"
#include "ov_wlm.h"
#include "ov_wlm_library.h"
#include "readable_name.h"
#include "test_host.h"
#include "wlm_test_support.h"

namespace {

// Sends browser requests through TestHost under a configuration that names the scripted library,
// so each outcome depends on the destinations and the result the test gave that library
// beforehand. A test fills the destination slots, sets result and count, sends its request, and
// then compares the browser's answer with what the back-end peers and the log recorded. The
// configuration's own server is a live peer too, so a request that left the library's path would
// show as a connection there. The parameterised classes reuse this setup for the library's result
// codes and for its destination counts.
class WlmExecute : public ::testing::Test {
protected:
    void SetUp() override {
        // The route's server really listens, so a request that wrongly followed the route would be
        // answered and counted in routePeer_ instead of passing for a connection failure.
        ASSERT_EQ(config_.init(wlmConfigXml(WLM_SCRIPTED_LIBRARY, {{"s1", routePeer_.port()}})), OV_OK);
        ASSERT_EQ(configHasCustomWLM(ovConfig), 1);
    }

    // The library answers with these ports on 127.0.0.1, in order.
    void destinations(std::initializer_list<int> ports) {
        // index is both the next slot and, after the loop, the count: two ports fill slots 0 and
        // 1, and answer receives 2.
        int index = 0;
        for (int port : ports) library_.destination(index++, "127.0.0.1", port);
        library_.answer(OPL_RESULT_OK, index);
    }

    // The returned code and answer.status are separate: a relayed 503 still returns OV_OK, because
    // the exchange itself worked.
    int get(BrowserAnswer& answer, const std::string& uri = "/app/page") {
        BrowserRequest request;
        request.uri = uri;
        return TestHost::handle(request, answer);
    }

    ScriptedWlm library_{WLM_SCRIPTED_LIBRARY};
    // The configuration's own route, which a library's request never takes.
    BackendPeer routePeer_{answerAll(200, "by the route")};
    // Members are destroyed in reverse order, so the configuration goes before the peer and the
    // scripted library that it refers to.
    CoreConfig config_;
};

TEST_F(WlmExecute, LibraryIsToldAboutTheRequest) {
    BackendPeer peer(answerAll(200, "ok"));
    destinations({peer.port()});
    BrowserRequest request;
    request.uri = "/app/page";
    request.hostname = "shop.example.com";
    request.port = 8443;
    request.scheme = "HTTPS";
    request.remoteAddr = "192.0.2.7";
    request.headers = {{"Accept", "text/html"}};
    // The count is compared as a difference, so the check holds whatever calls the library had
    // counted before this request.
    const int32_t callsBefore = library_.seen().calls;
    BrowserAnswer answer;
    ASSERT_EQ(TestHost::handle(request, answer), OV_OK);
    const WlmScriptSeen seen = library_.seen();
    EXPECT_EQ(seen.calls, callsBefore + 1);
    EXPECT_STREQ(seen.uri, "/app/page");
    EXPECT_STREQ(seen.host, "shop.example.com");
    EXPECT_EQ(seen.port, 8443);
    EXPECT_STREQ(seen.clientAddress, "192.0.2.7");
    // The scheme is given as the text "HTTPS" and reaches the library as a number.
    EXPECT_EQ(seen.scheme, OPL_PROTOCOL_HTTPS);
    const std::string headers = seen.headers;
    EXPECT_NE(headers.find("Accept: text/html\n"), std::string::npos) << headers;
    // The browser sent no such header: the core adds the client's address to the list, which
    // together with Accept makes the minimum of two checked below.
    EXPECT_NE(headers.find("$OVRA: 192.0.2.7\n"), std::string::npos) << headers;
    EXPECT_GE(seen.headerCount, 2);
}

// get sets just the URI, so this case rests on BrowserRequest starting out with plain HTTP as its
// scheme.
TEST_F(WlmExecute, PlainHttpIsScheme1) {
    BackendPeer peer(answerAll(200, "ok"));
    destinations({peer.port()});
    BrowserAnswer answer;
    ASSERT_EQ(get(answer), OV_OK);
    EXPECT_EQ(library_.seen().scheme, OPL_SCHEME_HTTP);
}

// A result of the library's and what becomes of the request.
struct LibraryResult {
    const char* label;
    // What the library returns to the plug-in; expected is what the host then gets for the
    // request.
    int32_t libraryResult;
    int expected;
    // Each text must be logged exactly once during the request.
    std::vector<std::string> messages;
};
void PrintTo(const LibraryResult& c, std::ostream* os) { *os << c.label; }

class WlmResult : public WlmExecute, public ::testing::WithParamInterface<LibraryResult> {};

// A working destination is offered in every case, even with a decline or an error, so the result
// code alone decides whether the request is sent to it.
TEST_P(WlmResult, DecidesTheRequest) {
    const LibraryResult& c = GetParam();
    BackendPeer peer(answerAll(200, "from the library's choice"));
    library_.destination(0, "127.0.0.1", peer.port());
    library_.answer(c.libraryResult, 1);
    LogCapture capture;
    BrowserAnswer answer;
    EXPECT_EQ(get(answer), c.expected);
    for (const std::string& message : c.messages) EXPECT_EQ(capture.count(message), 1) << message;
    // This holds for the decline too: a request the library turns down does not fall back to the
    // configuration's route.
    EXPECT_EQ(routePeer_.accepted(), 0);
    if (c.expected == OV_OK) {
        EXPECT_EQ(answer.body, "from the library's choice");
    } else {
        // After a decline or an error no destination has been contacted and no header written, so
        // the browser's answer has not been started.
        EXPECT_EQ(peer.accepted(), 0);
        EXPECT_EQ(answer.headerWrites, 0);
    }
    // The request's pool has to be released on the failing paths as well as after a success.
    EXPECT_TRUE(answer.poolReleased);
}

// The value 3 is neither success nor decline, and such a result ends as OV_OS_ERROR, while a
// decline keeps its own code, OV_DECLINED.
INSTANTIATE_TEST_SUITE_P(Results, WlmResult,
                         ::testing::Values(LibraryResult{"success",
                                                         OPL_RESULT_OK,
                                                         OV_OK,
                                                         {"ov_wlm: wlmGetServerList: Getting the server list",
                                                          "ov_wlm: wlmGetServerList: Got the server list"}},
                                           LibraryResult{"decline",
                                                         OPL_RESULT_DECLINE,
                                                         OV_DECLINED,
                                                         {"ov_wlm: wlmGetServerList: Declining the request",
                                                          "ov_common: wlmExecute: Failed to get the server list"}},
                                           LibraryResult{
                                               "error",
                                               3,
                                               OV_OS_ERROR,
                                               {"ov_wlm: wlmGetServerList: Error obtaining servers from WLM library",
                                                "ov_common: wlmExecute: Failed to get the server list"}}),
                         ReadableName());

// The third peer would answer as well; that it sees no connection shows that the loop stops at the
// first destination that serves the request.
TEST_F(WlmExecute, RefusingFirstDestinationGivesWayToTheSecond) {
    RefusingPort refusing;
    BackendPeer second(answerAll(200, "second"));
    BackendPeer third(answerAll(200, "third"));
    destinations({refusing.port(), second.port(), third.port()});
    BrowserAnswer answer;
    ASSERT_EQ(get(answer), OV_OK);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "second");
    EXPECT_EQ(third.accepted(), 0);
    EXPECT_EQ(routePeer_.accepted(), 0);
}

TEST_F(WlmExecute, DestinationThatDropsTheRequestGivesWayToTheNext) {
    // The peer reads the whole request and returns without writing a byte, so this failure comes
    // after sending, not while connecting.
    BackendPeer dropping([](BackendConnection& c) {
        PeerRequest request;
        c.read(request);
    });
    BackendPeer second(answerAll(200, "second"));
    destinations({dropping.port(), second.port()});
    BrowserAnswer answer;
    ASSERT_EQ(get(answer), OV_OK);
    EXPECT_EQ(answer.body, "second");
    // The first destination got the request once: it is not tried again before the loop moves on.
    EXPECT_EQ(dropping.requests().size(), 1u);
}

// A 503 is held back while another destination remains. With none left, the last one's status and
// body go to the browser, and the call still counts as handled.
TEST_F(WlmExecute, WhenEveryDestinationIsBusyTheLastBusyAnswerIsRelayed) {
    BackendPeer first(answerAll(503, "first busy"));
    BackendPeer second(answerAll(503, "second busy"));
    destinations({first.port(), second.port()});
    BrowserAnswer answer;
    ASSERT_EQ(get(answer), OV_OK);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, "second busy");
    EXPECT_EQ(first.requests().size(), 1u);
}

TEST_F(WlmExecute, BusyFirstDestinationGivesWayToTheSecond) {
    BackendPeer first(answerAll(503, "busy"));
    BackendPeer second(answerAll(200, "second"));
    destinations({first.port(), second.port()});
    BrowserAnswer answer;
    ASSERT_EQ(get(answer), OV_OK);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "second");
}

// Both attempts log a connection failure, but the closing message comes once, after the loop has
// run out of destinations.
TEST_F(WlmExecute, NoDestinationReachableFailsAfterTryingEach) {
    RefusingPort a, b;
    destinations({a.port(), b.port()});
    LogCapture capture;
    BrowserAnswer answer;
    EXPECT_EQ(get(answer), OV_SERVER_ERROR);
    EXPECT_EQ(capture.count("ov_common: orvaneGetStream: Failed to connect to app server"), 2);
    EXPECT_EQ(capture.count("ov_common: orvaneWriteRequestReadResponse: Failed to find an app server to handle this "
                            "request"),
              1);
    EXPECT_EQ(answer.headerWrites, 0);
}

// Destination counts the library may write, and the attempts they give.
struct DestinationCount {
    const char* label;
    // What the library writes as its count, which need not match the slots it filled.
    int32_t count;
    int expected;
    int connectFailures;
};
void PrintTo(const DestinationCount& c, std::ostream* os) { *os << c.label; }

class WlmDestinationCount : public WlmExecute, public ::testing::WithParamInterface<DestinationCount> {};

// Every slot holds a port that refuses, so each attempt leaves one connection failure in the log
// and their number tells how many slots were tried.
TEST_P(WlmDestinationCount, IsBoundedByTheRecord) {
    const DestinationCount& c = GetParam();
    // The ports are owned by the vector so that they live until the request has been handled.
    std::vector<std::unique_ptr<RefusingPort>> ports;
    for (int i = 0; i < OPL_MAX_DESTINATIONS; ++i) {
        ports.push_back(std::make_unique<RefusingPort>());
        library_.destination(i, "127.0.0.1", ports.back()->port());
    }
    library_.answer(OPL_RESULT_OK, c.count);
    LogCapture capture;
    BrowserAnswer answer;
    EXPECT_EQ(get(answer), c.expected);
    EXPECT_EQ(capture.count("ov_common: orvaneGetStream: Failed to connect to app server"), c.connectFailures);
}

// Counts of 0 and -3 end as OV_NO_RETRY with no attempt. Counts of 11 and 1000 are cut to the ten
// slots, so they give ten failures, just like a count of 10.
INSTANTIATE_TEST_SUITE_P(Counts, WlmDestinationCount,
                         ::testing::Values(DestinationCount{"none", 0, OV_NO_RETRY, 0},
                                           DestinationCount{"negative", -3, OV_NO_RETRY, 0},
                                           DestinationCount{"all ten", 10, OV_SERVER_ERROR, 10},
                                           DestinationCount{"more than the record holds", 11, OV_SERVER_ERROR, 10},
                                           DestinationCount{"far more", 1000, OV_SERVER_ERROR, 10}),
                         ReadableName());

// The entry with the null host name still takes up slot 0 and is included in the count of 2;
// skipping it must not end the loop before slot 1.
TEST_F(WlmExecute, DestinationWithoutHostNameIsSkipped) {
    BackendPeer peer(answerAll(200, "named"));
    library_.destination(0, nullptr, 80);
    library_.destination(1, "127.0.0.1", peer.port());
    library_.answer(OPL_RESULT_OK, 2);
    BrowserAnswer answer;
    ASSERT_EQ(get(answer), OV_OK);
    EXPECT_EQ(answer.body, "named");
}

// Three requests over one accepted connection show that the stream went back to a pool and was
// found again, although the destination is chosen anew by the library each time.
TEST_F(WlmExecute, ConnectionsToADestinationAreKeptAndReused) {
    BackendPeer peer(answerAll(200, "kept"));
    destinations({peer.port()});
    for (int i = 0; i < 3; ++i) {
        BrowserAnswer answer;
        ASSERT_EQ(get(answer), OV_OK);
        EXPECT_EQ(answer.body, "kept");
    }
    EXPECT_EQ(peer.accepted(), 1);
    EXPECT_EQ(peer.requests().size(), 3u);
}

TEST_F(WlmExecute, DestinationIsToldThereIsNoPartitionTableVersion) {
    BackendPeer peer(answerAll(200, "ok"));
    destinations({peer.port()});
    BrowserAnswer answer;
    ASSERT_EQ(get(answer), OV_OK);
    const std::vector<PeerRequest> seen = peer.requests();
    ASSERT_EQ(seen.size(), 1u);
    // header gives a pointer that is null when the header is absent, so presence is asserted
    // before the value is read.
    ASSERT_NE(seen[0].header("_OV_HAPRT_WLMVERSION"), nullptr);
    EXPECT_EQ(*seen[0].header("_OV_HAPRT_WLMVERSION"), "-1");
    EXPECT_EQ(seen[0].target, "/app/page");
}

}  // namespace
