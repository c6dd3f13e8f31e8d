// The response reader against loopback back ends: status line and headers
// (folded, very long, Connection: Close), body framing by length, chunked or
// connection end, and malformed answers that must fail cleanly and quickly.
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib_handles.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_rio.h"
#include "lib_stream.h"
#include "log_capture.h"
#include "loopback_peer.h"
#include "readable_name.h"

namespace {

// One answer from a loopback back end, read through a stream with a
// 1-second I/O time-out.  The back end keeps the connection open after its
// answer unless told to close, so a reader that wants more data would wait.
class Answer {
public:
    // Raw text and flag are captured by value, so the back end's script holds its own copy and
    // does not depend on the caller's strings. The whole answer is sent in one go; with closeAfter
    // the script ends right after it, otherwise it waits until the client side closes.
    explicit Answer(std::string raw, bool closeAfter = false, int32_t maxHeaders = 300)
        : peer_([raw, closeAfter](int s) {
              peerSend(s, raw);
              if (!closeAfter) peerWaitForClose(s);
          }),
          pool_(mpoolCreate()) {
        // The stream takes over the client socket that the peer releases. The 1 is the I/O
        // time-out in seconds, which bounds every test where the back end falls silent.
        int rc = -1;
        stream_.reset(openStream(peer_.releaseClient(), 0, 1, nullptr, &rc));
        response = htresponseCreate(pool_.get(), maxHeaders);
    }

    Stream* stream() { return stream_.get(); }
    // Gives 1 once a head has been read and 0 when the answer is refused or broken. It may be
    // called again on the same connection to read the next answer into the same response.
    int read() { return htresponseRead(response, stream()); }

    // Reads the whole body; false when a piece failed (length -1).
    bool body(std::string& out, int32_t chunkSize = 0, std::vector<int32_t>* pieces = nullptr) {
        int32_t length = 0;
        // The bound turns a reader that never reports an end into a failed test instead of an
        // endless loop.
        for (int guard = 0; guard < 100000; ++guard) {
            char* piece = htresponseReadBody(response, stream(), chunkSize, &length);
            // Length 0 is the clean end of the body and -1 a failure. Pieces appended before a
            // failure stay in out, so a test can check what arrived ahead of it.
            if (!piece || length < 1) return length == 0;
            // Appended by length and not as a C string, because the random bodies may hold zero
            // bytes.
            out.append(piece, static_cast<size_t>(length));
            if (pieces) pieces->push_back(length);
        }
        // Reached only when the guard runs out, which counts as a failure.
        return false;
    }

