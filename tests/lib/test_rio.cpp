// The buffered socket handle over real loopback connections: line and block
// reads however the data is split, end of data, time-outs, buffered and
// direct writes, and the sticky failure state.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib_rio.h"
#include "log_capture.h"
#include "loopback_peer.h"

namespace {

// Lets RioPtr call rclose when a test ends, also when an ASSERT leaves it early.
struct RioCloser {
    void operator()(RioHandle* h) const { rclose(h); }
};
using RioPtr = std::unique_ptr<RioHandle, RioCloser>;

// The descriptor is taken from the peer and given to the handle. Tests declare the peer first, so
// the handle is closed before the peer is destroyed.
RioPtr openOn(LoopbackPeer& peer, int64_t timeout = 1) {
    return RioPtr(rdopen(peer.releaseClient(), timeout, nullptr, nullptr));
}

// Collects lines until rgets gives null, which happens at the end of data and on an error alike; a
// test that must tell them apart asks reof and rerror afterwards. The size includes the
// terminating zero byte.
std::vector<std::string> readLines(RioHandle* h, int size = 64) {
    std::vector<std::string> lines;
    std::vector<char> buffer(static_cast<size_t>(size));
    while (rgets(buffer.data(), size, h)) lines.emplace_back(buffer.data());
    return lines;
}

// Holds a CR LF ending, a bare line feed, an empty line and an unterminated last line, so one text
// covers each way a line can end.
const std::string LINES = "first line\r\nsecond\n\nlast without newline";

TEST(RioSplitReads, LinesAreTheSameWhereverTheDataIsSplit) {
    // Runs from 1 to the length minus 1, so neither part is empty. At split 11 the first part ends
    // between the carriage return and its line feed.
    for (size_t split = 1; split < LINES.size(); ++split) {
        LoopbackPeer peer([split](int s) {
            peerSend(s, LINES.substr(0, split));
            // The pause gives the first part time to arrive alone; without it both parts could be
            // read in one go and the split would not be exercised.
            usleep(2000);
            peerSend(s, LINES.substr(split));
        });
        RioPtr h = openOn(peer);
        const std::vector<std::string> expected = {"first line\r\n", "second\n", "\n", "last without newline"};
        EXPECT_EQ(readLines(h.get()), expected) << "split at " << split;
        EXPECT_EQ(reof(h.get()), 1);
        EXPECT_EQ(rerror(h.get()), 0);
    }
}

TEST(RioSplitReads, BlocksAreTheSameWhereverTheDataIsSplit) {
    const std::string data = peerRandomBytes(40, 7);
    for (size_t split = 1; split < data.size(); ++split) {
        LoopbackPeer peer([&data, split](int s) {
            peerSend(s, data.substr(0, split));
            usleep(2000);
            peerSend(s, data.substr(split));
        });
        RioPtr h = openOn(peer);
        char buffer[40];
        // The result counts whole items, not bytes: 5 items of 8 bytes fill the 40-byte buffer,
        // even when the split falls inside an item.
        ASSERT_EQ(rread(buffer, 8, 5, h.get()), 5) << "split at " << split;
        // The length is given because random data may contain zero bytes, which would cut a plain
        // C string short.
        EXPECT_EQ(std::string(buffer, 40), data);
    }
}

TEST(RioLines, LongLineComesInPiecesOfSizeMinusOne) {
    LoopbackPeer peer([](int s) { peerSend(s, "abcdefghij\n"); });
    RioPtr h = openOn(peer);
    // A size of 5 leaves room for four characters and the terminator, so the 11 bytes come as 4 +
    // 4 + 3, and the line feed shows up in the last piece alone.
    const std::vector<std::string> expected = {"abcd", "efgh", "ij\n"};
    EXPECT_EQ(readLines(h.get(), 5), expected);
}

TEST(RioLines, LastLineWithoutNewlineThenEndOfData) {
    LoopbackPeer peer([](int s) { peerSend(s, "abc"); });
    RioPtr h = openOn(peer);
    char buffer[64];
    ASSERT_NE(rgets(buffer, sizeof buffer, h.get()), nullptr);
    EXPECT_STREQ(buffer, "abc");
    // The unterminated text was delivered as a line first; the end of data is reported by the next
    // call and does not count as an error.
    EXPECT_EQ(rgets(buffer, sizeof buffer, h.get()), nullptr);
    EXPECT_EQ(reof(h.get()), 1);
    EXPECT_EQ(rerror(h.get()), 0);
}

TEST(RioTimeout, StallingPeerSetsTheTimeoutStateAndLaterOperationsFail) {
    LoopbackPeer peer([](int s) {
        peerSend(s, "partial");
        // Keeps the connection open. If the peer closed instead, the reader would see the end of
        // data and return "partial" as a last line.
        peerWaitForClose(s);
    });
    LogCapture log;
    RioPtr h = openOn(peer, 1);
    char buffer[64];
    // On a time-out the bytes already received are not handed out as a line, unlike at the end of
    // data.
    EXPECT_EQ(rgets(buffer, sizeof buffer, h.get()), nullptr);
    EXPECT_EQ(rerror(h.get()), RIO_READ_ERROR | RIO_TIMEOUT_ERROR);
    EXPECT_EQ(rerrno(h.get()), EAGAIN);
    EXPECT_TRUE(log.contains("lib_rio: wait_on_socket: ServerIOTimeout fired."));
    // The failure state sticks: nobody calls rcerr here, so the read and both writes are refused,
    // with 0 from the block calls and -1 from rputs.
    EXPECT_EQ(rread(buffer, 1, 1, h.get()), 0);
    EXPECT_EQ(rwrite("x", 1, 1, h.get()), 0);
    EXPECT_EQ(rputs("x", h.get()), -1);
}

TEST(RioTimeout, StopMakesEveryLaterOperationFail) {
    LoopbackPeer peer([](int s) { peerWaitForClose(s); });
    RioPtr h = openOn(peer);
    ASSERT_EQ(rstop(h.get()), 1);
    // A stopped handle answers as timed out although no waiting took place, while its error state
    // holds the hard error alone, without the time-out bit.
    EXPECT_EQ(rtimedOut(h.get()), 1);
    EXPECT_EQ(rerror(h.get()), RIO_HARD_ERROR);
    char buffer[8];
    EXPECT_EQ(rgets(buffer, sizeof buffer, h.get()), nullptr);
    EXPECT_EQ(rwrite("x", 1, 1, h.get()), 0);
    // Clearing is what ends the sticky state; until then each operation above fails.
    rcerr(h.get());
    EXPECT_EQ(rerror(h.get()), 0);
}

TEST(RioWrite, LargeWriteFlushesBufferedBytesFirstAndKeepsOrder) {
    const std::string small = peerRandomBytes(100, 1);
    const std::string large = peerRandomBytes(10000, 2);
    std::string received;
    {
        // The inner block matters: the handle was declared last and closes first, which lets the
        // peer read to the end. The received text is looked at after both are gone.
        LoopbackPeer peer([&received](int s) { received = peerReceiveAll(s); });
        RioPtr h = openOn(peer);
        ASSERT_EQ(rwrite(small.data(), 1, small.size(), h.get()), 100);
        // 100 bytes fit in the buffer, so nothing has been sent yet. The next write must push them
        // out ahead of its own bytes, or the peer would get them in the wrong order.
        EXPECT_EQ(h->writePos, 100);
        ASSERT_EQ(rwrite(large.data(), 1, large.size(), h.get()), 10000);
        EXPECT_EQ(h->writePos, 0);  // written directly, nothing left buffered
        EXPECT_EQ(rsent(h.get()), 10100);
    }
    EXPECT_EQ(received, small + large);
}

// A corked run whose last writes are announced: on a TCP_NODELAY socket
// they go out uncorked and push the rest, so uncorking has nothing left to
// push; a socket left to Nagle's algorithm stays corked until uncorked.
// Either way every byte arrives in order.
class RioCorkLast : public ::testing::TestWithParam<bool> {};

TEST_P(RioCorkLast, LastWritesPushOnlyOnANoDelaySocket) {
    const bool noDelay = GetParam();
    const std::string head = peerRandomBytes(300, 4), first = peerRandomBytes(20000, 5),
                      last = peerRandomBytes(7000, 6);
    std::string received;
    {
        LoopbackPeer peer([&received](int s) { received = peerReceiveAll(s); });
        RioPtr h = openOn(peer);
        const int flag = noDelay ? 1 : 0;
        // The option is set in both variants, to 0 or 1, so the outcome does not depend on what
        // the socket had before.
        ASSERT_EQ(setsockopt(rgetsocket(h.get()), IPPROTO_TCP, TCP_NODELAY, &flag, sizeof flag), 0);
        ASSERT_EQ(rwrite(head.data(), 1, head.size(), h.get()), 300);
        ASSERT_EQ(rcork(h.get(), 1), 1);
        ASSERT_EQ(rwrite(first.data(), 1, first.size(), h.get()), 20000);  // with the buffered head
        EXPECT_EQ(h->heldBack, 1);
        // The announcement succeeds in both variants; whether it changes anything shows in the
        // flags after the next write.
        EXPECT_EQ(rcorklast(h.get()), 1);
        ASSERT_EQ(rwrite(last.data(), 1, last.size(), h.get()), 7000);
        EXPECT_EQ(h->corked, noDelay ? 0 : 1);
        EXPECT_EQ(h->heldBack, noDelay ? 0 : 1);
        // Uncorking reports success even where the last write has already removed the cork.
        EXPECT_EQ(rcork(h.get(), 0), 1);
        // 300 + 20000 + 7000 bytes, the buffered head included.
        EXPECT_EQ(rsent(h.get()), 27300);
    }
    EXPECT_EQ(received, head + first + last);
}

INSTANTIATE_TEST_SUITE_P(Sockets, RioCorkLast, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "NoDelay" : "Nagle"; });

