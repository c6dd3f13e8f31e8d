// A stream waiting in its transport's pool holds no I/O buffers: enqueueing
// gives them to the thread's cache, and the stream taken from the pool for
// the next request takes them again and exchanges as before.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib_rio.h"
#include "lib_rio_buffers.h"
#include "lib_stream.h"
#include "loopback_peer.h"
#include "ov_transport.h"

namespace {

struct TransportCloser {
    void operator()(Transport* t) const { transportDestroy(t); }
};
using TransportPtr = std::unique_ptr<Transport, TransportCloser>;

void emptyCache() {
    std::vector<char*> taken;
    while (rioBuffersKept() > 0) taken.push_back(rioBufferTake());
    for (char* b : taken) delete[] b;
}

// The peer answers each request line with "answer N: LINE".
void answerRequests(int s, int count) {
    for (int i = 1; i <= count; ++i) {
        std::string line = peerReceiveUntil(s, "\n");
        if (line.empty()) return;
        peerSend(s, "answer " + std::to_string(i) + ": " + line);
    }
    peerWaitForClose(s);
}

std::string request(Stream* stream, const std::string& text) {
    const std::string line = text + "\n";
    if (writeLine(stream, line.c_str(), static_cast<int>(line.size())) != static_cast<int>(line.size()))
        return "<write failed>";
    flushStreamOutput(stream);
    char answer[256];
    return readLine(stream, answer, sizeof answer) ? std::string(answer) : "<read failed>";
}

TEST(TransportPoolBuffers, PooledStreamGivesItsBuffersBackAndServesTheNextRequest) {
    emptyCache();
    LoopbackPeer peer([](int s) { answerRequests(s, 3); });
    TransportPtr t(transportCreate());
    int rc = -1;
    Stream* stream = openStream(peer.releaseClient(), 0, 5, nullptr, &rc);
    ASSERT_EQ(rc, STREAM_OPEN_OK);
    for (int i = 1; i <= 3; ++i) {
        const std::string text = "request " + std::to_string(i);
        EXPECT_EQ(request(stream, text), "answer " + std::to_string(i) + ": " + text + "\n");
        EXPECT_EQ(rioBuffersKept(), 0u);
        ASSERT_EQ(transportStreamEnqueue(t.get(), stream), 1);
        EXPECT_EQ(rioBuffersKept(), 2u) << "the idle stream gave both buffers back";
        stream = transportStreamDequeue(t.get());
        ASSERT_NE(stream, nullptr);
    }
    destroyStream(stream);
    emptyCache();
}

TEST(TransportPoolBuffers, BufferedAnswerLeftUnreadIsDiscardedAsBefore) {
    emptyCache();
    LoopbackPeer peer([](int s) {
        peerReceiveUntil(s, "\n");
        peerSend(s, "line one\nline two\n");
        answerRequests(s, 1);
    });
    TransportPtr t(transportCreate());
    int rc = -1;
    Stream* stream = openStream(peer.releaseClient(), 0, 5, nullptr, &rc);
    ASSERT_EQ(rc, STREAM_OPEN_OK);
    EXPECT_EQ(request(stream, "first"), "line one\n");
    // Pooling flushes the stream: what was read ahead is dropped, and the
    // buffers go back with it.
    ASSERT_EQ(transportStreamEnqueue(t.get(), stream), 1);
    EXPECT_EQ(rioBuffersKept(), 2u);
    stream = transportStreamDequeue(t.get());
    EXPECT_EQ(request(stream, "second"), "answer 1: second\n");
    destroyStream(stream);
    emptyCache();
}

}  // namespace
