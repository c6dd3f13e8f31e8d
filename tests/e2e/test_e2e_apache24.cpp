// The plug-in inside Debian's Apache httpd 2.4 (event MPM unless a test says
// otherwise), in front of appserver-sim back ends, with the same
// plugin-cfg.xml as the ap13d tests: declines served by Apache itself,
// balancing, affinity and failover, 413 and 503, request and answer bodies
// byte for byte, the answer's headers, a back end that breaks off, reload on
// change, the start-up banner and log, graceful restarts under load, and
// Apache's configuration test.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "apache24_server.h"
#include "e2e_farm.h"
#include "e2e_load.h"
#include "http_client_raw.h"
#include "readable_name.h"

using namespace ap13test;
using namespace e2etest;

namespace {

// Runs a real Apache with the plug-in in front of simulated back ends and judges it from the
// outside: by the replies, the logs and the simulators' echo of what reached them. start brings up
// the back ends, writes the plug-in's configuration from their ports and then launches Apache;
// tests call it after filling in their settings. Requests go through get, through send when their
// exact bytes matter, or through a client of the test's own when the connection itself is
// observed. Since the simulators echo their name and the headers they received, a reply's body
// shows which server was chosen and what the plug-in added.
class E2eApache24 : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test's body from running, so a machine without apxs
        // reports skipped tests and not failures.
        if (apache24ModulePath().empty()) GTEST_SKIP() << "mod_app_server_http24.so was not built (no apxs)";
        // The site's files live where Apache's children can read them.
        farm.pluginCfg = web.dir + "/plugin-cfg.xml";
        farm.pluginLog = web.dir + "/plugin.log";
    }
    // The order is fixed: the simulators must be up before the configuration can name their ports,
    // and the file must exist before Apache reads it. host is taken by value because the path of
    // that file is filled in here.
    bool start(const FarmSettings& settings = {}, Apache24Settings host = {}) {
        if (!farm.startSims(settings.sims)) return false;
        farm.writePluginConfig(farm.pluginConfigXml(settings));
        host.pluginConfig = farm.pluginCfg;
        return web.start(host);
    }
    std::optional<HttpReply> get(const std::string& path, const std::string& headers = "") {
        return httpGet(web.port, path, headers);
    }
    // Sends the text as it stands, so the caller supplies every header and blank line. An empty
    // result also covers a connection that could not be made.
    std::optional<HttpReply> send(const std::string& request) {
        RawHttpClient client;
        if (!client.connect(web.port)) return std::nullopt;
        return client.request(request);
    }
    std::string errorLog() const { return readFile(web.errorLog); }

    E2eFarm farm;  // the back ends and the plug-in's configuration
    // Declared after the farm and therefore destroyed before it, so Apache goes first and the back
    // ends after it.
    Apache24Server web;
};

struct DeclineCase {
    const char* path;
    int status;
    // Whether the body names a simulator; if not, Apache answered by itself.
    bool byBackEnd;
};
void PrintTo(const DeclineCase& c, std::ostream* os) { *os << c.path; }

class E2eApache24Decline : public E2eApache24, public ::testing::WithParamInterface<DeclineCase> {};

TEST_P(E2eApache24Decline, OnlyRoutedUrisReachTheBackEnds) {
    ASSERT_TRUE(start()) << web.startupErrors();
    const DeclineCase& c = GetParam();
    auto reply = get(c.path);
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->status(), c.status) << reply->body;
    EXPECT_EQ(!echoedServer(reply->body).empty(), c.byBackEnd) << reply->body;
    // The index page is the one case that Apache serves successfully from its own files, so its
    // exact text is known.
    if (c.status == 200 && !c.byBackEnd) {
        EXPECT_EQ(reply->body, "<h1>index</h1>\n");
    }
}

// "/application" begins with the same letters as "/app" but is not below it, so it must be
// declined and end as Apache's own 404. A query string does not disturb the match of "/app/page".
INSTANTIATE_TEST_SUITE_P(Paths, E2eApache24Decline,
                         ::testing::Values(DeclineCase{"/index.html", 200, false},
                                           DeclineCase{"/missing.html", 404, false},
                                           DeclineCase{"/application", 404, false},
                                           DeclineCase{"/app/page?x=1", 200, true}),
                         ReadableName());

