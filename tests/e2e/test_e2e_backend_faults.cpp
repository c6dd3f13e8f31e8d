// Back ends that answer in unusual or broken ways, seen by a browser through
// ap13d and the plug-in: status lines without a reason phrase (as Tomcat
// writes them), chunked bodies that break off, interim answers ahead of the
// final one, and heads whose body could be delimited in two ways.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend_peer.h"
#include "e2e_farm.h"
#include "loopback_peer.h"
#include "readable_name.h"

using namespace ap13test;
using namespace e2etest;

namespace {

constexpr int browserWaitMs = 20000;

// Everything a browser received on one connection.
struct BrowserView {
    std::string raw;
    bool closedByServer = false;

    std::string statusLine() const { return raw.substr(0, raw.find("\r\n")); }
    std::string head() const { return raw.substr(0, raw.find("\r\n\r\n") + 2); }
    std::string body() const {
        const size_t end = raw.find("\r\n\r\n");
        return end == std::string::npos ? "" : raw.substr(end + 4);
    }
    bool hasHeader(const std::string& line) const { return head().find("\r\n" + line + "\r\n") != std::string::npos; }
};

// Sends one request and reads until the web server closes the connection,
// or until nothing more arrived for a while (a kept-alive connection).
BrowserView browse(int port, const std::string& request, int quietMs = browserWaitMs) {
    BrowserView view;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        if (fd >= 0) ::close(fd);
        return view;
    }
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, quietMs) <= 0) break;
        char buffer[16384];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            view.closedByServer = true;
            break;
        }
        view.raw.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return view;
}

std::string get(const std::string& path, bool keepAlive = false) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
}

// Whether the plug-in closes its end of a back-end connection (rather than
// keeping it for another request), within a generous bound.
bool pluginCloses(int socket) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        pollfd pfd{socket, POLLIN, 0};
        if (::poll(&pfd, 1, 200) <= 0) continue;
        char buffer[4096];
        if (::recv(socket, buffer, sizeof buffer, 0) <= 0) return true;
    }
    return false;
}

// A value one back-end script reports to the test.
class Outcome {
public:
    void set(bool value) {
        std::lock_guard<std::mutex> guard(mutex_);
        value_ = value;
        changed_.notify_all();
    }
    std::optional<bool> await(int seconds = 60) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(seconds), [this] { return value_.has_value(); });
        return value_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<bool> value_;
};

// ap13d with the plug-in in front of one scripted back end.
class ScriptedSite {
public:
    explicit ScriptedSite(BackendPeer::Script script) : backend(std::move(script)) {}
    bool start() {
        farm.simPorts = {backend.port()};
        FarmSettings settings;
        settings.sims = {{"scripted", "c1"}};
        return farm.start(settings);
    }
    int port() const { return farm.web.port; }

    BackendPeer backend;
    E2eFarm farm;  // stopped before the back end
};

// The first connection gets `answer` for its first request; whether the
// plug-in then closed it is reported unless the back end closes it itself.
// Later connections get a plain answer.
BackendPeer::Script answerFirstWith(std::string answer, bool backendCloses, std::shared_ptr<Outcome> closed) {
    return [answer = std::move(answer), backendCloses, closed](BackendConnection& c) {
        PeerRequest request;
        if (c.index() > 0) {
            while (c.read(request) && c.send(peerResponse(200, "plain")))
                ;
            return;
        }
        if (!c.read(request) || !c.send(answer)) return closed->set(false);
        if (backendCloses) return closed->set(true);
        closed->set(pluginCloses(c.socket()));
    };
}

// Status lines without a reason phrase: the browser gets the web server's
// reason for the code, and nothing counts as a failure of the back end.
struct ReasonCase {
    const char* name;
    int status;
    const char* browserStatusLine;
};
void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }

class E2eReasonlessStatusLine : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(E2eReasonlessStatusLine, GetsTheWebServersReason) {
    const ReasonCase& c = GetParam();
    const std::string answer =
        "HTTP/1.1 " + std::to_string(c.status) + " \r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello";
    ScriptedSite site([answer](BackendConnection& conn) {
        PeerRequest request;
        while (conn.read(request) && conn.send(answer))
            ;
    });
    ASSERT_TRUE(site.start()) << site.farm.startupErrors();
    // Several requests: a refused answer would mark the only server down
    // and fail the ones after it.
    for (int i = 0; i < 3; ++i) {
        const BrowserView view = browse(site.port(), get("/app/plain"));
        EXPECT_EQ(view.statusLine(), c.browserStatusLine) << view.raw;
        EXPECT_EQ(view.body(), "hello");
    }
    EXPECT_EQ(countLines(site.farm.pluginLogText(), "ERROR:"), 0u) << site.farm.pluginLogText();
}

