// The outgoing request message and its writer, against loopback back ends:
// header table and cookies, request line and headers on the wire, the
// 100-continue exchange, bodies of known length and chunked, the copy kept
// for a resend, and the limits.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib_handles.h"
#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_mpool.h"
#include "lib_rio.h"
#include "lib_stream.h"
#include "log_capture.h"
#include "loopback_peer.h"
#include "ov_list.h"
#include "ov_result.h"
#include "readable_name.h"

namespace {

// The browser's body as a body source hands it out: pieces of the given
// sizes (the rest in one piece), then 0 bytes; or a failure.
struct Browser {
    std::string body;
    // Each entry bounds one read. When the list is used up, the buffer's capacity and the rest of
    // the body are the bounds left.
    std::vector<int> pieces;
    // Not rewound between writes, so a second attempt cannot get bytes from here that were already
    // handed out.
    size_t offset = 0;
    size_t pieceIndex = 0;
    // A non-zero value is returned by each read in place of data.
    int failWith = 0;
    // Failed reads count too; 0 shows that the writer did not ask for the body at all.
    int calls = 0;
    std::function<void(int call)> onRead;  // runs before each read
    int reportedChunked = -1;              // -1: never reported
};

// Follows the body source's contract: result 0 with a byte count, where a count of 0 means the end
// of the body.
int readBody(void* context, char* buffer, int capacity, int* bytesRead) {
    Browser* browser = static_cast<Browser*>(context);
    ++browser->calls;
    // Runs before any data is copied, so a test can change the connection between two pieces.
    if (browser->onRead) browser->onRead(browser->calls);
    *bytesRead = 0;
    if (browser->failWith) return browser->failWith;
    size_t n = browser->body.size() - browser->offset;
    // A piece is used up even if the buffer is smaller: with a piece of 30000 and a capacity of
    // 8000, this read gives 8000 and the next one takes the next entry.
    if (browser->pieceIndex < browser->pieces.size())
        n = std::min(n, static_cast<size_t>(browser->pieces[browser->pieceIndex++]));
    n = std::min(n, static_cast<size_t>(capacity));
    std::memcpy(buffer, browser->body.data() + browser->offset, n);
    browser->offset += n;
    *bytesRead = static_cast<int>(n);
    return 0;
}

void reportChunked(void* context, bool chunked) { static_cast<Browser*>(context)->reportedChunked = chunked ? 1 : 0; }

// Gives each test a pool, a Browser and a body source that reads from that Browser. Tests shape
// the body through the member before calling htrequestWrite, and look at its counters afterwards.
class HTRequestTest : public ::testing::Test {
protected:
    void SetUp() override { pool.reset(mpoolCreate()); }

    // Builds a POST and loads the same content into the fixture's Browser. The read offset is not
    // reset, so calling it twice in a test works just as long as nothing was read in between.
    HTRequest* post(const std::string& content, bool chunked = false) {
        HTRequest* r = htrequestCreate(pool.get(), 300);
        htrequestSetMethod(r, "POST");
        htrequestSetURL(r, "/upload");
        htrequestSetExpectContent(r, 1);
        if (chunked)
            htrequestSetHeader(r, "Transfer-Encoding", "chunked");
        else
            htrequestSetContentLength(r, static_cast<int32_t>(content.size()));
        body.body = content;
        return r;
    }

    // The peer gives up its client socket to the stream, so destroying the stream closes the
    // connection. Scripts that read to the end depend on that.
    static Stream* streamOn(LoopbackPeer& peer, int64_t timeout = 1) {
        int rc = -1;
        return openStream(peer.releaseClient(), 0, timeout, nullptr, &rc);
    }