TEST_F(E2eApache24, StartsThePluginOnceAndWritesTheBanner) {
    ASSERT_TRUE(start()) << web.startupErrors();
    ASSERT_TRUE(get("/app/x"));
    const std::string log = errorLog();
    // Apache goes through its configuration phase twice at start, so a count of one shows that the
    // message is not logged in both passes.
    EXPECT_EQ(countLines(log, "Initializing the Orvane Plugin"), 1u) << log;
    for (const char* line : {"PLUGIN: mod_app_server_http: apache_log_header: Orvane Plugins loaded.",
                             "PLUGIN: mod_app_server_http: apache_log_header: Bld version: ",
                             "PLUGIN: mod_app_server_http: apache_log_header: Webserver: Apache/2.4"})
        EXPECT_EQ(countLines(log, line), 1u) << line << "\n" << log;
    // The plug-in's own log: "[date] pid tid - LEVEL: text", banner first.
    const std::regex logLine(R"(\[\d{2}/\w{3}/\d{4}:\d{2}:\d{2}:\d{2}\.\d{5}\] [0-9a-f]{8} [0-9a-f]{8} - \w+: .*)");
    std::istringstream plugin(farm.pluginLogText());
    std::string first;
    // Only the first line is matched against the pattern, because the banner has to come before
    // anything else in the plug-in's log.
    ASSERT_TRUE(std::getline(plugin, first)) << "the plug-in log is empty";
    EXPECT_TRUE(std::regex_match(first, logLine)) << first;
    EXPECT_NE(first.find("PLUGIN: Plugins loaded."), std::string::npos) << first;
    EXPECT_NE(farm.pluginLogText().find("Webserver: Apache/2.4"), std::string::npos) << farm.pluginLogText();
}

TEST_F(E2eApache24, TwoServersShareTheLoadByTheirWeights) {
    FarmSettings settings;
    // The third value is the weight, here 3 to 1.
    settings.sims = {{"alpha", "c1", 3}, {"beta", "c2", 1}};
    ASSERT_TRUE(start(settings)) << web.startupErrors();
    std::map<std::string, int> served;
    for (int i = 0; i < 40; ++i) {
        auto reply = get("/app/lb?sim_cookie=0");
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status(), 200);
        ++served[echoedServer(reply->body)];
    }
    // The split is exact and not a tendency: 40 requests are ten rounds of four, each giving three
    // to alpha and one to beta.
    EXPECT_EQ(served["alpha"], 30);
    EXPECT_EQ(served["beta"], 10);
}

TEST_F(E2eApache24, AffinityCookieBringsRequestsBackAndFailsOverWithOVFO) {
    ASSERT_TRUE(start()) << web.startupErrors();
    auto first = get("/app/login");
    ASSERT_TRUE(first);
    const std::string owner = echoedServer(first->body);
    std::string cookie = first->header("Set-Cookie");
    ASSERT_NE(cookie.find("JSESSIONID="), std::string::npos) << first->body;
    // Keeps the name and value and drops the attributes, as a browser does: "JSESSIONID=abc;
    // Path=/" becomes "JSESSIONID=abc". Without a semicolon the whole value stays.
    cookie = cookie.substr(0, cookie.find(';'));
    // Six requests in a row, because without affinity the balancing between two servers would soon
    // pick the other one.
    for (int i = 0; i < 6; ++i) {
        auto again = get("/app/cart", "Cookie: " + cookie + "\r\n");
        ASSERT_TRUE(again);
        EXPECT_EQ(echoedServer(again->body), owner) << "request " << i;
    }
    // The simulators are stopped by index, alpha being 0, so the name that was echoed is turned
    // back into a position.
    farm.stopSim(owner == "alpha" ? 0 : 1);
    auto failedOver = get("/app/cart", "Cookie: " + cookie + "\r\n");
    ASSERT_TRUE(failedOver);
    EXPECT_EQ(failedOver->status(), 200);
    EXPECT_NE(echoedServer(failedOver->body), owner);
    // The server that takes over is told so in this header, since the session it is being asked
    // for was begun elsewhere.
    EXPECT_EQ(echoedHeader(failedOver->body, "$OVFO"), "TRUE") << failedOver->body;
}