    // Created from pool_ and not freed separately, so it must not be used after this Answer is
    // gone.
    HTResponse* response = nullptr;

private:
    // Members are destroyed in reverse order: first the stream, then the pool, last the peer. The
    // order matters because the back end may still be waiting for the client to close; with the
    // peer destroyed first, nothing would have ended that wait.
    LoopbackPeer peer_;
    std::unique_ptr<MPool, PoolCloser> pool_;
    std::unique_ptr<Stream, StreamCloser> stream_;
};

TEST(HTResponseHead, StatusHeadersFoldedValuesAndConnectionClose) {
    Answer a(
        "HTTP/1.1 200 All Good\r\nX: a\r\n b\r\nConnection: close\r\nSet-Cookie: s=1\r\n"
        "Content-Length: 3\r\n\r\nxyz");
    ASSERT_EQ(a.read(), 1);
    EXPECT_STREQ(htresponseGetProtocol(a.response), "HTTP/1.1");
    EXPECT_EQ(htresponseGetReturnCode(a.response), 200);
    EXPECT_STREQ(htresponseGetMessage(a.response), "All Good");
    // The name is matched without regard to case, and a folded value keeps its line break and
    // leading space as received.
    EXPECT_STREQ(htresponseGetHeader(a.response, "x"), "a\r\n b");
    // Connection is not kept as a header: it ends up as the closing state of the stream, checked
    // next.
    EXPECT_EQ(htresponseGetHeader(a.response, "Connection"), nullptr);
    EXPECT_EQ(streamIsClosing(a.stream()), 1);
    EXPECT_EQ(htresponseGetContentLength(a.response), 3);
    std::string body;
    EXPECT_TRUE(a.body(body));
    EXPECT_EQ(body, "xyz");
}

// A 304 may state the length of the body it stands for, here 10, without sending one. If that
// length were kept, the reader would wait for ten bytes that never come; -1 means no length is
// known.
TEST(HTResponseHead, NotModifiedDropsContentLengthAndHasNoBody) {
    Answer a("HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\nETag: e\r\n\r\n");
    ASSERT_EQ(a.read(), 1);
    EXPECT_EQ(htresponseGetHeader(a.response, "Content-Length"), nullptr);
    EXPECT_EQ(htresponseGetContentLength(a.response), -1);
    // Starts at a value other than 0, so the check below proves that the reader set it.
    int32_t length = 5;
    EXPECT_EQ(htresponseReadBody(a.response, a.stream(), 0, &length), nullptr);
    EXPECT_EQ(length, 0);
}

// A 503 makes the read return 0 so that the caller can try again, yet the status code and the
// headers, such as Retry-After, stay readable.
TEST(HTResponseHead, ServiceUnavailableIsRefusedAfterItsHeaders) {
    LogCapture log;
    Answer a("HTTP/1.1 503 Busy\r\nRetry-After: 5\r\n\r\n");
    EXPECT_EQ(a.read(), 0);
    EXPECT_EQ(htresponseGetReturnCode(a.response), 503);
    EXPECT_STREQ(htresponseGetHeader(a.response, "Retry-After"), "5");
    EXPECT_TRUE(log.contains("lib_htresponse: htresponseRead: Response code 503 received; retrying"));
}

// The table holds three headers: A, B and C fill it, D is dropped, and the read still succeeds.
// Valid indexes are then 0 to 2, so 3 and -1 both give null.
TEST(HTResponseHead, FullHeaderTableDropsTheRest) {
    Answer a("HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nContent-Length: 0\r\n\r\n", false, 3);
    ASSERT_EQ(a.read(), 1);
    EXPECT_EQ(htresponseGetNumHeaders(a.response), 3);
    EXPECT_EQ(htresponseGetHeader(a.response, "D"), nullptr);
    EXPECT_EQ(htresponseGetHeaderAtIndex(a.response, 3), nullptr);
    EXPECT_EQ(htresponseGetHeaderAtIndex(a.response, -1), nullptr);
}

// 300000 bytes pass, while the megabyte lines in MalformedAnswer are refused, so the limit lies
// between the two. The Content-Length behind the long line shows that parsing goes on at the right
// place.
TEST(HTResponseHead, LongHeaderValueUpToTheLimitIsKept) {
    const std::string value(300000, 'v');
    Answer a("HTTP/1.1 200 OK\r\nX-Long: " + value + "\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(a.read(), 1);
    EXPECT_EQ(htresponseGetHeader(a.response, "X-Long"), value);
    EXPECT_STREQ(htresponseGetHeader(a.response, "Content-Length"), "0");
}

// Both answers are sent together, and the first has no body, so the second read starts directly at
// the 201. Header A and the length 0 must not survive into it: without a Content-Length of its own
// the second answer reports -1.
TEST(HTResponseHead, ResponseIsResetForTheNextAttempt) {
    Answer a("HTTP/1.1 200 OK\r\nA: 1\r\nContent-Length: 0\r\n\r\nHTTP/1.1 201 Made\r\nB: 2\r\n\r\n");
    ASSERT_EQ(a.read(), 1);
    ASSERT_EQ(a.read(), 1);
    EXPECT_EQ(htresponseGetReturnCode(a.response), 201);
    EXPECT_EQ(htresponseGetHeader(a.response, "A"), nullptr);
    EXPECT_EQ(htresponseGetContentLength(a.response), -1);
}

// Builds the runs of interim answers on both sides of the limit: 10 in a row are accepted, 11 are
// refused.
std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// RFC 9112 makes the reason phrase optional; Tomcat leaves it out.
TEST(HTResponseHead, EmptyReasonPhraseIsAccepted) {
    // The space after 200 is what counts: the same line without it is the NoReasonPhrase case of
    // MalformedAnswer and is refused.
    Answer a("HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\nok");
    ASSERT_EQ(a.read(), 1);
    EXPECT_EQ(htresponseGetReturnCode(a.response), 200);
    EXPECT_STREQ(htresponseGetMessage(a.response), "");
    std::string body;
    EXPECT_TRUE(a.body(body));
    EXPECT_EQ(body, "ok");
}

// Equal values agree on where the body ends, so they are merged into one header. Differing ones, 5
// and 30 in MalformedAnswer, are refused.
TEST(HTResponseHead, RepeatedIdenticalContentLengthIsOneLength) {
    Answer a("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nxyz");
    ASSERT_EQ(a.read(), 1);
    EXPECT_EQ(htresponseGetContentLength(a.response), 3);
    EXPECT_EQ(htresponseGetNumHeaders(a.response), 1) << "the browser gets one Content-Length";
    std::string body;
    EXPECT_TRUE(a.body(body));
    EXPECT_EQ(body, "xyz");
}

// 5000000000 is above 2^32; cut to 32 bits it would read 705032704. Only the head is read, as the
// back end sends no body.
TEST(HTResponseHead, LengthsBeyond32BitsAreKept) {
    Answer a("HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n");
    ASSERT_EQ(a.read(), 1);
    EXPECT_EQ(htresponseGetContentLength(a.response), 5000000000LL);
}

// Interim answers ahead of the final one are dropped with their headers.
struct Interim {
    const char* name;
    std::string before;  // what comes ahead of the final answer
};
// Found by GoogleTest through the parameter's namespace, so a failure shows the case name and not
// the bytes of the struct.
void PrintTo(const Interim& c, std::ostream* os) { *os << c.name; }

class InterimAnswers : public ::testing::TestWithParam<Interim> {};

TEST_P(InterimAnswers, AreDroppedAndTheFinalAnswerRead) {
    Answer a(GetParam().before + "HTTP/1.1 201 Made\r\nContent-Length: 4\r\nX-Final: 1\r\n\r\ndone");
    ASSERT_EQ(a.read(), 1);
    EXPECT_EQ(htresponseGetReturnCode(a.response), 201);
    EXPECT_STREQ(htresponseGetMessage(a.response), "Made");
    // Just Content-Length and X-Final: headers of the interim answers must not be counted.
    EXPECT_EQ(htresponseGetNumHeaders(a.response), 2);
    EXPECT_EQ(htresponseGetHeader(a.response, "Link"), nullptr);
    // In the AsManyAsAllowed case each interim answer states a length of 7. Were one carried over,
    // it would clash with the final 4 or cut the body wrongly.
    EXPECT_EQ(htresponseGetContentLength(a.response), 4);
    // Interim answers are normal traffic, so the connection stays usable afterwards.
    EXPECT_EQ(streamIsClosing(a.stream()), 0);
    std::string body;
    EXPECT_TRUE(a.body(body));
    EXPECT_EQ(body, "done");
}

INSTANTIATE_TEST_SUITE_P(
    Before, InterimAnswers,
    ::testing::Values(Interim{"EarlyHints", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"},
                      Interim{"UnaskedContinue", "HTTP/1.1 100 Continue\r\n\r\n"},
                      Interim{"ContinueWithoutReason", "HTTP/1.1 100 \r\n\r\n"},
                      Interim{"ProcessingThenHints",
                              "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </b.js>\r\n\r\n"},
                      Interim{"AsManyAsAllowed",
                              repeated("HTTP/1.1 103 Early Hints\r\nContent-Length: 7\r\n\r\n", 10)}),
    ReadableName());

TEST(HTResponseBody, ContentLengthInPiecesOfTheDefaultBlock) {
    const std::string content = peerRandomBytes(100000, 3);
    Answer a("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + content);
    ASSERT_EQ(a.read(), 1);
    std::string body;
    std::vector<int32_t> pieces;
    EXPECT_TRUE(a.body(body, 0, &pieces));
    // A chunk size of 0 selects the default block of 65536 bytes, which leaves 100000 - 65536 =
    // 34464 for the second piece.
    EXPECT_EQ(pieces, (std::vector<int32_t>{65536, 34464}));
    EXPECT_TRUE(body == content);
}

// Whatever follows the semicolon of a chunk size line is skipped, also with a space before it, so
// the sizes are 5 and 3. The trailers are read past but do not become headers.
TEST(HTResponseBody, ChunkedWithExtensionsAndTrailers) {
    Answer a(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5;name=value\r\nhello\r\n3 ; x\r\nabc\r\n0\r\nTrailer-A: 1\r\nTrailer-B: 2\r\n\r\n");
    ASSERT_EQ(a.read(), 1);
    std::string body;
    std::vector<int32_t> pieces;
    EXPECT_TRUE(a.body(body, 0, &pieces));
    EXPECT_EQ(body, "helloabc");
    EXPECT_EQ(pieces, (std::vector<int32_t>{5, 3}));
    EXPECT_EQ(htresponseGetHeader(a.response, "Trailer-A"), nullptr);
    // No error means the reader stopped at the empty line behind the trailers. The back end keeps
    // the connection open, so reading further would have run into the time-out.
    EXPECT_EQ(rerror(streamGetIOHandle(a.stream())), 0);
}

// With neither a length nor chunks, the end of the connection is the regular end of the body and
// no error. The stream is marked closing, since it cannot carry another answer. 70000 bytes also
// take more than one default block.
TEST(HTResponseBody, WithoutLengthTheBodyEndsWithTheConnection) {
    const std::string content = peerRandomBytes(70000, 4);
    Answer a("HTTP/1.0 200 OK\r\n\r\n" + content, true);
    ASSERT_EQ(a.read(), 1);
    std::string body;
    EXPECT_TRUE(a.body(body));
    EXPECT_TRUE(body == content);
    EXPECT_EQ(streamIsClosing(a.stream()), 1);
}

// Here the same close is an error, because 1000 bytes were promised and 400 came. Those 400 are
// handed over first, and only the following call reports -1.
TEST(HTResponseBody, PeerClosingMidBodyDeliversWhatArrivedThenFails) {
    const std::string content = peerRandomBytes(400, 8);
    Answer a("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + content, true);
    ASSERT_EQ(a.read(), 1);
    std::string body;
    EXPECT_FALSE(a.body(body));
    EXPECT_EQ(body, content);
    EXPECT_EQ(htresponseGetError(a.response), HT_READ_FAILED);
}

// The connection stays open after nine of the 1000 bytes, so the failure comes from the time-out,
// and its flag tells this case from a peer that closed.
TEST(HTResponseBody, PeerStallingMidBodyTimesOut) {
    Answer a("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this");
    ASSERT_EQ(a.read(), 1);
    std::string body;
    EXPECT_FALSE(a.body(body));
    EXPECT_NE(rerror(streamGetIOHandle(a.stream())) & RIO_TIMEOUT_ERROR, 0);
}

// Malformed answers: each fails with a clear result, without waiting for
// data that will never come (the back end keeps the connection open).
struct Malformed {
    const char* name;
    std::string raw;
    bool headFails;  // otherwise the head is read and the body fails
    int32_t error;
};
void PrintTo(const Malformed& c, std::ostream* os) { *os << c.name; }

class MalformedAnswer : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedAnswer, FailsCleanly) {
    const Malformed& m = GetParam();
    Answer a(m.raw);
    if (m.headFails) {
        EXPECT_EQ(a.read(), 0);
    } else {
        ASSERT_EQ(a.read(), 1);
        std::string body;
        EXPECT_FALSE(a.body(body));
    }
    EXPECT_EQ(htresponseGetError(a.response), m.error);
    // After a malformed answer nobody can tell where the next one would start, so the connection
    // must not be used again.
    EXPECT_EQ(streamIsClosing(a.stream()), 1);
    EXPECT_EQ(rerror(streamGetIOHandle(a.stream())) & RIO_TIMEOUT_ERROR, 0) << "waited for more data";
}

// This head is valid by itself, so the cases built on it pass the head and fail in the body.
const std::string OK_CHUNKED = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Several numbers are picked to look right after an overflow: 18446744073709551621 is 2^64 + 5,
// which would wrap to the length of "hello", and 8000000000000000 in hex is 2^63, one above the
// largest signed 64-bit value. The header with a zero byte is joined from parts, as a plain
// literal would end at that byte.
INSTANTIATE_TEST_SUITE_P(
    Answers, MalformedAnswer,
    ::testing::Values(
        Malformed{"GarbageStatusLine", "garbage\r\n\r\n", true, HT_INVALID_FORMAT},
        Malformed{"NoReasonPhrase", "HTTP/1.1 200\r\n\r\n", true, HT_INVALID_FORMAT},
        Malformed{"NonNumericStatus", "HTTP/1.1 abc OK\r\n\r\n", true, HT_INVALID_FORMAT},
        Malformed{"HugeStatus", "HTTP/1.1 99999999999 OK\r\n\r\n", true, HT_INVALID_FORMAT},
        Malformed{"BinaryStatusLine", std::string("\x01\x02\xff\xfe \x80 \x7f\r\n\r\n"), true, HT_INVALID_FORMAT},
        Malformed{"NegativeContentLength", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", true, HT_INVALID_FORMAT},
        Malformed{"HugeContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", true,
                  HT_INVALID_FORMAT},
        Malformed{"ContentLengthWrapsAround", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551621\r\n\r\nhello",
                  true, HT_INVALID_FORMAT},
        Malformed{"SignedContentLength", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello", true, HT_INVALID_FORMAT},
        Malformed{"ContentLengthList", "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello", true, HT_INVALID_FORMAT},
        Malformed{"ConflictingContentLengths",
                  "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 30\r\n\r\nhello", true, HT_INVALID_FORMAT},
        Malformed{"ContentLengthThenChunked",
                  "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                  true, HT_INVALID_FORMAT},
        Malformed{"ChunkedThenContentLength",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                  true, HT_INVALID_FORMAT},
        Malformed{"UnaskedSwitchingProtocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", true,
                  HT_INVALID_FORMAT},
        Malformed{"EndlessInterimAnswers", repeated("HTTP/1.1 103 Early Hints\r\n\r\n", 11), true, HT_INVALID_FORMAT},
        Malformed{"InterimWithoutReasonSpace", "HTTP/1.1 100\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", true, HT_INVALID_FORMAT},
        Malformed{"NonNumericContentLength", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", true, HT_INVALID_FORMAT},
        Malformed{"HeaderWithoutColon", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", true, HT_INVALID_FORMAT},
        Malformed{"NulInHeader", std::string("HTTP/1.1 200 OK\r\nX-A: a") + '\0' + "b\r\n\r\n", true,
                  HT_INVALID_FORMAT},
        Malformed{"MegabyteHeaderLine", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", true,
                  HT_INVALID_FORMAT},
        Malformed{"MegabyteFoldedHeader",
                  "HTTP/1.1 200 OK\r\nX-Big: a\r\n" + std::string(300, ' ') + std::string(1 << 20, 'b') + "\r\n\r\n",
                  true, HT_INVALID_FORMAT},
        Malformed{"ChunkSizeNotHex", OK_CHUNKED + "zz\r\nhello\r\n", false, HT_READ_FAILED},
        Malformed{"ChunkSizeNegative", OK_CHUNKED + "-5\r\nhello\r\n", false, HT_READ_FAILED},
        Malformed{"ChunkSizeOverflow", OK_CHUNKED + "FFFFFFFFFFFFFFFFF\r\nhello\r\n", false, HT_READ_FAILED},
        // Taken modulo 2^64 this size would be 5, and the body would end
        // cleanly after "hello".
        Malformed{"ChunkSizeWrapsAround", OK_CHUNKED + "10000000000000005\r\nhello\r\n0\r\n\r\n", false,
                  HT_READ_FAILED},
        Malformed{"ChunkSizeBeyondSigned64Bits", OK_CHUNKED + "8000000000000000\r\nhello\r\n", false, HT_READ_FAILED},
        Malformed{"ChunkSizeTrailingGarbage", OK_CHUNKED + "5x\r\nhello\r\n", false, HT_READ_FAILED},
        Malformed{"ChunkDataWithoutLineEnd", OK_CHUNKED + "5\r\nhelloXY3\r\nabc\r\n0\r\n\r\n", false, HT_READ_FAILED}),
    ReadableName());

// The connection ends before a status line, which is reported as a failed read and not as a format
// error.
TEST(HTResponseHead, NothingAnsweredIsAReadFailure) {
    Answer a("", true);
    EXPECT_EQ(a.read(), 0);
    EXPECT_EQ(htresponseGetError(a.response), HT_READ_FAILED);
}

// The empty line that ends the headers is missing and the connection stays open. The error code
// equals that of a closed connection; only the time-out flag on the I/O handle differs.
TEST(HTResponseHead, StallInTheHeadersTimesOut) {
    Answer a("HTTP/1.1 200 OK\r\nX-A: 1\r\n");
    EXPECT_EQ(a.read(), 0);
    EXPECT_EQ(htresponseGetError(a.response), HT_READ_FAILED);
    EXPECT_NE(rerror(streamGetIOHandle(a.stream())) & RIO_TIMEOUT_ERROR, 0);
}

// Random bodies in the three framings, with sizes around the I/O buffer and
// the 64 KiB block, sent in uneven pieces: every byte arrives once, in order.
enum class Framing { Length, Chunked, Close };

const char* framingName(Framing framing) {
    switch (framing) {
        case Framing::Length:
            return "ByLength";
        case Framing::Chunked:
            return "Chunked";
        case Framing::Close:
            return "ToClose";
    }
    // For a value outside the enumerators; the switch has no default, so compilers can warn when a
    // new framing is left out.
    return "Unknown";
}

void PrintTo(Framing framing, std::ostream* os) { *os << framingName(framing); }

class RandomResponseBodies : public ::testing::TestWithParam<std::tuple<size_t, Framing>> {};

TEST_P(RandomResponseBodies, NoByteLostReorderedOrDuplicated) {
    const auto [size, framing] = GetParam();
    // The seed is fixed, so a failure can be repeated. Multiplying by 7 leaves room for the three
    // framings, which gives each combination its own content.
    const std::string content = peerRandomBytes(size, static_cast<unsigned>(size) * 7 + static_cast<unsigned>(framing));
    std::string raw = "HTTP/1.1 200 OK\r\n";
    if (framing == Framing::Length) raw += "Content-Length: " + std::to_string(size) + "\r\n\r\n" + content;
    if (framing == Framing::Close) raw += "\r\n" + content;
    if (framing == Framing::Chunked) {
        raw += "Transfer-Encoding: chunked\r\n\r\n";
        std::mt19937 generator(static_cast<unsigned>(size));
        std::uniform_int_distribution<size_t> chunk(1, 100000);
        for (size_t at = 0; at < size;) {
            // Each chunk has at least one byte, because a chunk of size 0 would end the body
            // early, and at most what is left.
            const size_t n = std::min(chunk(generator), size - at);
            char sizeLine[32];
            // Chunk sizes are written in hex: 4096 bytes are announced as "1000".
            std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", n);
            raw += sizeLine + content.substr(at, n) + "\r\n";
            at += n;
        }
        // The zero chunk ends the data, and the empty line after it says that no trailers follow.
        raw += "0\r\n\r\n";
    }
    Answer a(raw, framing == Framing::Close);
    ASSERT_EQ(a.read(), 1);
    std::string body;
    // The 5000 fits neither the sizes near 4096 nor those near 65536 evenly, so a large body is
    // gathered over many calls whose ends fall at odd places.
    EXPECT_TRUE(a.body(body, 5000));
    EXPECT_EQ(body.size(), content.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print up to 250001 random bytes; the
    // size check above gives the useful number.
    EXPECT_TRUE(body == content);
}

// Eight sizes times three framings make 24 tests, with sizes one below, at and one above both 4096
// and 65536, where off-by-one errors at a buffer's end would show.
INSTANTIATE_TEST_SUITE_P(Sizes, RandomResponseBodies,
                         ::testing::Combine(::testing::Values(1, 4095, 4096, 4097, 65535, 65536, 65537, 250001),
                                            ::testing::Values(Framing::Length, Framing::Chunked, Framing::Close)),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // parts are simply joined, as in Bytes4096Chunked.
                             return "Bytes" + std::to_string(std::get<0>(info.param)) +
                                    framingName(std::get<1>(info.param));
                         });

}  // namespace
