// The per-thread cache of I/O buffers, and handles that give their buffers
// back while idle and take them again for the next exchange: what is read
// and written afterwards is what the peer sent and receives, and a handle
// holding unread input or unsent output keeps its buffers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib_rio.h"
#include "lib_rio_buffers.h"
#include "loopback_peer.h"

namespace {

struct RioCloser {
    void operator()(RioHandle* h) const { rclose(h); }
};
using RioPtr = std::unique_ptr<RioHandle, RioCloser>;

// Starts every test with an empty cache on the test's thread.
class RioBuffers : public ::testing::Test {
protected:
    void SetUp() override { drain(); }
    void TearDown() override { drain(); }
    static void drain() {
        std::vector<char*> taken;
        while (rioBuffersKept() > 0) taken.push_back(rioBufferTake());
        for (char* b : taken) delete[] b;
    }
};

TEST_F(RioBuffers, GivenBackBufferIsTakenAgain) {
    char* buffer = rioBufferTake();
    ASSERT_NE(buffer, nullptr);
    std::memset(buffer, 'x', RIO_BUFFER_SIZE);
    rioBufferGive(buffer);
    EXPECT_EQ(rioBuffersKept(), 1u);
    char* again = rioBufferTake();
    EXPECT_EQ(again, buffer);
    EXPECT_EQ(rioBuffersKept(), 0u);
    rioBufferGive(again);
    rioBufferGive(nullptr);
    EXPECT_EQ(rioBuffersKept(), 1u);
}

TEST_F(RioBuffers, ThreadKeepsAtMostTheBoundAndFreesTheRest) {
    std::vector<char*> buffers;
    for (size_t i = 0; i < RIO_BUFFERS_KEPT + 8; ++i) buffers.push_back(rioBufferTake());
    for (char* b : buffers) rioBufferGive(b);
    EXPECT_EQ(rioBuffersKept(), RIO_BUFFERS_KEPT);
}

TEST_F(RioBuffers, EachThreadKeepsItsOwn) {
    size_t keptThere = 0;
    std::thread other([&keptThere] {
        rioBufferGive(rioBufferTake());
        rioBufferGive(rioBufferTake());
        keptThere = rioBuffersKept();
    });  // the thread frees what it kept when it ends
    other.join();
    EXPECT_EQ(keptThere, 1u);
    EXPECT_EQ(rioBuffersKept(), 0u);
}

// A client handle that exchanges lines with the peer, which answers every
// line with its text reversed after a pause.
RioPtr openOn(LoopbackPeer& peer) { return RioPtr(rdopen(peer.releaseClient(), 5, nullptr, nullptr)); }

void answerReversed(int s, int lines) {
    for (int i = 0; i < lines; ++i) {
        std::string line = peerReceiveUntil(s, "\n");
        if (line.empty()) return;
        line.pop_back();
        std::string answer(line.rbegin(), line.rend());
        usleep(1000);
        peerSend(s, answer + "\n", 1000, 100);
    }
}

std::string exchange(RioHandle* h, const std::string& line) {
    if (rwrite(line.data(), 1, line.size(), h) != static_cast<int>(line.size())) return "<write failed>";
    if (rputs("\n", h) != 1) return "<write failed>";
    rflushout(h);
    std::string answer;
    std::vector<char> piece(1000);
    while (answer.empty() || answer.back() != '\n') {
        int length = 0;
        if (!rgetsn(piece.data(), static_cast<int>(piece.size()), h, &length)) return answer + "<read failed>";
        answer.append(piece.data(), static_cast<size_t>(length));
    }
    answer.pop_back();
    return answer;
}

// Lines shorter than the buffer go through it; longer ones are written
// straight from the caller's memory.
class RioRelease : public RioBuffers, public ::testing::WithParamInterface<size_t> {};

TEST_P(RioRelease, IdleHandleGivesBothBuffersBackAndExchangesRightAfterwards) {
    const size_t size = GetParam();
    LoopbackPeer peer([](int s) { answerReversed(s, 3); });
    RioPtr h = openOn(peer);
    ASSERT_TRUE(h);
    for (int round = 0; round < 3; ++round) {
        const std::string line = peerRandomBytes(size, static_cast<unsigned>(round + 1));
        std::string sent;
        for (char c : line) sent += (c == '\n' || c == '\0') ? 'n' : c;
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(exchange(h.get(), sent), std::string(sent.rbegin(), sent.rend()));
        EXPECT_EQ(rioBuffersKept(), 0u) << "the exchange took the buffers it gave back";
        ASSERT_EQ(rrelease(h.get()), 1);
        EXPECT_EQ(rioBuffersKept(), 2u);
        EXPECT_EQ(rerror(h.get()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RioRelease, ::testing::Values(1, 100, 4095, 4096, 10000),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param); });

TEST_F(RioBuffers, HandleWithUnreadInputKeepsItsBuffers) {
    LoopbackPeer peer([](int s) {
        peerSend(s, "first\nsecond\n");
        peerWaitForClose(s);
    });
    RioPtr h = openOn(peer);
    char line[64];
    ASSERT_NE(rgets(line, sizeof line, h.get()), nullptr);
    EXPECT_STREQ(line, "first\n");
    EXPECT_EQ(rrelease(h.get()), 0);
    EXPECT_EQ(rioBuffersKept(), 0u);
    ASSERT_NE(rgets(line, sizeof line, h.get()), nullptr);
    EXPECT_STREQ(line, "second\n");
}

TEST_F(RioBuffers, HandleWithUnsentOutputKeepsItsBuffers) {
    std::string received;
    {
        LoopbackPeer peer([&received](int s) { received = peerReceiveAll(s); });
        RioPtr h = openOn(peer);
        ASSERT_EQ(rputs("held back", h.get()), 9);
        EXPECT_EQ(rrelease(h.get()), 0);
        rflushout(h.get());
        EXPECT_EQ(rrelease(h.get()), 1);
        ASSERT_EQ(rputs(" and more", h.get()), 9);
    }  // closing flushes what the handle holds
    EXPECT_EQ(received, "held back and more");
}

TEST_F(RioBuffers, ClosedHandleGivesItsBuffersBack) {
    LoopbackPeer peer([](int s) { peerWaitForClose(s); });
    RioPtr h = openOn(peer);
    h.reset();
    EXPECT_EQ(rioBuffersKept(), 2u);
    RioPtr next(rdopen(dup(STDERR_FILENO), 1, nullptr, nullptr));
    EXPECT_EQ(rioBuffersKept(), 0u) << "a new handle takes the kept buffers";
}

}  // namespace