// Splits the data into chunks of at most piece bytes, each behind its length in hexadecimal. For
// example, 3000 bytes with the default piece make one chunk headed "bb8". Empty data gives just
// the closing chunk.
std::string chunked(const std::string& data, size_t piece = 4000) {
    std::string out;
    for (size_t at = 0; at < data.size(); at += piece) {
        const std::string part = data.substr(at, piece);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", part.size());
        out += std::string(size) + "\r\n" + part + "\r\n";
    }
    // The zero-length chunk and the blank line mark the end; without them the server would go on
    // waiting for more of the body.
    return out + "0\r\n\r\n";
}

struct PostCase {
    const char* name;
    // Complete header lines, each with its own line ending; the test adds the blank line that
    // closes the head.
    std::string head;
    std::string body;
    int status;
};
void PrintTo(const PostCase& c, std::ostream* os) { *os << c.name; }

class E2eApache24PostLimit : public E2eApache24, public ::testing::WithParamInterface<PostCase> {};

TEST_P(E2eApache24PostLimit, BodyAboveThePostSizeLimitIsRefusedWith413) {
    FarmSettings settings;
    // The limit is 1024 bytes, and the cases lie on both sides of it: 1024 passes and 1025 is
    // refused.
    settings.groupAttributes = "PostSizeLimit=\"1\"";  // KiB
    ASSERT_TRUE(start(settings)) << web.startupErrors();
    const PostCase& c = GetParam();
    auto reply = send("POST /app/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + c.head + "\r\n" +
                      c.body);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status(), c.status) << reply->body;
}

// The chunked case announces no length, so its 3000 bytes can be found too many only while the
// body is being read, not from a header.
INSTANTIATE_TEST_SUITE_P(Bodies, E2eApache24PostLimit,
                         ::testing::Values(PostCase{"AtLimit", "Content-Length: 1024\r\n", std::string(1024, 'a'), 200},
                                           PostCase{"AboveLimit", "Content-Length: 1025\r\n", std::string(1025, 'a'),
                                                    413},
                                           PostCase{"ChunkedAboveLimit", "Transfer-Encoding: chunked\r\n",
                                                    chunked(std::string(3000, 'b')), 413}),
                         ReadableName());

TEST_F(E2eApache24, EveryServerAtItsConnectionLimitGives503) {
    FarmSettings settings;
    // Each server may hold one connection, so two slow requests are enough to fill the whole
    // group.
    settings.sims = {{"alpha", "c1", 1, "MaxConnections=\"1\""}, {"beta", "c2", 1, "MaxConnections=\"1\""}};
    ASSERT_TRUE(start(settings)) << web.startupErrors();
    RawHttpClient slow[2];
    for (auto& c : slow) {
        ASSERT_TRUE(c.connect(web.port));
        ASSERT_TRUE(c.send("GET /app/slow?sim_delay=1500&sim_cookie=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    // Both simulators must have logged their slow request before the third is sent; otherwise it
    // could still find a free server and get a 200. The delay of 1500 ms is the time in which the
    // third request has to arrive.
    ASSERT_TRUE(waitForFileLines(farm.simLog("alpha"), "/app/slow", 1));
    ASSERT_TRUE(waitForFileLines(farm.simLog("beta"), "/app/slow", 1));
    auto busy = get("/app/fast?sim_cookie=0");
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status(), 503);
    // The requests already under way must finish normally: reaching the limit turns away the
    // newcomer and nobody else.
    for (auto& c : slow) {
        auto reply = c.read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status(), 200);
    }
}

// A body of every byte value, so that any translation or loss shows.
std::string binaryBody(size_t size) {
    std::string body(size, '\0');
    // The multiplier is odd, so 251 neighbouring bytes are all different, and i / 251 shifts the
    // sequence after each such run so that it does not simply repeat every 256 bytes. Byte 0 is 0,
    // byte 1 is 239, and byte 251 is 85 + 1 = 86.
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
    return body;
}

struct UploadCase {
    const char* name;
    bool chunkedUpload;
    size_t size;
};
void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.name; }