INSTANTIATE_TEST_SUITE_P(Codes, E2eReasonlessStatusLine,
                         ::testing::Values(ReasonCase{"Ok", 200, "HTTP/1.1 200 OK"},
                                           ReasonCase{"Created", 201, "HTTP/1.1 201 Created"},
                                           ReasonCase{"NotFound", 404, "HTTP/1.1 404 Not Found"}),
                         ReadableName());

// Every request body goes out behind "Expect: 100-Continue": what the back
// end answers ahead of its 100, and how it writes it, must not stop the body.
struct ContinueCase {
    const char* name;
    std::string interim;      // the back end's answers before it reads the body
    std::string finalStatus;  // its final status line
};
void PrintTo(const ContinueCase& c, std::ostream* os) { *os << c.name; }

class E2eExpectContinue : public ::testing::TestWithParam<ContinueCase> {};

TEST_P(E2eExpectContinue, LetsTheBodyThrough) {
    const ContinueCase& c = GetParam();
    ScriptedSite site([c](BackendConnection& conn) {
        PeerRequest request;
        while (conn.read(request, false)) {
            const std::string* length = request.header("Content-Length");
            if (!length || !conn.send(c.interim)) return;
            const std::string body = "received=" + peerReceiveExactly(conn.socket(), std::stoul(*length));
            if (!conn.send(c.finalStatus + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body))
                return;
        }
    });
    ASSERT_TRUE(site.start()) << site.farm.startupErrors();
    const BrowserView view = browse(site.port(),
                                    "POST /app/form HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 11\r\n"
                                    "Connection: close\r\n\r\nfield=value");
    EXPECT_EQ(view.statusLine(), "HTTP/1.1 200 OK") << view.raw;
    EXPECT_EQ(view.body(), "received=field=value");
    EXPECT_EQ(countLines(site.farm.pluginLogText(), "ERROR:"), 0u) << site.farm.pluginLogText();
}

INSTANTIATE_TEST_SUITE_P(
    Interim, E2eExpectContinue,
    ::testing::Values(
        // As Tomcat writes it.
        ContinueCase{"ContinueWithoutReasonPhrase", "HTTP/1.1 100 \r\n\r\n", "HTTP/1.1 200 "},
        ContinueCase{"EarlyHintsAheadOfContinue",
                     "HTTP/1.1 103 Early Hints\r\nLink: </site.css>; rel=preload\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n",
                     "HTTP/1.1 200 OK"}),
    ReadableName());

// A chunked body that breaks off: the browser has the chunks that arrived,
// but never the last chunk, and its connection is closed, so the answer
// cannot pass for a complete one.  The back-end connection is not reused.
struct BrokenChunkCase {
    const char* name;
    std::string rest;  // what follows the first, good chunk
    bool backendCloses;
};
void PrintTo(const BrokenChunkCase& c, std::ostream* os) { *os << c.name; }

class E2eBrokenChunkedBody : public ::testing::TestWithParam<BrokenChunkCase> {};

TEST_P(E2eBrokenChunkedBody, ReachesTheBrowserAsTruncated) {
    const BrokenChunkCase& c = GetParam();
    auto closed = std::make_shared<Outcome>();
    ScriptedSite site(answerFirstWith(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n5\r\nhello\r\n" + c.rest,
        c.backendCloses, closed));
    ASSERT_TRUE(site.start()) << site.farm.startupErrors();
    // A kept-alive browser connection: only a cut ends it.
    const BrowserView view = browse(site.port(), get("/app/broken", true));
    EXPECT_EQ(view.statusLine(), "HTTP/1.1 200 OK") << view.raw;
    EXPECT_TRUE(view.hasHeader("Transfer-Encoding: chunked")) << view.raw;
    EXPECT_EQ(view.body(), "5\r\nhello\r\n") << "no last chunk may follow the chunks that arrived";
    EXPECT_TRUE(view.closedByServer);
    EXPECT_EQ(closed->await(), std::optional<bool>(true)) << "the back-end connection must not be kept";
}

INSTANTIATE_TEST_SUITE_P(Bodies, E2eBrokenChunkedBody,
                         ::testing::Values(BrokenChunkCase{"ClosedInTheMiddleOfAChunk", "10\r\nabc", true},
                                           BrokenChunkCase{"ChunkSizeNotHexadecimal", "zz\r\nabc\r\n0\r\n\r\n", false},
                                           // Taken modulo 2^64 this size would be 5.
                                           BrokenChunkCase{"ChunkSizeWrapsAround64Bits",
                                                           "10000000000000005\r\nworld\r\n0\r\n\r\n", false},
                                           BrokenChunkCase{"ChunkDataWithoutLineEnd", "3\r\nabcXY0\r\n\r\n", false}),
                         ReadableName());