    std::unique_ptr<MPool, PoolCloser> pool;
    Browser body;
    HTBodySource source{readBody, reportChunked, &body};
};

// What a back end received: the head, and the body undone from its framing.
struct Received {
    std::string head;
    std::string body;
};

// Undoes chunked framing: a hexadecimal size line, that many bytes, a line end, until size 0. A
// size line "A" announces 10 bytes. If the connection ends early, a marker is appended so that
// comparisons with the expected body fail.
std::string dechunk(int s) {
    std::string decoded;
    for (;;) {
        std::string sizeLine = peerReceiveUntil(s, "\r\n");
        if (sizeLine.empty()) return decoded + "<incomplete>";
        const size_t size = std::stoul(sizeLine, nullptr, 16);
        if (size == 0) {
            // Takes the empty line that closes the body after the zero chunk.
            peerReceiveUntil(s, "\r\n");
            return decoded;
        }
        decoded += peerReceiveExactly(s, size);
        // The line end after the data is not part of the chunk size and has to be taken
        // separately, or the next size line would come out empty of digits.
        peerReceiveExactly(s, 2);
    }
}

// A back end that answers the expectation with continueLine (none when
// empty) and then takes the body.
LoopbackPeer::Script backEnd(Received& got, std::string continueLine, size_t length, bool chunked) {
    // got is held by reference and must outlive the peer. The other values are copied, because the
    // script runs after this function has returned.
    return [&got, continueLine, length, chunked](int s) {
        got.head = peerReceiveUntil(s, "\r\n\r\n");
        // Keeps the connection open without answering, so that it is the writer's own timeout that
        // ends the wait.
        if (continueLine.empty()) {
            peerWaitForClose(s);
            return;
        }
        peerSend(s, continueLine);
        // The spaces are part of the test: "HTTP/1.1 100" followed directly by a line end does not
        // match either, and the body is then not read.
        if (continueLine.find(" 100 ") == std::string::npos) return;
        got.body = chunked ? dechunk(s) : peerReceiveExactly(s, length);
    };
}

TEST_F(HTRequestTest, HeaderTableKeepsOrderDropsDuplicatesAndRemovesByName) {
    HTRequest* r = htrequestCreate(pool.get(), 300);
    // Accepted with result 1 but not stored; the writer test below shows that no Connection header
    // reaches the wire.
    EXPECT_EQ(htrequestSetHeader(r, "Connection", "close"), 1);
    EXPECT_EQ(htrequestGetNumHeaders(r), 0);
    EXPECT_EQ(htrequestSetHeader(r, "X-A", "1"), 1);
    // Equal name and value are dropped while the result stays 1. The different value on the next
    // line is kept as a second header of that name.
    EXPECT_EQ(htrequestSetHeader(r, "X-A", "1"), 1);
    EXPECT_EQ(htrequestSetHeader(r, "X-A", "2"), 1);
    EXPECT_EQ(htrequestSetHeader(r, "X-B", "3"), 1);
    EXPECT_EQ(htrequestGetNumHeaders(r), 3);
    // Both X-A headers go in one call, whatever their case, and the result counts them.
    EXPECT_EQ(htrequestSetHeader(r, "x-a", nullptr), 2);
    ASSERT_EQ(htrequestGetNumHeaders(r), 1);
    EXPECT_STREQ(htrequestGetHeaders(r)[0]->name, "X-B");
    EXPECT_EQ(htrequestGetHeaders(r)[1], nullptr);
    EXPECT_EQ(htrequestSetHeader(r, nullptr, "v"), 0);
    EXPECT_EQ(htrequestSetHeader(r, "host", "h"), 1);
    EXPECT_EQ(htrequestHostHeaderIsSet(r), 1);
}

TEST_F(HTRequestTest, HeadersWithCollidingHashesAreBothKept) {
    // "Ab" and "BA" have the same string hash.
    HTRequest* r = htrequestCreate(pool.get(), 300);
    // Under a hash that multiplies by 33, 65 * 33 + 98 and 66 * 33 + 65 both give 2243. Duplicates
    // must therefore be told by their text, not by the hash alone.
    htrequestSetHeader(r, "X", "Ab");
    htrequestSetHeader(r, "X", "BA");
    EXPECT_EQ(htrequestGetNumHeaders(r), 2);
}

TEST_F(HTRequestTest, FullHeaderTableRefusesMore) {
    HTRequest* r = htrequestCreate(pool.get(), 3);
    for (const char* name : {"A", "B", "C"}) EXPECT_EQ(htrequestSetHeader(r, name, "v"), 1);
    // Capturing starts after the three accepted headers, so the messages come from the two refused
    // calls.
    LogCapture log;
    EXPECT_EQ(htrequestSetHeader(r, "D", "v"), 0);
    EXPECT_EQ(htrequestSetCookie(r, "a=1"), 0);
    EXPECT_EQ(htrequestGetNumHeaders(r), 3);
    EXPECT_TRUE(log.contains("maximum number of request headers allowed has been reached."));
    EXPECT_TRUE(log.contains("lib_htrequest: htrequestSetCookie: too many headers"));
}

TEST_F(HTRequestTest, CookiesReplaceByNameAndCollectEveryValue) {
    HTRequest* r = htrequestCreate(pool.get(), 300);
    htrequestSetHeader(r, "Cookie", "a=1; JSESSIONID=old");
    htrequestSetHeader(r, "Cookie", "JSESSIONID=old");
    // The second header, whose text starts with the cookie's name, is replaced. The first holds
    // the name behind a=1 and stays as it was.
    EXPECT_EQ(htrequestSetCookie(r, "JSESSIONID=abc"), 1);
    EXPECT_STREQ(htrequestGetHeaders(r)[0]->value, "a=1; JSESSIONID=old");
    EXPECT_STREQ(htrequestGetHeaders(r)[1]->value, "JSESSIONID=abc");
    // A cookie needs an equals sign; a bare name is refused.
    EXPECT_EQ(htrequestSetCookie(r, "novalue"), 0);

    HTRequest* q = htrequestCreate(pool.get(), 300);
    htrequestSetHeader(q, "Cookie", "a=1; JSESSIONID=x");
    htrequestSetHeader(q, "cookie", "JSESSIONID=y, b");
    // Collects from both headers in table order, across the ';' and ',' separators and whatever
    // the case of the header name. The b without a value adds nothing.
    List* values = htrequestGetCookieValue(q, "JSESSIONID");
    ASSERT_TRUE(values);
    ListElement* iter = nullptr;
    EXPECT_STREQ(static_cast<char*>(listGetHead(values, &iter)), "x");
    EXPECT_STREQ(static_cast<char*>(listGetNext(values, &iter)), "y");
    EXPECT_EQ(listGetNext(values, &iter), nullptr);
    // The caller owns the returned list and has to destroy it.
    listDestroy(values);
    // The start of a cookie name is not a match, and without a match there is no list but null.
    EXPECT_EQ(htrequestGetCookieValue(q, "JSESSION"), nullptr);
    // Returns the whole text of the header holding the cookie, not just the cookie's value.
    EXPECT_STREQ(htrequestGetCookie(q, "JSESSIONID"), "a=1; JSESSIONID=x");
}

TEST_F(HTRequestTest, RequestWithoutBodyOnTheWire) {
    // Declared outside the block on purpose: at its end the stream is destroyed before the peer,
    // the close ends peerReceiveAll, and the head is compared after that.
    Received got;
    {
        LoopbackPeer peer([&got](int s) { got.head = peerReceiveAll(s); });
        StreamPtr stream(streamOn(peer));
        HTRequest* r = htrequestCreate(pool.get(), 300);
        htrequestSetURL(r, "/p");
        htrequestSetQueryString(r, "q=1");
        htrequestSetHeader(r, "Host", "shop");
        htrequestSetHeader(r, "Connection", "keep-alive");
        EXPECT_EQ(htrequestWrite(r, stream.get(), &source, -1, -1), OV_OK);
    }
    // GET is the method when none was set. There is no Expect header without a body, and
    // Connection was dropped.
    EXPECT_EQ(got.head, "GET /p?q=1 HTTP/1.1\r\nHost: shop\r\n\r\n");
}

// The answer text doubles as the label of the case.
struct ContinueCase {
    const char* answer;
    int expected;
    bool bodySent;
};
void PrintTo(const ContinueCase& c, std::ostream* os) { *os << c.answer; }

class ContinueExchange : public HTRequestTest, public ::testing::WithParamInterface<ContinueCase> {};

TEST_P(ContinueExchange, InterimAnswerDecidesWhetherTheBodyGoes) {
    const ContinueCase& c = GetParam();
    Received got;
    {
        LoopbackPeer peer(backEnd(got, c.answer, 10, false));
        StreamPtr stream(streamOn(peer));
        HTRequest* r = post("0123456789");
        EXPECT_EQ(htrequestWrite(r, stream.get(), &source, -1, -1), c.expected);
        // None of these three answers marks the stream retryable, in contrast to the two-field
        // answer in the next test.
        EXPECT_EQ(htrequestGetStreamRetryable(r), 0);
    }
    EXPECT_NE(got.head.find("Expect: 100-Continue\r\n\r\n"), std::string::npos);
    EXPECT_EQ(got.body, c.bodySent ? "0123456789" : "");
    // Unless the back end says 100, the browser is not read at all, so its body is still there for
    // another attempt.
    EXPECT_EQ(body.calls > 0, c.bodySent);
}

// 417 blames the request and ends it, while another error status lets the caller try again.
INSTANTIATE_TEST_SUITE_P(Answers, ContinueExchange,
                         ::testing::Values(ContinueCase{"HTTP/1.1 100 Continue\r\n\r\n", OV_OK, true},
                                           ContinueCase{"HTTP/1.1 417 Expectation Failed\r\n\r\n", OV_BAD_REQUEST,
                                                        false},
                                           ContinueCase{"HTTP/1.1 500 Oops\r\n\r\n", OV_RETRY, false}),
                         ReadableName());

TEST_F(HTRequestTest, InterimAnswerWithTwoFieldsIsRetryable) {
    Received got;
    // The status line has no reason phrase, so it splits into two fields instead of three.
    LoopbackPeer peer(backEnd(got, "HTTP/1.1 100\r\n\r\n", 10, false));
    StreamPtr stream(streamOn(peer));
    HTRequest* r = post("0123456789");
    EXPECT_EQ(htrequestWrite(r, stream.get(), &source, -1, -1), OV_RETRY);
    EXPECT_EQ(htrequestGetStreamRetryable(r), 1);
    EXPECT_EQ(body.calls, 0);
}

TEST_F(HTRequestTest, UnansweredExpectationTimesOutAsServerFailure) {
    Received got;
    LoopbackPeer peer(backEnd(got, "", 0, false));
    StreamPtr stream(streamOn(peer, 1));
    HTRequest* r = post("0123456789");
    EXPECT_EQ(htrequestWrite(r, stream.get(), &source, -1, -1), OV_SERVER_ERROR);
    const int error = rerror(streamGetIOHandle(stream.get()));
    // Both flags are needed: one says that time ran out, the other that it ran out while waiting
    // for the interim answer.
    EXPECT_NE(error & RIO_TIMEOUT_ERROR, 0);
    EXPECT_NE(error & RIO_HANDSHAKE_TIMEOUT, 0);
    EXPECT_EQ(body.calls, 0);
}

TEST_F(HTRequestTest, BrowserReadFailuresGiveTheirCodes) {
    // 413 from the browser's side becomes a bad request, the client error passes through
    // unchanged, and another status such as 500 is turned into a client error.
    const std::pair<int, int> cases[] = {
        {413, OV_BAD_REQUEST}, {OV_CLIENT_ERROR, OV_CLIENT_ERROR}, {500, OV_CLIENT_ERROR}};
    for (const auto& [status, expected] : cases) {
        Received got;
        LoopbackPeer peer(backEnd(got, "HTTP/1.1 100 Continue\r\n\r\n", 10, false));
        StreamPtr stream(streamOn(peer));
        HTRequest* r = post("0123456789");
        // Each read fails before any byte is taken, so the Browser's offset stays 0 for the next
        // round.
        body.failWith = status;
        EXPECT_EQ(htrequestWrite(r, stream.get(), &source, -1, -1), expected) << status;
        stream.reset();
    }
}

TEST_F(HTRequestTest, ChunkedUploadIsFramedAsReadFromTheBrowser) {
    const std::string content = peerRandomBytes(70000, 11);
    Received got;
    std::string raw;
    {
        LoopbackPeer peer([&got, &raw](int s) {
            got.head = peerReceiveUntil(s, "\r\n\r\n");
            peerSend(s, "HTTP/1.1 100 Continue\r\n\r\n");
            // Kept raw instead of going through dechunk, because the framing itself is compared
            // byte for byte.
            raw = peerReceiveAll(s);
        });
        StreamPtr stream(streamOn(peer));
        HTRequest* r = post(content, true);
        // The two pieces add up to 70000, so the second read reaches the end exactly and the third
        // returns 0.
        body.pieces = {65535, 4465};
        EXPECT_EQ(htrequestWrite(r, stream.get(), &source, -1, -1), OV_OK);
        EXPECT_EQ(body.reportedChunked, 1);
    }
    // One chunk per read, sizes in upper-case hexadecimal without leading zeros: 65535 is FFFF and
    // 4465 is 1171.
    const std::string expected =
        "FFFF\r\n" + content.substr(0, 65535) + "\r\n1171\r\n" + content.substr(65535) + "\r\n0\r\n\r\n";
    EXPECT_EQ(raw, expected);
}

// The writer learns the browser's framing only from the header; the body
// source is told, so that the host reads a body of another coding to its
// end the same way.
TEST_F(HTRequestTest, BodyInAnotherTransferCodingIsReportedAsNotChunked) {
    Received got;
    {
        LoopbackPeer peer(backEnd(got, "HTTP/1.1 100 Continue\r\n\r\n", 0, true));
        StreamPtr stream(streamOn(peer));
        HTRequest* r = post("abc", true);
        // The chunked header from post must go first; setting a different value would add a second
        // header instead of replacing it.
        htrequestSetHeader(r, "Transfer-Encoding", nullptr);
        htrequestSetHeader(r, "Transfer-Encoding", "gzip");
        EXPECT_EQ(htrequestWrite(r, stream.get(), &source, -1, -1), OV_OK);
    }
    EXPECT_EQ(body.reportedChunked, 0);
    // The body still arrives in chunks: the back end removed chunk framing to get this text.
    EXPECT_EQ(got.body, "abc");
}

TEST_F(HTRequestTest, WithoutABodySourceTheBrowserCountsAsGone) {
    Received got;
    LoopbackPeer peer(backEnd(got, "HTTP/1.1 100 Continue\r\n\r\n", 10, false));
    StreamPtr stream(streamOn(peer));
    HTRequest* r = post("0123456789");
    // The expectation is answered with 100, so the failure comes from the missing source and not
    // from the connection.
    EXPECT_EQ(htrequestWrite(r, stream.get(), nullptr, -1, -1), OV_CLIENT_ERROR);
    EXPECT_EQ(body.calls, 0);
}

TEST_F(HTRequestTest, ChunkedUploadBeyondPostSizeLimitIsRefused) {
    Received got;
    LoopbackPeer peer(backEnd(got, "HTTP/1.1 100 Continue\r\n\r\n", 0, true));
    StreamPtr stream(streamOn(peer));
    // A chunked upload announces no total, so the limit of 50000 can be applied only as the 70000
    // bytes are read.
    HTRequest* r = post(std::string(70000, 'z'), true);
    LogCapture log;
    EXPECT_EQ(htrequestWrite(r, stream.get(), &source, 50000, -1), OV_POST_TOO_LARGE);
    EXPECT_TRUE(log.contains("greater than the size limit; please adjust PostSizeLimit attribute"));
}

// A back end that answers the expectation and then resets the connection;
// the reset happens while the writer asks the browser for its second piece,
// so the writes that follow fail.
struct VanishingBackEnd {
    explicit VanishingBackEnd(Browser& browser)
        : peer([](int s) {
              peerReceiveUntil(s, "\r\n\r\n");
              peerSend(s, "HTTP/1.1 100 Continue\r\n\r\n");
              // Waits for one byte of the body, so the reset comes after the upload has begun.
              peerReceiveExactly(s, 1);
              // Lingering switched on with a time of 0 makes close send a reset instead of an
              // orderly end.
              struct linger reset = {1, 0};
              ::setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          }) {
        // Joining at the second read holds the writer until the script has ended. The first piece
        // must be on the wire by then, since the script waits for a byte of it. The hook holds
        // this object's address and has to be cleared before the object goes.
        browser.onRead = [this](int call) {
            if (call == 2) peer.join();
        };
    }
    LoopbackPeer peer;
};

// The first back end goes away in the middle of the body; the kept body is
// sent again, byte for byte, on a second connection.
class BodyResend : public HTRequestTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BodyResend, KeptBodyIsResentIdenticallyOnASecondStream) {
    const bool chunked = GetParam();
    const std::string content = peerRandomBytes(600000, 5);
    // 1048576 bytes leave room for the whole body of 600000, which is what makes a resend
    // possible.
    const int32_t keep = 1 << 20;
    HTRequest* r = post(content, chunked);
    body.pieces = {5000, 30000};
    {
        VanishingBackEnd gone(body);
        StreamPtr stream(streamOn(gone.peer));
        EXPECT_EQ(htrequestWrite(r, stream.get(), &source, -1, keep), OV_RETRY);
        // The caller can ask here whether the body was kept before it chooses another back end.
        EXPECT_EQ(htrequestGetContentBuffered(r), 1);
        // The hook points into gone, which is destroyed at the end of this block, while the
        // Browser is used again below.
        body.onRead = nullptr;
    }
    Received got;
    {
        LoopbackPeer second(backEnd(got, "HTTP/1.1 100 Continue\r\n\r\n", content.size(), chunked));
        StreamPtr stream(streamOn(second));
        // Same request and same source, but the Browser is not rewound: the bytes it gave out in
        // the first attempt have to come from the kept copy.
        EXPECT_EQ(htrequestWrite(r, stream.get(), &source, -1, keep), OV_OK);
    }
    EXPECT_EQ(got.body.size(), content.size());
    // A plain bool keeps a mismatch from printing both bodies of 600000 bytes.
    EXPECT_TRUE(got.body == content);
    // The repeated attempt still carries a single expectation.
    EXPECT_EQ(got.head.find("Expect: 100-Continue"), got.head.rfind("Expect: 100-Continue"));
}

