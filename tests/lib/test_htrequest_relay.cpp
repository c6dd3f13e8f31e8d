// A body that is not kept for a resend, passed from the browser to the back
// end through a pipe the host fills: every byte arrives in order across many
// fills, a back end gone half-way makes the failure final and leaves no
// stray bytes for the next body, and a body the host cannot relay, or one
// that is kept, is read as before.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib_handles.h"
#include "lib_htrequest.h"
#include "lib_mpool.h"
#include "lib_rio.h"
#include "lib_stream.h"
#include "log_capture.h"
#include "loopback_peer.h"
#include "ov_result.h"
#include "readable_name.h"

namespace {

// A host that puts the browser's body into the pipe in pieces of the given
// sizes (the rest as the pipe takes it), or cannot relay at all.
struct RelayingHost {
    std::string body;
    std::vector<int> pieces;
    bool canRelay = true;
    size_t offset = 0;
    size_t pieceIndex = 0;
    int relays = 0;
    int reads = 0;
    std::function<void(int relay)> beforeRelay;
};

int hostRead(void* context, char* buffer, int capacity, int* count) {
    auto* host = static_cast<RelayingHost*>(context);
    ++host->reads;
    const size_t n = std::min(host->body.size() - host->offset, static_cast<size_t>(capacity));
    std::memcpy(buffer, host->body.data() + host->offset, n);
    host->offset += n;
    *count = static_cast<int>(n);
    return 0;
}

int hostRelay(void* context, int pipe, int capacity, int* moved) {
    auto* host = static_cast<RelayingHost*>(context);
    *moved = 0;
    if (!host->canRelay) return HT_BODY_NOT_RELAYED;
    ++host->relays;
    if (host->beforeRelay) host->beforeRelay(host->relays);
    size_t n = std::min(host->body.size() - host->offset, static_cast<size_t>(capacity));
    if (host->pieceIndex < host->pieces.size()) n = std::min(n, static_cast<size_t>(host->pieces[host->pieceIndex++]));
    const ssize_t written = ::write(pipe, host->body.data() + host->offset, n);
    if (written <= 0) return OV_CLIENT_ERROR;
    host->offset += static_cast<size_t>(written);
    *moved = static_cast<int>(written);
    return 0;
}

class BodyRelay : public ::testing::Test {
protected:
    // A splice cannot ask for no SIGPIPE: hosts ignore it, and so does this
    // test, or the writer would not relay.
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        pool.reset(mpoolCreate());
    }

    HTRequest* post(const std::string& content) {
        HTRequest* r = htrequestCreate(pool.get(), 300);
        htrequestSetMethod(r, "POST");
        htrequestSetURL(r, "/upload");
        htrequestSetExpectContent(r, 1);
        htrequestSetContentLength(r, static_cast<int32_t>(content.size()));
        host = RelayingHost{};
        host.body = content;
        return r;
    }

    static Stream* streamOn(LoopbackPeer& peer) {
        int rc = -1;
        return openStream(peer.releaseClient(), 0, 2, nullptr, &rc);
    }

    std::unique_ptr<MPool, PoolCloser> pool;
    RelayingHost host;
    HTBodySource source{hostRead, nullptr, &host, hostRelay};
};

// A back end that lets the body come and takes `length` bytes of it.
LoopbackPeer::Script takesBody(std::string& got, size_t length) {
    return [&got, length](int s) {
        peerReceiveUntil(s, "\r\n\r\n");
        peerSend(s, "HTTP/1.1 100 Continue\r\n\r\n");
        got = peerReceiveExactly(s, length);
    };
}

struct RelayCase {
    const char* name;
    size_t size;
    std::vector<int> pieces;
};
void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }

