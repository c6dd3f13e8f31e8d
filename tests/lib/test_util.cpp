/*
 * Exercises the helper functions for URIs, Host headers, text, formatting, file checks and log
 * levels. Most tests feed a function fixed inputs and compare its result, then look in the
 * captured log for the message that a bad input must produce. The shared fixture gives each test a
 * fresh memory pool and its own log capture, so no test sees strings or messages left by another.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "lib_mpool.h"
#include "lib_util.h"
#include "log_capture.h"
#include "ov_os.h"

namespace {

// Strings taken from the pool are not freed one by one; they go with the pool in TearDown and must
// not be used after it. The capture takes messages from trace level up, so low-level ones can be
// checked as well.
class Util : public ::testing::Test {
protected:
    void SetUp() override { pool = mpoolCreate(); }
    void TearDown() override { mpoolDestroy(pool); }
    MPool* pool = nullptr;
    LogCapture capture{LOG_TRACE};
};

TEST_F(Util, EncodeURI) {
    // The input is treated as a plain path: a question mark becomes %3F, and a percent sign is
    // encoded again even when it starts an escape, so "%41" turns into "%2541".
    const std::pair<const char*, const char*> cases[] = {
        {"/a b?c=%41", "/a%20b%3Fc=%2541"},
        {"/plain/path-._~!$&'()*+,;=:@", "/plain/path-._~!$&'()*+,;=:@"},
        {"/\"#<>[\\]^`{|}", "/%22%23%3C%3E%5B%5C%5D%5E%60%7B%7C%7D"},
        {"/\x01\x1f\x7f\x80\xff", "/%01%1F%7F%80%FF"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        const char* encoded = encodeURI(pool, in);
        ASSERT_NE(encoded, nullptr);
        EXPECT_STREQ(encoded, out);
    }
    EXPECT_EQ(encodeURI(nullptr, "/x"), nullptr);
    EXPECT_EQ(encodeURI(pool, nullptr), nullptr);
    EXPECT_TRUE(capture.contains("lib_util: encodeURI: Null memory pool or uri"));
    // A long path grows the pool rather than failing.
    const std::string longPath(100000, ' ');
    const char* encoded = encodeURI(pool, longPath.c_str());
    ASSERT_NE(encoded, nullptr);
    // Each of the 100000 spaces becomes the three characters %20.
    EXPECT_EQ(std::string(encoded).size(), 300000u);
}

TEST_F(Util, UriTrimQuery) {
    const char* uri = "/x?y";
    const char* trimmed = uriTrimQuery(pool, uri);
    EXPECT_STREQ(trimmed, "/x");
    // The addresses are compared: cutting a query gives a new string and leaves the input alone,
    // while a URI without a query comes back as the same pointer.
    EXPECT_NE(trimmed, uri);
    const char* noQuery = "/x";
    EXPECT_EQ(uriTrimQuery(pool, noQuery), noQuery);
    // Nothing is left in front of the question mark, which counts as a failure and not as an empty
    // result.
    EXPECT_EQ(uriTrimQuery(pool, "?y"), nullptr);
    EXPECT_TRUE(capture.contains("lib_util: uriTrimQuery: Zero length uri."));
    EXPECT_EQ(uriTrimQuery(nullptr, "/x"), nullptr);
    EXPECT_EQ(uriTrimQuery(pool, nullptr), nullptr);
}

// A null host marks the row whose name is longer than the buffer and is compared with the cut text
// instead.
struct HostCase {
    const char* header;
    const char* scheme;
    int ok;
    const char* host;
    int port;
};

TEST_F(Util, ParseHostHeader) {
    const std::string longName(2000, 'h');
    // Without a port the scheme decides: 443 for https, 80 for http in any case and for an unknown
    // scheme. A port that is present but empty, not a number or outside 1 to 65535 gives the
    // caller's default 7777, and a missing header gives the default host too.
    const HostCase cases[] = {
        {"shop:8080", "http", 1, "shop", 8080},
        {"shop", "https", 1, "shop", 443},
        {"shop", "HTTP", 1, "shop", 80},
        {"shop", "gopher", 1, "shop", 80},
        {"shop:0", "http", 1, "shop", 7777},
        {"shop:-5", "http", 1, "shop", 7777},
        {"shop:abc", "http", 1, "shop", 7777},
        {"shop:99999999999999999999", "http", 1, "shop", 7777},
        {"shop:65536", "http", 1, "shop", 7777},
        {"shop:", "http", 1, "shop", 7777},
        {"[fe80::1]:81", "http", 1, "fe80::1", 81},
        {"[fe80::1]", "https", 1, "fe80::1", 443},
        {"[::1]junk", "http", 1, "::1", 80},
        {"[fe80::1", "http", 0, "", 0},
        {"[", "http", 0, "", 0},
        {"", "http", 1, "", 80},
        {":80", "http", 1, "", 80},
        {nullptr, "http", 1, "default.example", 7777},
        {longName.c_str(), "http", 1, nullptr, 80},
    };
    for (const HostCase& c : cases) {
        char host[256] = "untouched";
        int port = -1;
        const int ok = parseHostHeader(c.header, c.scheme, host, sizeof host, &port, "default.example", 7777);
        EXPECT_EQ(ok, c.ok) << (c.header ? c.header : "(null)");
        // After a failure the host and port are not looked at, so the values in such rows carry no
        // meaning.
        if (!ok) continue;
        EXPECT_EQ(port, c.port) << (c.header ? c.header : "(null)");
        if (c.host)
            EXPECT_STREQ(host, c.host);
        else
            EXPECT_EQ(std::string(host), std::string(255, 'h'));  // cut to the buffer
    }
    EXPECT_TRUE(capture.contains("lib_util: parseHostHeader: invalid IPv6 format |[fe80::1|"));
    EXPECT_TRUE(capture.contains("lib_util: parseHostHeader: Unrecognized scheme 'gopher'"));
    int port = 0;
    char host[16];
    // Each of these three calls leaves out one required pointer; a null header, by contrast, is
    // accepted in the table above.
    EXPECT_EQ(parseHostHeader("a", nullptr, host, sizeof host, &port, "d", 1), 0);
    EXPECT_EQ(parseHostHeader("a", "http", nullptr, sizeof host, &port, "d", 1), 0);
    EXPECT_EQ(parseHostHeader("a", "http", host, sizeof host, nullptr, "d", 1), 0);
    EXPECT_TRUE(capture.contains("lib_util: parseHostHeader: Null pointer"));
}

TEST_F(Util, WhitespaceAndSearch) {
    EXPECT_STREQ(skipWS(" \t\r\nx y"), "x y");
    EXPECT_STREQ(skipWS(" \t"), "");
    // trim writes into its argument, so it needs an array and not a literal. It cuts at the first
    // line end, which also drops the "rest" behind it.
    char text[] = "value\nrest\r";
    trim(text);
    EXPECT_STREQ(text, "value");
    char crlf[] = "value\r\n";
    trim(crlf);
    EXPECT_STREQ(crlf, "value");
    EXPECT_EQ(isempty(""), 1);
    EXPECT_EQ(isempty(" \t\r\n"), 1);
    EXPECT_EQ(isempty(" x "), 0);
    const char* hay = "Host.Example.COM";
    EXPECT_EQ(PLG_strcasestr(hay, "example"), hay + 5);
    EXPECT_EQ(PLG_strcasestr(hay, ""), hay);
    // An empty search text is found at the start of any other text, but not in an empty one.
    EXPECT_EQ(PLG_strcasestr("", ""), nullptr);
    EXPECT_EQ(PLG_strcasestr(hay, "nope"), nullptr);
}

TEST_F(Util, BoundedFormatting) {
    char buffer[8];
    size_t size = sizeof buffer;
    EXPECT_EQ(osSnprintf(buffer, &size, "%s", "abc"), 0);
    EXPECT_EQ(size, 3u);
    // The size goes in as the capacity and comes out as the length of the full text, so it must be
    // set again before each call. Ten characters into 8 bytes give 1, a size of 10 and seven
    // characters plus the terminator.
    size = sizeof buffer;
    EXPECT_EQ(osSnprintf(buffer, &size, "%s", "abcdefghij"), 1);
    EXPECT_EQ(size, 10u);
    EXPECT_STREQ(buffer, "abcdefg");
}

TEST_F(Util, CheckFileExplainsEachError) {
    // A path containing SYSKEYRING is reported as fine although no such file exists.
    EXPECT_EQ(check_file("/no/such/SYSKEYRING/file"), 0);
    EXPECT_EQ(check_file("/"), 0);
    EXPECT_EQ(check_file("/definitely/not/here.kdb"), ENOENT);
    EXPECT_TRUE(
        capture.contains("ov_os: check_file: Error accessing /definitely/not/here.kdb. A component of path does "
                         "not name an existing file or path is an empty string.  Check the filename"));
    // /etc/passwd is a regular file, so it cannot have an entry below it.
    EXPECT_EQ(check_file("/etc/passwd/x"), ENOTDIR);
    EXPECT_TRUE(capture.contains("A component of path prefix is not a directory."));
    const std::string tooLong(5000, 'x');
    EXPECT_EQ(check_file(tooLong.c_str()), ENAMETOOLONG);
}

TEST_F(Util, LevelsForResultsAndHandleShortage) {
    EXPECT_EQ(levelFor(7), 42);
    EXPECT_EQ(levelFor(2), 1);
    EXPECT_EQ(levelFor(0), 1);
    EXPECT_EQ(osIsOutOfHandles(EMFILE), 1);
    EXPECT_EQ(osIsOutOfHandles(ENFILE), 1);
    EXPECT_EQ(osIsOutOfHandles(ECONNREFUSED), 0);
    logIfHandleShortage(ovLog, ECONNREFUSED, "ov_common: orvaneGetStream:");
    // Checked before the EMFILE call, because the capture keeps earlier lines and the message
    // would be found afterwards.
    EXPECT_FALSE(capture.contains("Out of file/socket handles"));
    logIfHandleShortage(ovLog, EMFILE, "ov_common: orvaneGetStream:");
    EXPECT_TRUE(capture.contains("ov_common: orvaneGetStream: Out of file/socket handles during request."));
}

}  // namespace