TEST(RioWrite, WriteAfterEndOfDataFails) {
    LoopbackPeer peer([](int) {});
    RioPtr h = openOn(peer);
    // Waits until the peer's empty script has finished, so the read below meets the end of data
    // instead of a silent connection.
    peer.join();
    char buffer[8];
    EXPECT_EQ(rgets(buffer, sizeof buffer, h.get()), nullptr);
    ASSERT_EQ(reof(h.get()), 1);
    EXPECT_EQ(rwrite("abc", 1, 3, h.get()), 0);
}

TEST(RioWrite, WriteToClosedPeerFailsWithoutKillingTheProcess) {
    LoopbackPeer peer([](int s) { ::shutdown(s, SHUT_RDWR); });
    peer.join();
    RioPtr h = openOn(peer);
    const std::string block = peerRandomBytes(65536, 3);
    int accepted = 1;
    // The first blocks may be accepted, since the kernel can buffer them before it learns that the
    // peer is gone. The loop therefore goes on until a write fails, with 50 blocks as the upper
    // limit.
    for (int i = 0; i < 50 && accepted; ++i) accepted = rwrite(block.data(), 1, block.size(), h.get());
    EXPECT_EQ(accepted, 0);
    // Tests the one bit, as other error bits may be set beside it.
    EXPECT_NE(rerror(h.get()) & RIO_WRITE_ERROR, 0);
}