INSTANTIATE_TEST_SUITE_P(Framing, BodyResend, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Chunked" : "ByLength"); });

TEST_F(HTRequestTest, BodyNotKeptMakesAWriteFailureFinal) {
    HTRequest* r = post(peerRandomBytes(600000, 6));
    body.pieces = {5000, 30000};
    VanishingBackEnd gone(body);
    StreamPtr stream(streamOn(gone.peer));
    // Same failure as in the resend test but with a keep limit of 0: part of the body is gone for
    // good, so the result is final.
    EXPECT_EQ(htrequestWrite(r, stream.get(), &source, -1, 0), OV_NO_RETRY);
    EXPECT_EQ(htrequestGetContentBuffered(r), 0);
    body.onRead = nullptr;
}

// Random bodies with random browser read sizes, both framings: the back end
// receives exactly what the browser sent.
class RandomBodies : public HTRequestTest, public ::testing::WithParamInterface<std::tuple<size_t, bool>> {};

TEST_P(RandomBodies, NoByteLostReorderedOrDuplicated) {
    const auto [size, chunked] = GetParam();
    // The seeds depend on size and framing alone, so a failing case gives the same bytes and
    // pieces when run again.
    const std::string content = peerRandomBytes(size, static_cast<unsigned>(size * 3 + chunked));
    HTRequest* r = post(content, chunked);
    std::mt19937 generator(static_cast<unsigned>(size));
    std::uniform_int_distribution<int> piece(1, 70000);
    // Small bodies end within the first few pieces. If a body outlasts all 40, the buffer size
    // alone bounds the remaining reads.
    for (int i = 0; i < 40; ++i) body.pieces.push_back(piece(generator));
    Received got;
    {
        LoopbackPeer peer(backEnd(got, "HTTP/1.1 100 Continue\r\n\r\n", size, chunked));
        StreamPtr stream(streamOn(peer));
        ASSERT_EQ(htrequestWrite(r, stream.get(), &source, -1, -1), OV_OK);
    }
    EXPECT_EQ(got.body.size(), content.size());
    EXPECT_TRUE(got.body == content);
}

// The sizes lie just below, at and just above 4096 and 65536, where an off-by-one at a buffer edge
// would show. Eight sizes with two framings make 16 tests.
INSTANTIATE_TEST_SUITE_P(Sizes, RandomBodies,
                         ::testing::Combine(::testing::Values(1, 4095, 4096, 4097, 65535, 65536, 65537, 123457),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             // GoogleTest wants letters and digits in these names, and each must
                             // be unique, as in Bytes4096Chunked.
                             return "Bytes" + std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "Chunked" : "ByLength");
                         });

