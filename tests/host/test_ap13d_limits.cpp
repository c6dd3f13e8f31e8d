// Numbers in a request that ap13d reads (Content-Length, chunk sizes, the
// port of Host): one a module could not hold, or one beyond LimitRequestBody,
// is answered at once and the connection closed, and the access log records
// the answer that was sent.  A long Timeout makes a server that waits for a
// body it will never use miss the client's (shorter) patience.
#include <gtest/gtest.h>

#include <thread>

#include "ap13_server.h"
#include "http_client_raw.h"
#include "readable_name.h"

using namespace ap13test;

namespace {

// Sends one request per case to a freshly started server and follows it through the answer, the
// closing of the connection and the access log. Head and body are kept apart in a case because the
// first line of the head serves twice: it is sent, and later it is the key to the log entry. The
// log is looked at last and by polling, as its line may appear after the client has its answer. A
// separate test at the end takes the other side of the limits, where the request must succeed.
struct NumberCase {
    const char* name;
    std::string head;       // sent with an empty line after it
    std::string body;       // sent after the head (a chunked body's start)
    long limitRequestBody;  // 0: none
    int status;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class Ap13dNumbers : public ::testing::TestWithParam<NumberCase> {};

// Searches for the request line with its quotes and returns the text from the opening quote to the
// end of that line, such as "POST /mod/x HTTP/1.1" 400 and what follows. It gives up after 250
// tries of 20 ms, 5 seconds, and returns an empty string, which fails the caller's check. The
// first match suffices because each server here gets a single request.
std::string accessLogLineOf(const Ap13dServer& server, const std::string& requestLine) {
    for (int i = 0; i < 250; ++i) {
        std::string log = readFile(server.accessLog);
        size_t at = log.find("\"" + requestLine + "\"");
        if (at != std::string::npos) return log.substr(at, log.find('\n', at) - at);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
}

TEST_P(Ap13dNumbers, AreAnsweredAtOnceAndLoggedAsAnswered) {
    const NumberCase& c = GetParam();
    Ap13dServer server;
    // A limit of 0 leaves the directive out altogether instead of writing a zero into the
    // configuration.
    std::string extra = c.limitRequestBody ? "LimitRequestBody " + std::to_string(c.limitRequestBody) + "\n" : "";
    ASSERT_TRUE(server.start(Ap13dSettings{60, 1, 2, true, extra}));
    RawHttpClient client;
    ASSERT_TRUE(client.connect(server.port));
    ASSERT_TRUE(client.send(c.head + "\r\n" + c.body));
    auto reply = client.read(false, 10000);
    ASSERT_TRUE(reply) << "no answer while the server waits for a body that cannot be";
    EXPECT_EQ(reply->status(), c.status);
    // After a refused length the server cannot tell where the next request would begin; on a
    // connection kept open, leftover body bytes would be read as a request.
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(client.closedByPeer(5000));

    std::string requestLine = c.head.substr(0, c.head.find("\r\n"));
    std::string logged = accessLogLineOf(server, requestLine);
    // The quote and the spaces around the number tie it to the status field, so a byte count of
    // 400 cannot match.
    EXPECT_NE(logged.find("\" " + std::to_string(c.status) + " "), std::string::npos) << "logged: " << logged << "\n"
                                                                                      << readFile(server.errorLog);
}

// Wrapped in std::string where it is appended below, since a literal and a char array cannot be
// joined with +.
const char chunked[] = "Transfer-Encoding: chunked\r\n";

// 2147483648 is one more than a signed 32-bit number holds. Cut to 32 bits, 4294967297 would
// become 1, and 18446744073709551617 would become 1 in 64 bits. The hexadecimal chunk size in
// ChunkWrappingTo5 is 2^64 + 5; wrapped, it would fit "hello" exactly and look valid. With a limit
// of 1000 the same 2^31 gives 413 instead of 400, so the limit decides first.
INSTANTIATE_TEST_SUITE_P(
    Requests, Ap13dNumbers,
    ::testing::Values(
        NumberCase{"LengthOf2Pow31ToModule", "POST /mod/x HTTP/1.1\r\nHost: a\r\nContent-Length: 2147483648\r\n", "", 0,
                   400},
        NumberCase{"LengthOf2Pow32PlusOneToModule", "POST /mod/x HTTP/1.1\r\nHost: a\r\nContent-Length: 4294967297\r\n",
                   "", 0, 400},
        NumberCase{"LengthOf2Pow31ToDocument", "GET /index.html HTTP/1.1\r\nHost: a\r\nContent-Length: 2147483648\r\n",
                   "", 0, 400},
        NumberCase{"LengthAbove64Bits", "POST /mod/x HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551617\r\n",
                   "", 0, 400},
        NumberCase{"LengthOf2Pow31AboveLimit", "POST /mod/x HTTP/1.1\r\nHost: a\r\nContent-Length: 2147483648\r\n", "",
                   1000, 413},
        NumberCase{"ChunkOf2Pow31ToModule", "POST /mod/x HTTP/1.1\r\nHost: a\r\n" + std::string(chunked),
                   "80000000\r\nabc", 0, 400},
        NumberCase{"ChunkOf60BitsToModule", "POST /mod/x HTTP/1.1\r\nHost: a\r\n" + std::string(chunked),
                   "fffffffffffffff\r\nabc", 0, 400},
        NumberCase{"ChunkWrappingTo5", "POST /mod/x HTTP/1.1\r\nHost: a\r\n" + std::string(chunked),
                   "10000000000000005\r\nhello\r\n0\r\n\r\n", 0, 400},
        NumberCase{"NegativeChunk", "POST /mod/x HTTP/1.1\r\nHost: a\r\n" + std::string(chunked),
                   "-5\r\nhello\r\n0\r\n\r\n", 0, 400},
        NumberCase{"ChunkOf2Pow31ToDocument", "GET /index.html HTTP/1.1\r\nHost: a\r\n" + std::string(chunked),
                   "80000000\r\nabc", 0, 400},
        NumberCase{"ChunkOf2Pow31ToDocumentAboveLimit",
                   "GET /index.html HTTP/1.1\r\nHost: a\r\n" + std::string(chunked), "80000000\r\nabc", 1000, 413},
        NumberCase{"HostPortAbove65535", "GET /mod/x HTTP/1.1\r\nHost: a:65536\r\n", "", 0, 400},
        NumberCase{"HostPortOf99999", "GET /index.html HTTP/1.1\r\nHost: a:99999\r\n", "", 0, 400}),
    ReadableName());

// The largest numbers that fit are still taken.
TEST(Ap13dNumbersInRange, LargestPortAndChunkSizeWithLeadingZerosAreAccepted) {
    // 65535 is the largest 16-bit port. The chunk size has more than sixteen hexadecimal digits
    // yet its value is 5, so a reader that judged by the number of digits would refuse it wrongly.
    Ap13dServer server;
    ASSERT_TRUE(server.start(Ap13dSettings{60, 1, 2, true, ""}));
    RawHttpClient client;
    ASSERT_TRUE(client.connect(server.port));
    auto reply = client.request(
        "POST /mod/in-range HTTP/1.1\r\nHost: a:65535\r\nTransfer-Encoding: chunked\r\n\r\n"
        "0000000000000000005\r\nhello\r\n0\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 200);
    EXPECT_NE(reply->body.find("body-length=5\n\nhello"), std::string::npos) << reply->body;
}

}  // namespace