class E2eApache24Upload : public E2eApache24, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(E2eApache24Upload, RequestBodiesReachTheBackEndByteForByte) {
    ASSERT_TRUE(start()) << web.startupErrors();
    const UploadCase& c = GetParam();
    const std::string body = binaryBody(c.size);
    // Exactly one kind of framing is sent: a length for the plain body, or the chunked coding with
    // no length at all.
    const std::string framing = c.chunkedUpload ? "Transfer-Encoding: chunked\r\n"
                                                : "Content-Length: " + std::to_string(body.size()) + "\r\n";
    auto reply = send("POST /app/upload?sim_cookie=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                      "Content-Type: application/octet-stream\r\n" +
                      framing + "\r\n" + (c.chunkedUpload ? chunked(body, 65000) : body));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status(), 200);
    // The simulator echoes the body it received after the head it echoes.
    ASSERT_GE(reply->body.size(), body.size());
    // Compares the end of the reply, where the echoed body stands. The size check before it keeps
    // the subtraction from wrapping when the reply is too short, and the plain comparison keeps a
    // failure from printing a megabyte of binary data.
    EXPECT_TRUE(reply->body.compare(reply->body.size() - body.size(), body.size(), body) == 0)
        << "the body arrived changed";
}

// The chunked megabyte is cut at 65000 bytes, which makes 17 chunks: sixteen full ones and a last
// one of 8576 bytes.
INSTANTIATE_TEST_SUITE_P(Bodies, E2eApache24Upload,
                         ::testing::Values(UploadCase{"Small", false, 100}, UploadCase{"OneMiB", false, 1 << 20},
                                           UploadCase{"ChunkedOneMiB", true, 1 << 20}),
                         ReadableName());

TEST_F(E2eApache24, LargeAnswersArriveWholeAndEqualToTheBackEnds) {
    ASSERT_TRUE(start()) << web.startupErrors();
    const std::string path = "/app/big?sim_size=3000000&sim_cookie=0";
    for (const char* framing : {"length", "chunked", "close"}) {
        // The same path fetched straight from a simulator serves as the reference for the relayed
        // answer.
        auto direct = httpGet(farm.simPorts[0], path + "&sim_framing=" + framing);
        ASSERT_TRUE(direct);
        auto relayed = get(path + "&sim_framing=" + framing);
        ASSERT_TRUE(relayed) << framing;
        EXPECT_EQ(relayed->status(), 200);
        // The simulator pads its echo of the request to the size asked for.
        EXPECT_EQ(relayed->body.size(), 3000000u) << framing;
        EXPECT_EQ(direct->body.size(), 3000000u) << framing;
        // The start of the two bodies differs, because the simulator echoes the head it received
        // and the plug-in adds headers to it. Comparing the last 2,000,000 of 3,000,000 bytes
        // leaves that part out.
        const size_t tail = 2000000;
        EXPECT_EQ(relayed->body.substr(relayed->body.size() - tail), direct->body.substr(direct->body.size() - tail))
            << framing;
    }
}

