// The head of an answer means the same however it arrives: whole in one
// read (parsed in one pass from the connection's buffer) or in small pieces
// (read line by line).  Every case is read both ways from a loopback back
// end and must give the same status, texts, headers, framing, connection
// state, error and body; several cases are also checked against what they
// must mean.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "lib_handles.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_stream.h"
#include "loopback_peer.h"
#include "readable_name.h"

namespace {

// Everything a reader of the answer can see.
struct Reading {
    int result = -1;
    int32_t status = 0;
    std::string protocol;
    std::string message;
    std::vector<std::pair<std::string, std::string>> headers;
    int64_t contentLength = 0;
    int32_t chunked = 0;
    int32_t error = 0;
    int closing = 0;
    bool bodyComplete = false;
    std::string body;
};

std::ostream& operator<<(std::ostream& os, const Reading& r) {
    os << "result " << r.result << ", status " << r.status << " |" << r.protocol << "|" << r.message << "|, "
       << r.headers.size() << " headers:";
    for (const auto& [name, value] : r.headers) os << " |" << name << "|=|" << value << "|";
    return os << ", length " << r.contentLength << ", chunked " << r.chunked << ", error " << r.error << ", closing "
              << r.closing << ", body " << (r.bodyComplete ? "complete" : "failed") << " |" << r.body << "|";
}

bool operator==(const Reading& a, const Reading& b) {
    return a.result == b.result && a.status == b.status && a.protocol == b.protocol && a.message == b.message &&
           a.headers == b.headers && a.contentLength == b.contentLength && a.chunked == b.chunked &&
           a.error == b.error && a.closing == b.closing && a.bodyComplete == b.bodyComplete && a.body == b.body;
}

std::string text(const char* value) { return value ? value : "(null)"; }

// Reads one answer that a back end sends in pieces of pieceSize bytes (0:
// at once) before it closes the connection; the body is read as well when
// the head was.
Reading readAnswer(const std::string& raw, size_t pieceSize) {
    LoopbackPeer peer([raw, pieceSize](int s) { peerSend(s, raw, pieceSize, pieceSize ? 2000 : 0); });
    std::unique_ptr<MPool, PoolCloser> pool(mpoolCreate());
    int rc = -1;
    std::unique_ptr<Stream, StreamCloser> stream(openStream(peer.releaseClient(), 0, 5, nullptr, &rc));
    HTResponse* response = htresponseCreate(pool.get(), 300);
    Reading r;
    r.result = htresponseRead(response, stream.get());
    r.status = htresponseGetReturnCode(response);
    r.protocol = text(htresponseGetProtocol(response));
    r.message = text(htresponseGetMessage(response));
    for (int i = 0; i < htresponseGetNumHeaders(response); ++i) {
        const HTHeader* h = htresponseGetHeaderAtIndex(response, i);
        r.headers.emplace_back(text(htheaderGetName(h)), text(htheaderGetValue(h)));
    }
    r.contentLength = htresponseGetContentLength(response);
    r.chunked = htresponseGetChunked(response);
    if (r.result == 1) {
        int32_t length = 0;
        for (int guard = 0; guard < 1000; ++guard) {
            char* piece = htresponseReadBody(response, stream.get(), 0, &length);
            if (!piece || length < 1) break;
            r.body.append(piece, static_cast<size_t>(length));
        }
        r.bodyComplete = length == 0;
    }
    r.error = htresponseGetError(response);
    r.closing = streamIsClosing(stream.get());
    return r;
}

struct HeadCase {
    const char* name;
    std::string raw;
};
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class HeadArrival : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeadArrival, WholeOrInPiecesMeansTheSame) {
    const Reading whole = readAnswer(GetParam().raw, 0);
    const Reading pieces = readAnswer(GetParam().raw, 7);
    EXPECT_EQ(whole, pieces) << "whole: " << whole << "\npieces: " << pieces;
}

const std::string OK = "HTTP/1.1 200 OK\r\n";

// A head of count headers (then Content-Length and the blank line); with
// folded, every third value goes on over a continuation line.
std::string manyHeaders(int count, bool folded) {
    std::string raw = OK;
    for (int i = 0; i < count; ++i) {
        raw += "X-H" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
        if (folded && i % 3 == 0) raw += "\t more " + std::to_string(i) + "\r\n";
    }
    return raw + "Content-Length: 2\r\n\r\nok";
}