TEST_F(HTRequestTest, ClientKeepsRetryCountAndReplacesItsStream) {
    HTClient* client = htclientCreate(pool.get(), 300);
    ASSERT_TRUE(client);
    // -1 means no limit, so a retry is allowed whatever the count.
    EXPECT_EQ(htclientGetRetryLimit(client), -1);
    EXPECT_EQ(htclientRetryAllowed(client), 1);
    // A limit of 0 already forbids the first retry.
    htclientSetRetryLimit(client, 0);
    EXPECT_EQ(htclientRetryAllowed(client), 0);
    htclientSetRetryLimit(client, 2);
    // With a limit of 2, a retry is allowed at count 1 and refused at count 2: the count must be
    // below the limit.
    EXPECT_EQ(htclientIncrementRetryCount(client), 1);
    EXPECT_EQ(htclientRetryAllowed(client), 1);
    htclientIncrementRetryCount(client);
    EXPECT_EQ(htclientRetryAllowed(client), 0);
    // Without a client there is no limit to apply, and the answer is yes.
    EXPECT_EQ(htclientRetryAllowed(nullptr), 1);

    // Starts as a text the peer cannot produce, so the empty result below proves that the script
    // ran to the end of the connection.
    std::string received = "unset";
    LoopbackPeer peer([&received](int s) { received = peerReceiveAll(s); });
    // The client owns the stream from here on, so the test must not destroy it itself.
    htclientSetStream(client, streamOn(peer));
    htclientSetStream(client, nullptr);  // destroys the old stream: the back end sees the end
    // received is written by the peer's script and may be read only after the join, which in turn
    // needs the stream to be closed.
    peer.join();
    EXPECT_EQ(received, "");

    // The copy takes over the limit of 2 but starts counting at 0, and has a request of its own.
    HTClient* copy = htclientDup(client);
    ASSERT_TRUE(copy);
    EXPECT_EQ(htclientGetRetryCount(copy), 0);
    EXPECT_EQ(htclientGetRetryLimit(copy), 2);
    EXPECT_NE(htclientGetRequest(copy), htclientGetRequest(client));
}

}  // namespace
