// How a handled request leaves the core: on every way out the reason is
// logged first, a failed handler's connection is closed next, and the
// request is ended exactly once, last.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core_config.h"
#include "lib_mpool.h"
#include "log_capture.h"
#include "ov_common.h"
#include "ov_config.h"
#include "ov_request_info.h"
#include "ov_result.h"
#include "readable_name.h"
#include "test_host.h"

namespace {

// The result the handler is to return, kept in a global because the handler is a plain function
// without state. The test sets it from the case before it sends the request.
int handlerResult = OV_OK;

int handlerReturningTheCaseResult(OVRequest*) { return handlerResult; }

const char ENDING[] = "ov_common: orvaneEndRequest: Ending the request";

// One way out of the core: the request and host behaviour that lead there, the code the caller
// gets, and the log lines that must come before the ending. An empty list, as for Success, leaves
// just the ending to check.
struct ExitCase {
    const char* name;
    const char* uri;  // null: the host hands over no URI
    const char* method;
    HeaderList headers;
    const char* remoteAddr;
    // What the host answers when the core asks it for extended request information.
    int extendedInfo;
    int handler;
    int rc;
    std::vector<std::string> linesInOrder;  // ENDING is expected after these
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

// True when every text occurs in a line, each in a later line than the one before.
bool appearInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& texts) {
    // The position carries over from one text to the next and is not reset. With lines A, B, C the
    // texts A, C are found, but C, A are not, because the search for A starts after C.
    auto line = lines.begin();
    for (const std::string& text : texts) {
        while (line != lines.end() && line->find(text) == std::string::npos) ++line;
        if (line == lines.end()) return false;
        // Steps past the matched line, so that one line cannot satisfy two texts.
        ++line;
    }
    return true;
}

class RequestExits : public ::testing::TestWithParam<ExitCase> {
protected:
    void SetUp() override {
        ASSERT_EQ(file.init("<Config RefreshInterval=\"-1\" TrustedProxyEnable=\"true\">"
                            "<TrustedProxyGroup><TrustedProxy Name=\"127.0.0.1\"/></TrustedProxyGroup>"
                            "<UriGroup Name=\"u\"><Uri Name=\"/app/*\"/></UriGroup>" +
                            serverGroupXml("g", {9001}, "PostSizeLimit=\"0\"") +
                            "<Route UriGroup=\"u\" ServerGroup=\"g\"/></Config>"),
                  OV_OK);
        requestHandler = handlerReturningTheCaseResult;
        // Removes the lines logged while loading, so the order and count checks see this request
        // alone.
        capture.clear();
    }
    void TearDown() override { requestHandler = orvaneRequestHandler; }

    int handle(const ExitCase& c) {
        if (!c.uri) return handleWithoutUri();
        BrowserRequest b;
        b.uri = c.uri;
        b.method = c.method;
        b.headers = c.headers;
        b.remoteAddr = c.remoteAddr;
        // The host name changes along with the address, so that neither one matches the trusted
        // proxy entry.
        if (std::string(c.remoteAddr) != "127.0.0.1") b.remoteHost = "not-a-proxy";
        b.extendedInfoResult = c.extendedInfo;
        BrowserAnswer answer;
        const int rc = TestHost::handle(b, answer);
        EXPECT_TRUE(answer.poolReleased);
        return rc;
    }

    // The uri of BrowserRequest is a std::string and cannot be null, so this case fills the core's
    // request record by hand. The encoded URI is set and uri is left as initialised, which makes
    // it the missing piece.
    int handleWithoutUri() {
        TestHost::install();
        RequestInfo info;
        requestInfoInit(&info);
        info.pool = mpoolCreate();
        info.hostname = "localhost";
        info.method = "GET";
        info.encodedUri = "/app/x";
        const int rc = orvaneHandleRequest(&info);
        // The pool is gone from the record even though the request failed to begin, so it must not
        // be destroyed again here.
        EXPECT_EQ(info.pool, nullptr);
        return rc;
    }

    CoreConfig file;
    LogCapture capture{LOG_DEBUG};
};

TEST_P(RequestExits, LogsTheReasonThenEndsOnce) {
    const ExitCase& c = GetParam();
    handlerResult = c.handler;
    EXPECT_EQ(handle(c), c.rc);
    // Whichever way the request left, it must have given back its configuration; a leftover
    // reference would show as 1.
    EXPECT_EQ(configGetReferenceCount(ovConfig), 0);
    const std::vector<std::string> lines = capture.lines();
    std::vector<std::string> expected = c.linesInOrder;
    expected.push_back(ENDING);
    EXPECT_TRUE(appearInOrder(lines, expected));
    EXPECT_EQ(capture.count(ENDING), 1);
    // Searches in the reverse order: a match would mean that orvaneHandleRequest logged something
    // after the ending. Since the ending occurs once, there is no second one to confuse the
    // search.
    EXPECT_FALSE(appearInOrder(lines, {ENDING, "ov_common: orvaneHandleRequest: "}))
        << "nothing of orvaneHandleRequest is logged after the request ended";
}

// Each failing row spoils one thing and leaves the rest valid. ClientRefused, for example,
// announces a length of 1 against the limit of 0. BrowserGone lists just the closing of the
// connection, while HandlerFails also expects a failure line before it.
const ExitCase EXIT_CASES[] = {
    {"BeginFails",
     nullptr,
     "GET",
     {},
     "127.0.0.1",
     OV_OK,
     OV_OK,
     OV_BAD_REQUEST,
     {"ov_common: orvaneBeginRequest: Request Info URI is NULL",
      "ov_common: orvaneHandleRequest: Failed to begin the request"}},
    {"NoRoute",
     "/elsewhere",
     "GET",
     {},
     "127.0.0.1",
     OV_OK,
     OV_OK,
     OV_NOT_HANDLED,
     {"ov_common: orvaneHandleRequest: Failed to find a server group"}},
    {"ExtendedInfoFails",
     "/app/x",
     "GET",
     {},
     "127.0.0.1",
     OV_FAILED,
     OV_OK,
     OV_FAILED,
     {"ov_common: orvaneHandleRequest: Failed to get extended info"}},
    {"UntrustedProxy",
     "/app/x",
     "GET",
     {},
     "192.0.2.1",
     OV_OK,
     OV_OK,
     OV_UNTRUSTED_PROXY,
     {"ov_common: orvaneHandleRequest: request did not pass through a trusted proxy"}},
    {"ClientRefused",
     "/app/x",
     "POST",
     {{"Content-Length", "1"}},
     "127.0.0.1",
     OV_OK,
     OV_OK,
     OV_POST_TOO_LARGE,
     {"ov_common: orvaneHandleRequest: Failed to create the client"}},
    {"HandlerFails",
     "/app/x",
     "GET",
     {},
     "127.0.0.1",
     OV_OK,
     OV_SERVER_ERROR,
     OV_SERVER_ERROR,
     {"ov_common: orvaneHandleRequest: Failed to handle request rc=2", "ov_common: orvaneCloseConnection"}},
    {"BrowserGone",
     "/app/x",
     "GET",
     {},
     "127.0.0.1",
     OV_OK,
     OV_CLIENT_ERROR,
     OV_CLIENT_ERROR,
     {"ov_common: orvaneCloseConnection"}},
    {"Success", "/app/x", "GET", {}, "127.0.0.1", OV_OK, OV_OK, OV_OK, {}},
};

INSTANTIATE_TEST_SUITE_P(EveryWayOut, RequestExits, ::testing::ValuesIn(EXIT_CASES), ReadableName());

}  // namespace