TEST_F(E2eApache24, RepeatedSetCookiesReachTheBrowserAndApacheFramesTheAnswer) {
    ASSERT_TRUE(start()) << web.startupErrors();
    auto reply = send(
        "GET /app/c?sim_framing=chunked&sim_size=20000&sim_header=Set-Cookie%3A%20theme%3Ddark HTTP/1.1\r\n"
        "Host: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 200);
    std::vector<std::string> cookies;
    size_t transferEncodings = 0;
    for (const auto& h : reply->head.headers) {
        // The path asks for a further cookie, "Set-Cookie: theme=dark" once decoded, beside the
        // simulator's session cookie. Both must arrive as separate headers, so a header table that
        // keeps one value for each name would lose one of them.
        if (h.name == "Set-Cookie") cookies.push_back(h.value);
        transferEncodings += h.name == "Transfer-Encoding" ? 1 : 0;
    }
    ASSERT_EQ(cookies.size(), 2u) << reply->body;
    // The back end's answer was chunked as well; its own Transfer-Encoding must not be passed on
    // next to the one that Apache writes.
    EXPECT_EQ(transferEncodings, 1u) << "one framing, Apache's own";
    EXPECT_GE(reply->body.size(), 20000u);
}

TEST_F(E2eApache24, AnAnswerTheBackEndBreaksOffReachesTheBrowserAsIncomplete) {
    ASSERT_TRUE(start()) << web.startupErrors();
    RawHttpClient client;
    ASSERT_TRUE(client.connect(web.port));
    ASSERT_TRUE(client.send("GET /app/cut?sim_framing=chunked&sim_size=50000&sim_close=20000&sim_cookie=0 HTTP/1.1\r\n"
                            "Host: 127.0.0.1\r\n\r\n"));
    // The status line is already with the browser when the back end stops after 20000 of 50000
    // bytes, so the break can no longer be reported as an error status. Only the missing end of
    // the answer can show it.
    EXPECT_TRUE(client.waitForText("HTTP/1.1 200 OK", 5000)) << "the head the back end sent";
    auto reply = client.read();
    // The message reads the reply only when the expectation fails, and then there is one to read.
    EXPECT_FALSE(reply) << "a complete answer arrived: " << reply->body.size() << " bytes";
    // The request did not ask for the connection to be closed, so the closing is the server's own
    // doing.
    EXPECT_TRUE(client.closedByPeer()) << "the connection is not kept";
}

TEST_F(E2eApache24, ReloadsTheConfigurationWhenItChanges) {
    FarmSettings settings;
    // In seconds, and short so that the change is noticed within the test's waiting time.
    settings.refreshInterval = 1;
    settings.sims = {{"alpha", "c1"}, {"beta", "c2"}};
    ASSERT_TRUE(start(settings)) << web.startupErrors();
    // Only beta is left in the new configuration.
    std::string xml = farm.pluginConfigXml(settings);
    const size_t alphaAt = xml.find("    <Server Name=\"alpha\"");
    // The 10 is the length of the closing tag with its line break, so the erased range takes in
    // alpha's whole element and leaves no empty line.
    const size_t alphaEnd = xml.find("</Server>\n", alphaAt) + 10;
    xml.erase(alphaAt, alphaEnd - alphaAt);
    // A pause of more than a second gives the rewritten file a different modification time even
    // where times are counted in whole seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    farm.writePluginConfig(xml);
    bool onlyBetaServes = false;
    // Tries up to 100 times with 100 ms between them, about ten seconds of waiting, and ends early
    // once the new configuration is in use.
    for (int attempt = 0; attempt < 100 && !onlyBetaServes; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        onlyBetaServes = true;
        // One answer from beta proves nothing, since the old configuration used beta as well; all
        // four requests of a round must go there.
        for (int i = 0; i < 4; ++i) {
            auto reply = get("/app/reload?sim_cookie=0");
            // The flag stays false for the rest of the round after one miss, and the reply is
            // tested before its body is read.
            onlyBetaServes = onlyBetaServes && reply && echoedServer(reply->body) == "beta";
        }
    }
    EXPECT_TRUE(onlyBetaServes) << farm.pluginLogText();
}

// The threads of the event MPM share the plug-in: many keep-alive browsers
// at once, in two processes, through graceful restarts, and not a request
// lost (a browser resends only when its idle kept-alive connection was
// closed before a byte of an answer came, as browsers do).
TEST_F(E2eApache24, GracefulRestartsUnderLoadLoseNoRequest) {
    Apache24Settings host;
    // Two processes with eight threads each, so requests meet both inside one copy of the plug-in
    // and across separate ones.
    host.servers = 2;
    host.threadsPerChild = 8;
    host.timeout = 10;
    ASSERT_TRUE(start({}, host)) << web.startupErrors();
    MixedLoad load(web.port, MixedLoadSettings{10, 4, "/app/restart?sim_cookie=0", "server="});
    // Waits until the load has gained the given number of successes since the call, and gives up
    // after 1500 pauses of 20 ms, about 30 seconds. Counting from the present total makes answers
    // from before a restart useless as proof.
    auto goesOn = [&](int more) {
        const int from = load.succeededSoFar();
        for (int i = 0; i < 1500 && load.succeededSoFar() < from + more; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return load.succeededSoFar() >= from + more;
    };
    // The load must be running before the first restart, or the restart would have no requests to
    // disturb.
    ASSERT_TRUE(goesOn(100)) << "the load did not get going";
    for (int restart = 1; restart <= 2; ++restart) {
        ASSERT_TRUE(web.graceful()) << "restart " << restart;
        // The first start wrote this line once, so restart 1 waits for two lines and restart 2 for
        // three. Without the wait, the next step could be satisfied by the old processes alone.
        ASSERT_TRUE(waitForFileLines(web.errorLog, "Initializing the Orvane Plugin", 1 + restart, 30000))
            << errorLog();
        ASSERT_TRUE(goesOn(100)) << "no answers after restart " << restart;
    }
    const MixedLoadResult result = load.stop();
    EXPECT_EQ(result.failed, 0) << result.firstFailure;
    // The three waits of 100 already account for 300 successes, so the total has to go beyond
    // them.
    EXPECT_GT(result.succeeded, 300);
}

// Certificates for a TLS listener, made with the openssl command: a CA, the
// server's certificate for 127.0.0.1, and a browser's certificate.
bool makeCertificates(const std::string& dir) {
    const std::string script =
        "set -e; cd " + dir +
        "; openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key -out ca.pem 2>/dev/null"
        "; openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr 2>/dev/null"
        "; printf 'subjectAltName=IP:127.0.0.1' > san.ext"
        "; openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext"
        " -out server.pem 2>/dev/null"
        "; openssl req -newkey rsa:2048 -nodes -subj /CN=browser -keyout client.key -out client.csr 2>/dev/null"
        "; openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out client.pem"
        " 2>/dev/null; chmod a+r *.pem *.key";
    std::string errors;
    return runProgram({"/bin/sh", "-c", script}, 60000, &errors) == 0;
}

// The Base64 body of a PEM file: the lines between the marker lines, joined.
std::string pemBody(const std::string& pem) {
    // getline removes the line breaks, so the result is one unbroken line that can be compared
    // with the value of a header.
    std::istringstream in(pem);
    std::string body;
    for (std::string line; std::getline(in, line);)
        if (line.find("-----") == std::string::npos) body += line;
    return body;
}

struct HttpsCase {
    const char* name;
    bool browserCertificate;
};
void PrintTo(const HttpsCase& c, std::ostream* os) { *os << c.name; }

class E2eApache24Https : public E2eApache24, public ::testing::WithParamInterface<HttpsCase> {};

// mod_ssl's view of the connection reaches the application server in the
// private headers: secure, the scheme, the cipher, the session, and the
// browser's certificate when it sent one.
TEST_P(E2eApache24Https, TheBackEndLearnsWhatModSslKnows) {
    const HttpsCase& c = GetParam();
    // The files must exist before start, because Apache loads the certificate and its key while
    // starting and refuses to run without them.
    ASSERT_TRUE(makeCertificates(web.dir));
    FarmSettings settings;
    // With a single server, the echo is known to come from alpha.
    settings.sims = {{"alpha", "c1"}};
    Apache24Settings host;
    // "SSLVerifyClient optional" asks for a certificate but admits a browser that has none, so
    // both cases run with the same server settings.
    host.extra = "LoadModule ssl_module /usr/lib/apache2/modules/mod_ssl.so\nSSLEngine on\nSSLCertificateFile " +
                 web.dir + "/server.pem\nSSLCertificateKeyFile " + web.dir + "/server.key\nSSLCACertificateFile " +
                 web.dir + "/ca.pem\nSSLVerifyClient optional\nSSLSessionCache none\n";
    ASSERT_TRUE(start(settings, host)) << web.startupErrors();
    // The test's own authority is given to curl, so the server's certificate is really checked
    // instead of being waved through.
    std::vector<std::string> curl{"/usr/bin/curl", "-sS", "--cacert", web.dir + "/ca.pem", "-o", web.dir + "/answer"};
    if (c.browserCertificate) {
        curl.insert(curl.end(), {"--cert", web.dir + "/client.pem", "--key", web.dir + "/client.key"});
    }
    curl.push_back("https://127.0.0.1:" + std::to_string(web.port) + "/app/secure?sim_cookie=0");
    std::string errors;
    // The exit status covers the TLS handshake and the transfer; the body goes to a file that is
    // read afterwards.
    ASSERT_EQ(runProgram(curl, 30000, &errors), 0) << errors << web.startupErrors();
    const std::string body = readFile(web.dir + "/answer");
    EXPECT_EQ(echoedServer(body), "alpha") << body;
    EXPECT_EQ(echoedHeader(body, "$OVIS"), "true") << body;
    EXPECT_EQ(echoedHeader(body, "$OVSC"), "https") << body;
    // The cipher is whatever the two sides agreed on, so the test asks just for some value.
    EXPECT_FALSE(echoedHeader(body, "$OVCS").empty()) << body;
    if (c.browserCertificate) {
        // The certificate travels without its marker lines and line breaks, which is why the file
        // is brought to the same form first.
        EXPECT_EQ(echoedHeader(body, "$OVCC"), pemBody(readFile(web.dir + "/client.pem"))) << body;
    } else {
        // The header must be absent altogether; an empty one would not do.
        EXPECT_FALSE(echoedHeaderPresent(body, "$OVCC")) << body;
    }
}

INSTANTIATE_TEST_SUITE_P(Browsers, E2eApache24Https,
                         ::testing::Values(HttpsCase{"WithCertificate", true}, HttpsCase{"WithoutCertificate", false}),
                         ReadableName());

struct ConfigTestCase {
    const char* name;
    const char* pluginConfig;  // the file's text; empty: the farm's own
    // The exit status of Apache's configuration check: 0 accepts the configuration.
    int status;
    const char* says;  // on the console
};
void PrintTo(const ConfigTestCase& c, std::ostream* os) { *os << c.name; }

class E2eApache24ConfigTest : public E2eApache24, public ::testing::WithParamInterface<ConfigTestCase> {};

// Apache is not started for service here; it just checks its configuration, with the plug-in's
// file named in it, and exits.
TEST_P(E2eApache24ConfigTest, JudgesThePluginConfiguration) {
    const ConfigTestCase& c = GetParam();
    // The simulators run although no request is sent, because the farm's own configuration is
    // built from them.
    ASSERT_TRUE(farm.startSims({{"alpha", "c1"}}));
    FarmSettings settings;
    settings.sims = {{"alpha", "c1"}};
    // Looks at the first character: an empty string selects the generated configuration, anything
    // else is written out as it stands.
    farm.writePluginConfig(*c.pluginConfig ? std::string(c.pluginConfig) : farm.pluginConfigXml(settings));
    Apache24Settings host;
    host.pluginConfig = farm.pluginCfg;
    std::string output;
    EXPECT_EQ(web.configTest(host, &output), c.status) << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
}

// The broken file opens Config and ServerGroup and closes neither, so it is not well-formed XML.
// The plug-in's failure then has to make the whole check fail with status 1.
INSTANTIATE_TEST_SUITE_P(
    Files, E2eApache24ConfigTest,
    ::testing::Values(ConfigTestCase{"Good", "", 0, "Syntax OK"},
                      ConfigTestCase{"Broken", "<?xml version=\"1.0\"?>\n<Config>\n  <ServerGroup Name=\"g\">\n", 1,
                                     "unable to initialize orvane"}),
    ReadableName());

}  // namespace