// Random bodies, read and written in random pieces, sizes around the buffer
// size and the 64 KiB transfer size: no byte lost, reordered or duplicated.
class RioRoundTrip : public ::testing::TestWithParam<size_t> {};

TEST_P(RioRoundTrip, ReadsDeliverEveryByteInOrder) {
    const size_t size = GetParam();
    const std::string data = peerRandomBytes(size, static_cast<unsigned>(size));
    LoopbackPeer peer([&data](int s) { peerSend(s, data, 1500, 100); });
    RioPtr h = openOn(peer);
    // Seeding with the size makes a failing run repeat with the same pieces.
    std::mt19937 generator(static_cast<unsigned>(size));
    std::uniform_int_distribution<size_t> piece(1, 9000);
    std::string got;
    std::vector<char> buffer(9000);
    while (got.size() < size) {
        // Cut to what is left, because a request past the end could not be filled and the full
        // count is asserted.
        const size_t want = std::min(piece(generator), size - got.size());
        ASSERT_EQ(rread(buffer.data(), 1, want, h.get()), static_cast<int>(want));
        got.append(buffer.data(), want);
    }
    EXPECT_EQ(got, data);
}

TEST_P(RioRoundTrip, WritesDeliverEveryByteInOrder) {
    const size_t size = GetParam();
    const std::string data = peerRandomBytes(size, static_cast<unsigned>(size) + 1);
    std::string received;
    {
        LoopbackPeer peer([&received](int s) { received = peerReceiveAll(s); });
        RioPtr h = openOn(peer);
        std::mt19937 generator(static_cast<unsigned>(size));
        std::uniform_int_distribution<size_t> piece(1, 9000);
        // The last pieces may still sit in the handle's buffer when this loop ends; closing the
        // handle at the end of the block sends them.
        for (size_t sent = 0; sent < size;) {
            const size_t n = std::min(piece(generator), size - sent);
            ASSERT_EQ(rwrite(data.data() + sent, 1, n, h.get()), static_cast<int>(n));
            sent += n;
        }
    }
    EXPECT_EQ(received, data);
}

// Takes each boundary together with the sizes one below and one above it; 200003 is a multiple of
// neither, so the transfer ends on a partial block.
INSTANTIATE_TEST_SUITE_P(Sizes, RioRoundTrip, ::testing::Values(1, 4095, 4096, 4097, 8192, 65535, 65536, 65537, 200003),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param); });

}  // namespace