// Interim answers (1xx) ahead of the final one: the web server cannot relay
// them, so they are dropped and the final answer is relayed; what cannot be
// an interim answer here fails like any malformed answer (500 with a single
// back end), promptly and with the back-end connection closed.
struct InterimCase {
    const char* name;
    std::string before;  // ahead of the final answer
    const char* browserStatusLine;
    const char* browserBody;
};
void PrintTo(const InterimCase& c, std::ostream* os) { *os << c.name; }

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

class E2eInterimAnswers : public ::testing::TestWithParam<InterimCase> {};

TEST_P(E2eInterimAnswers, NeverReachTheBrowser) {
    const InterimCase& c = GetParam();
    const bool refused = std::string(c.browserStatusLine) != "HTTP/1.1 200 OK";
    auto closed = std::make_shared<Outcome>();
    ScriptedSite site(answerFirstWith(c.before + "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone", false, closed));
    ASSERT_TRUE(site.start()) << site.farm.startupErrors();
    const BrowserView view = browse(site.port(), get("/app/interim"));
    EXPECT_EQ(view.statusLine(), c.browserStatusLine) << view.raw;
    EXPECT_EQ(countLines(view.raw, "HTTP/1.1 1"), 0u) << view.raw;
    if (!refused) {
        EXPECT_EQ(view.body(), c.browserBody);
    }
    EXPECT_TRUE(view.closedByServer);
    if (refused) {
        EXPECT_EQ(closed->await(), std::optional<bool>(true)) << "the back-end connection must not be kept";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, E2eInterimAnswers,
    ::testing::Values(
        InterimCase{"EarlyHints", "HTTP/1.1 103 Early Hints\r\nLink: </site.css>; rel=preload\r\n\r\n",
                    "HTTP/1.1 200 OK", "done"},
        InterimCase{"UnaskedContinue", "HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK", "done"},
        InterimCase{"ProcessingThenHints", "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 \r\nLink: </a.js>\r\n\r\n",
                    "HTTP/1.1 200 OK", "done"},
        InterimCase{"UnrequestedSwitchingProtocols",
                    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
                    "HTTP/1.1 500 Internal Server Error", ""},
        InterimCase{"EndlessInterimAnswers", repeated("HTTP/1.1 103 Early Hints\r\n\r\n", 50),
                    "HTTP/1.1 500 Internal Server Error", ""}),
    ReadableName());

// Heads whose body could be delimited in two ways would let the plug-in and
// the browser (or the next request on a pooled connection) disagree on where
// the answer ends: they are refused like any malformed answer, and the
// connection that carried them is closed.
struct FramingCase {
    const char* name;
    std::string answer;
};
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class E2eAmbiguousFraming : public ::testing::TestWithParam<FramingCase> {};

const std::string SMUGGLED = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nsmuggled";

TEST_P(E2eAmbiguousFraming, IsRefusedAndTheConnectionClosed) {
    auto closed = std::make_shared<Outcome>();
    ScriptedSite site(answerFirstWith(GetParam().answer + SMUGGLED, false, closed));
    ASSERT_TRUE(site.start()) << site.farm.startupErrors();
    const BrowserView view = browse(site.port(), get("/app/framing"));
    EXPECT_EQ(view.statusLine(), "HTTP/1.1 500 Internal Server Error") << view.raw;
    EXPECT_EQ(view.raw.find("smuggled"), std::string::npos) << view.raw;
    EXPECT_EQ(closed->await(), std::optional<bool>(true)) << "the back-end connection must not be kept";
}

INSTANTIATE_TEST_SUITE_P(
    Heads, E2eAmbiguousFraming,
    ::testing::Values(
        FramingCase{"DifferentLengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 30\r\n\r\nhello"},
        FramingCase{
            "LengthThenChunked",
            "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        FramingCase{
            "ChunkedThenLength",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 10\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        FramingCase{"SignedLength", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello"},
        FramingCase{"LengthWrapsAround64Bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551621\r\n\r\nhello"}),
    ReadableName());

// RFC 9112 allows a length repeated with the same value: one length, one
// Content-Length for the browser.
TEST(E2eAmbiguousFraming, RepeatedIdenticalLengthIsAccepted) {
    auto closed = std::make_shared<Outcome>();
    ScriptedSite site(
        answerFirstWith("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", false, closed));
    ASSERT_TRUE(site.start()) << site.farm.startupErrors();
    const BrowserView view = browse(site.port(), get("/app/framing"));
    EXPECT_EQ(view.statusLine(), "HTTP/1.1 200 OK") << view.raw;
    EXPECT_EQ(countLines(view.head(), "Content-Length: 5"), 1u) << view.raw;
    EXPECT_EQ(view.body(), "hello");
}

}  // namespace