class RelayedBodies : public BodyRelay, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(RelayedBodies, ArriveWholeAndInOrder) {
    const RelayCase& c = GetParam();
    const std::string content = peerRandomBytes(c.size, static_cast<unsigned>(c.size));
    HTRequest* r = post(content);
    host.pieces = c.pieces;
    std::string got;
    int64_t sent = 0;
    {
        LoopbackPeer peer(takesBody(got, content.size()));
        StreamPtr stream(streamOn(peer));
        ASSERT_EQ(htrequestWrite(r, stream.get(), &source, -1, 0), OV_OK);
        sent = rsent(streamGetIOHandle(stream.get()));
    }
    EXPECT_EQ(host.reads, 0) << "every byte went through the pipe";
    EXPECT_GE(host.relays, static_cast<int>(c.pieces.size()));
    EXPECT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content);
    EXPECT_GT(sent, static_cast<int64_t>(content.size())) << "the relayed bytes count as sent, behind the head";
}

INSTANTIATE_TEST_SUITE_P(Bodies, RelayedBodies,
                         ::testing::Values(RelayCase{"OneByte", 1, {}}, RelayCase{"OneFill", 65536, {}},
                                           // More than one pipe holds, in fills of every size.
                                           RelayCase{"ManyFills", 1000000, {1, 4095, 4097, 65536, 70000, 3}}),
                         ReadableName());

TEST_F(BodyRelay, BackEndGoneHalfWayIsFinalAndLeavesNothingForTheNextBody) {
    HTRequest* r = post(peerRandomBytes(400000, 11));
    host.pieces = {5000, 30000};
    {
        LoopbackPeer gone([](int s) {
            peerReceiveUntil(s, "\r\n\r\n");
            peerSend(s, "HTTP/1.1 100 Continue\r\n\r\n");
            peerReceiveExactly(s, 1);
            struct linger reset = {1, 0};
            ::setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        });
        host.beforeRelay = [&gone](int relay) {
            if (relay == 2) gone.join();
        };
        StreamPtr stream(streamOn(gone));
        LogCapture log(LOG_ERROR);
        EXPECT_EQ(htrequestWrite(r, stream.get(), &source, -1, 0), OV_NO_RETRY);
        EXPECT_TRUE(log.contains("Write failed and request is not retried"));
        EXPECT_TRUE(rerror(streamGetIOHandle(stream.get())) & RIO_WRITE_ERROR);
    }
    // The same thread's next body takes a pipe again: none of the bytes the
    // failed one left behind may come out in it.
    const std::string next = peerRandomBytes(200000, 12);
    HTRequest* second = post(next);
    std::string got;
    {
        LoopbackPeer peer(takesBody(got, next.size()));
        StreamPtr stream(streamOn(peer));
        ASSERT_EQ(htrequestWrite(second, stream.get(), &source, -1, 0), OV_OK);
    }
    EXPECT_TRUE(got == next);
}

struct ReadCase {
    const char* name;
    bool canRelay;
    int32_t postBufferSize;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadBodies : public BodyRelay, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadBodies, AreReadAsBefore) {
    const ReadCase& c = GetParam();
    const std::string content = peerRandomBytes(150000, 13);
    HTRequest* r = post(content);
    host.canRelay = c.canRelay;
    std::string got;
    {
        LoopbackPeer peer(takesBody(got, content.size()));
        StreamPtr stream(streamOn(peer));
        ASSERT_EQ(htrequestWrite(r, stream.get(), &source, -1, c.postBufferSize), OV_OK);
    }
    EXPECT_GT(host.reads, 0);
    EXPECT_TRUE(got == content);
    EXPECT_EQ(htrequestGetContentBuffered(r), c.postBufferSize >= static_cast<int32_t>(content.size()) ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Bodies, ReadBodies,
                         ::testing::Values(
                             // Chunked from the browser, or on TLS: the host says so.
                             ReadCase{"HostCannotRelay", false, 0},
                             // Kept for a resend: it must pass through memory anyway.
                             ReadCase{"KeptForAResend", true, 1 << 20}),
                         ReadableName());

}  // namespace
