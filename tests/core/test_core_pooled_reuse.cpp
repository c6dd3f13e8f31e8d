// A pooled connection that was returned moments ago is reused without
// asking the socket whether it is still open.  When the server has closed
// it in that moment (its keep-alive time-out fired right after the answer),
// the request must still be answered, on a fresh connection to the same
// server, with its body complete and nothing charged to the server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "backend_config.h"
#include "backend_peer.h"
#include "core_config.h"
#include "ov_common.h"
#include "ov_config.h"
#include "ov_result.h"
#include "ov_server.h"
#include "ov_server_group.h"
#include "ov_transport.h"
#include "server_fixtures.h"
#include "test_host.h"

namespace {

// The first connection carries one answer and is closed by the server as
// soon as the answer is out; later connections answer every request.
void closeAfterFirstAnswer(BackendConnection& c) {
    PeerRequest request;
    if (c.index() == 0) {
        if (c.read(request)) c.send(peerResponse(200, "first"));
        return;
    }
    while (c.read(request))
        if (!c.send(peerResponse(200, "fresh:" + request.body))) return;
}

bool waitFor(const BackendPeer& peer, int finished) {
    for (int i = 0; i < 500 && peer.finished() < finished; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return peer.finished() >= finished;
}

class PooledReuse : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(config_.init(backendConfigXml({{"s1", peer_.port()}})), OV_OK); }

    Server* server() { return findServer(configGetServerGroup(ovConfig, "g"), "s1"); }
    size_t pooled() {
        ListElement* iter = nullptr;
        return transportGetStreamCount(serverGetFirstTransport(server(), &iter));
    }

    // The first request, whose connection goes back to the pool and is then
    // closed by the server.
    void answerFirstAndLetTheServerClose() {
        BrowserAnswer first;
        ASSERT_EQ(TestHost::handle(BrowserRequest{}, first), OV_OK);
        ASSERT_EQ(first.body, "first");
        ASSERT_EQ(pooled(), 1u);
        ASSERT_TRUE(waitFor(peer_, 1)) << "the server did not close its first connection";
    }

    void expectServedFreshWithoutBlame(const BrowserAnswer& answer, const std::string& body) {
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "fresh:" + body);
        EXPECT_EQ(peer_.accepted(), 2);
        EXPECT_FALSE(serverIsMarkedDown(server()));
        EXPECT_EQ(serverGetFailedAt(server()), 0);
        EXPECT_EQ(pooled(), 1u);
    }

    BackendPeer peer_{closeAfterFirstAnswer};
    CoreConfig config_;
};

TEST_F(PooledReuse, GetOnAConnectionClosedMomentsAgoIsAnsweredOnAFreshOne) {
    answerFirstAndLetTheServerClose();
    BrowserAnswer second;
    ASSERT_EQ(TestHost::handle(BrowserRequest{}, second), OV_OK);
    expectServedFreshWithoutBlame(second, "");
}

TEST_F(PooledReuse, PostOnAConnectionClosedMomentsAgoArrivesWhole) {
    answerFirstAndLetTheServerClose();
    BrowserRequest post;
    post.method = "POST";
    post.body = std::string(20000, 'b') + "end";
    post.headers = {{"Content-Length", std::to_string(post.body.size())}};
    BrowserAnswer second;
    ASSERT_EQ(TestHost::handle(post, second), OV_OK);
    expectServedFreshWithoutBlame(second, post.body);
    EXPECT_EQ(second.bodyRead, post.body) << "the body was read from the browser more than once";
}

}  // namespace