INSTANTIATE_TEST_SUITE_P(
    Heads, HeadArrival,
    ::testing::Values(
        HeadCase{"Typical", OK + "Server: peer\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"},
        HeadCase{"FoldedValue", OK + "X: a\r\n b\r\n\tc\r\nContent-Length: 0\r\n\r\n"},
        HeadCase{"EmptyFirstLineOfAFoldedValue", OK + "X:\r\n b\r\nContent-Length: 0\r\n\r\n"},
        HeadCase{"EmptyAndBlankValues", OK + "X-Empty:\r\nX-Blank:   \t\r\nContent-Length: 0\r\n\r\n"},
        HeadCase{"BareLineFeeds", "HTTP/1.1 200 OK\nA: 1\nB:  two words \nContent-Length: 2\n\nhi"},
        HeadCase{"CarriageReturnInsideAValue", OK + "X: a\rb\nY: c\rd\r\nContent-Length: 0\r\n\r\n"},
        HeadCase{"CarriageReturnInsideTheReason", "HTTP/1.1 200 Fi\rne\r\nContent-Length: 0\r\n\r\n"},
        HeadCase{"EmptyReason", "HTTP/1.1 200 \r\nContent-Length: 1\r\n\r\nz"},
        HeadCase{"BlanksAroundTheStatusLine", "  HTTP/1.0   404   Not  Found \r\nContent-Length: 0\r\n\r\n"},
        HeadCase{"FirstHeaderBeginsWithABlank", OK + " X: 1\r\nContent-Length: 0\r\n\r\n"},
        HeadCase{"BlankLineOfSpacesEndsTheHead", OK + "A: 1\r\n   \r\nContent-Length: 9\r\n\r\n"},
        HeadCase{"ColonsInTheValue", OK + "Location: http://host:8080/a?b=c:d\r\nContent-Length: 0\r\n\r\n"},
        HeadCase{"ConnectionClose", OK + "Connection: CLOSE\r\nContent-Length: 3\r\n\r\nabc"},
        HeadCase{"ConnectionKeepAlive", OK + "Connection: keep-alive\r\nContent-Length: 3\r\n\r\nabc"},
        HeadCase{"ContinueThenTheAnswer", "HTTP/1.1 100 Continue\r\n\r\n" + OK + "Content-Length: 2\r\n\r\nok"},
        HeadCase{"Chunked", OK + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n"},
        HeadCase{"UntilTheConnectionEnds", OK + "Content-Type: text/plain\r\n\r\nall of it"},
        HeadCase{"NotModifiedWithALength", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\nETag: e\r\n\r\n"},
        HeadCase{"RepeatedEqualLengths", OK + "Content-Length: 2\r\ncontent-length: 2\r\n\r\nhi"},
        HeadCase{"ServiceUnavailable", "HTTP/1.1 503 Busy\r\nRetry-After: 5\r\nContent-Length: 4\r\n\r\nbusy"},
        HeadCase{"ManyHeaders",
                 [] {
                     std::string raw = OK;
                     for (int i = 0; i < 60; ++i) raw += "X-H" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
                     return raw + "Content-Length: 0\r\n\r\n";
                 }()},
        // A whole head's line ends are noted for up to 64 lines: one that
        // fills them, one a line longer, and folds past them.
        HeadCase{"SixtyFourLines", manyHeaders(61, false)}, HeadCase{"SixtyFiveLines", manyHeaders(62, false)},
        HeadCase{"FoldedValuesBeyondSixtyFourLines", manyHeaders(70, true)},
        HeadCase{"HeadEndsWithTheData", OK + "A: 1\r\n"},
        HeadCase{"HeaderWithoutColon", OK + "A: 1\r\nno colon\r\n\r\n"},
        HeadCase{"GarbageStatusLine", "garbage\r\nA: 1\r\n\r\n"},
        HeadCase{"ConflictingLengths", OK + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
        HeadCase{"LengthAndChunked", OK + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"},
        HeadCase{"NulInAHeader", OK + std::string("X: a\0b\r\n\r\n", 9)}),
    ReadableName());

// What a head read whole from the buffer gives, case by case.
TEST(HeadReadWhole, FoldedAndEmptyValuesKeepTheirInnerLineEnds) {
    const Reading r = readAnswer(OK + "X: a\r\n b\r\nY:\r\n c\r\nZ:\r\nContent-Length: 0\r\n\r\n", 0);
    ASSERT_EQ(r.result, 1);
    const decltype(r.headers) expected = {{"X", "a\r\n b"}, {"Y", " c"}, {"Z", ""}, {"Content-Length", "0"}};
    EXPECT_EQ(r.headers, expected);
}

TEST(HeadReadWhole, WhatFollowsTheHeadIsLeftForTheBody) {
    // Two answers back to back: the second head stays buffered behind the
    // first body.
    LoopbackPeer peer([](int s) {
        peerSend(s, OK + "Content-Length: 3\r\n\r\nabc" + "HTTP/1.1 201 Made\r\nContent-Length: 2\r\n\r\nde");
        peerWaitForClose(s);
    });
    std::unique_ptr<MPool, PoolCloser> pool(mpoolCreate());
    int rc = -1;
    std::unique_ptr<Stream, StreamCloser> stream(openStream(peer.releaseClient(), 0, 5, nullptr, &rc));
    HTResponse* response = htresponseCreate(pool.get(), 300);
    std::string bodies;
    for (int32_t expected : {200, 201}) {
        ASSERT_EQ(htresponseRead(response, stream.get()), 1);
        EXPECT_EQ(htresponseGetReturnCode(response), expected);
        int32_t length = 0;
        while (char* piece = htresponseReadBody(response, stream.get(), 0, &length))
            bodies.append(piece, static_cast<size_t>(length));
        EXPECT_EQ(length, 0);
    }
    EXPECT_EQ(bodies, "abcde");
}

}  // namespace
