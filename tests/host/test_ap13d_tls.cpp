// ap13d's TLS listener (SSLListen) with the echo module: answers over
// HTTPS, keep-alive on one TLS connection, client certificates as
// SSLVerifyClient asks for them, handshakes bounded by Timeout without
// holding anybody up, plain and TLS listeners side by side, graceful
// restart, and configuration errors found at start and by -t.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <thread>
#include <vector>

#include "ap13_server.h"
#include "e2e_farm.h"
#include "http_client_raw.h"
#include "kst_test_pki.h"
#include "readable_name.h"
#include "tls_test_site.h"

using namespace ap13test;
using tlstest::ClientCert;

namespace {

// Runs ap13d with certificates made for each test in a temporary directory and talks to its TLS
// listener through a raw client. Most tests call startServer first, since it fills in the port,
// and then connect with a context from browser(). Two derived fixtures add parameters: one pairs
// verification modes with client certificates, the other writes faulty configurations and runs the
// program directly, expecting it to exit with an error.
const char echoGet[] = "GET /mod/tls?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

class Ap13dTls : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory must exist before the keys are generated into it. If generation fails,
        // GoogleTest skips the test body but still calls TearDown, so the directory is removed
        // either way.
        pkiDir_ = ksttest::makeTempDir();
        pki_ = std::make_unique<ksttest::TestPki>(pkiDir_);
        ASSERT_TRUE(pki_->ok()) << pki_->error();
    }
    void TearDown() override { ksttest::removeTree(pkiDir_); }

    // ap13d with a plain and a TLS listener; tlsPort_ is the TLS one.
    void startServer(const std::string& verify = "none", int timeout = 5, int threadsPerChild = 4) {
        // A failed ASSERT returns from this helper only: the test is marked as failed, but its
        // body goes on with tlsPort_ still 0. The server's stderr is added to show why the start
        // failed.
        ASSERT_TRUE(
            server_.start(Ap13dSettings{timeout, 1, threadsPerChild, true, tlstest::sslDirectives(*pki_, verify)}))
            << readFile(server_.dir + "/stderr.log");
        // The port is asked of the running process, so this can only come after a successful
        // start.
        tlsPort_ = tlstest::tlsPort(server_.process);
        ASSERT_GT(tlsPort_, 0);
    }
    // Uses EXPECT because ASSERT needs a function returning void; on failure the caller receives
    // the null context. The context is built from pki_, so it does not depend on the server
    // running.
    std::shared_ptr<const http1::TlsContext> browser(ClientCert cert = ClientCert::none, bool tls12Only = false) {
        auto ctx = tlstest::browserContext(*pki_, cert, tls12Only);
        EXPECT_TRUE(ctx);
        return ctx;
    }

    std::string pkiDir_;
    std::unique_ptr<ksttest::TestPki> pki_;
    // Constructed but not started, so its directory and configuration path can be used by tests
    // that never call startServer. Being declared after pki_, it is destroyed before it.
    Ap13dServer server_;
    int tlsPort_ = 0;
};

TEST_F(Ap13dTls, AnswersOverHttpsWithBodiesBothWays) {
    startServer();
    RawHttpClient client;
    ASSERT_TRUE(client.connectTls(tlsPort_, browser()));
    auto reply = client.request(echoGet);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 200);
    EXPECT_NE(reply->body.find("uri=/mod/tls"), std::string::npos) << reply->body;

    // Larger than a TLS record in both directions, chunked up and down.
    const std::string body(100000, 'b');
    // A TLS record carries at most 16384 bytes of data, so this body needs at least 7 records and
    // the reply, with over 400000 bytes, at least 25.
    std::string post =
        "POST /mod/tls?pad=300000 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    reply = client.request(post);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 200);
    EXPECT_NE(reply->body.find("body-length=100000\n"), std::string::npos);
    // The echoed body and the padding must be found as one unbroken run, so a record lost,
    // repeated or out of order anywhere in it fails the check.
    EXPECT_NE(reply->body.find(body + std::string(300000, 'x')), std::string::npos);
}

TEST_F(Ap13dTls, KeepAliveServesManyRequestsOnOneTlsConnection) {
    startServer();
    RawHttpClient client;
    ASSERT_TRUE(client.connectTls(tlsPort_, browser()));
    for (int i = 0; i < 5; ++i) {
        auto reply = client.request("GET /mod/again?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n");
        ASSERT_TRUE(reply) << "request " << i;
        EXPECT_EQ(reply->status(), 200);
        EXPECT_NE(reply->body.find("args=n=" + std::to_string(i)), std::string::npos);
        // A server announcing close would make the next round fail for another reason, so
        // keep-alive is checked on each answer.
        EXPECT_NE(reply->header("Connection"), "close");
    }
    // Pipelined requests arrive in one TLS record and are answered in order.
    ASSERT_TRUE(client.send("GET /mod/p?n=1 HTTP/1.1\r\nHost: a\r\n\r\nGET /mod/p?n=2 HTTP/1.1\r\nHost: a\r\n\r\n"));
    // The query number tells the two answers apart; reading them in sequence proves their order.
    for (int n = 1; n <= 2; ++n) {
        auto reply = client.read();
        ASSERT_TRUE(reply);
        EXPECT_NE(reply->body.find("args=n=" + std::to_string(n)), std::string::npos);
    }
    // Five requests from the loop and two pipelined ones make seven lines.
    EXPECT_TRUE(e2etest::waitForFileLines(server_.accessLog, "/mod/", 7)) << readFile(server_.accessLog);
}

TEST_F(Ap13dTls, PlainAndTlsListenersServeSideBySide) {
    startServer();
    auto plain = httpGet(server_.port, "/mod/plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status(), 200);

    RawHttpClient secure;
    ASSERT_TRUE(secure.connectTls(tlsPort_, browser()));
    auto reply = secure.request(echoGet);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 200);

    // Each listener is now addressed in the other's protocol. The handshake must fail on the plain
    // port, while on the TLS port the TCP connection opens and only the answer is missing.
    RawHttpClient tlsOnPlain;
    EXPECT_FALSE(tlsOnPlain.connectTls(server_.port, browser())) << "the plain listener speaks no TLS";
    RawHttpClient plainOnTls;
    ASSERT_TRUE(plainOnTls.connect(tlsPort_));
    // The result is ignored on purpose: the server may drop the connection at any moment, and only
    // the absence of an answer matters.
    plainOnTls.send(echoGet);
    EXPECT_FALSE(plainOnTls.read(false, 5000)) << "plain HTTP on the TLS listener gets no answer";
}

TEST_F(Ap13dTls, ManyBrowsersAtOnceOnSeveralLoopThreads) {
    // Started here rather than through startServer, because the extra LoopThreadsPerChild
    // directive has to go into the configuration.
    ASSERT_TRUE(server_.start(Ap13dSettings{10, 1, 8, true, "LoopThreadsPerChild 2\n" + tlstest::sslDirectives(*pki_)}))
        << readFile(server_.dir + "/stderr.log");
    tlsPort_ = tlstest::tlsPort(server_.process);
    ASSERT_GT(tlsPort_, 0);
    constexpr int browsers = 8, requestsEach = 3;
    // A context each, as separate browsers have.
    std::vector<std::shared_ptr<const http1::TlsContext>> contexts;
    for (int b = 0; b < browsers; ++b) contexts.push_back(browser());
    // Each thread writes only its own element, and the main thread reads them after joining, so no
    // lock is needed. The contexts are likewise finished before the first thread starts.
    std::vector<int> answered(browsers, 0);
    std::vector<std::thread> threads;
    for (int b = 0; b < browsers; ++b)
        threads.emplace_back([&, b] {
            // The index b is captured by value, since the loop changes it while threads run. A
            // thread that meets a failure just returns, leaving its count below requestsEach for
            // the check after the join to report.
            RawHttpClient client;
            if (!client.connectTls(tlsPort_, contexts[b], 15000)) return;
            for (int i = 0; i < requestsEach; ++i) {
                auto reply = client.request("GET /mod/many?pad=40000 HTTP/1.1\r\nHost: a\r\n\r\n");
                // The padding alone is 40000 bytes, so a shorter body was cut off.
                if (!reply || reply->status() != 200 || reply->body.size() < 40000) return;
                ++answered[b];
            }
        });
    for (auto& t : threads) t.join();
    for (int b = 0; b < browsers; ++b) EXPECT_EQ(answered[b], requestsEach) << "browser " << b;
}

struct VerifyCase {
    const char* name;
    const char* verify;
    ClientCert cert;
    bool answered;
};
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

// The base brings the keys and the server, WithParamInterface only the parameter; deriving from
// TestWithParam as well would inherit the GoogleTest base class twice.
class Ap13dTlsVerify : public Ap13dTls, public ::testing::WithParamInterface<VerifyCase> {};

// TLS 1.2, where the server's verdict on the certificate ends the handshake
// itself, and the default TLS 1.3, where it comes right after.
TEST_P(Ap13dTlsVerify, ClientCertificateIsAskedForAsConfigured) {
    const VerifyCase& c = GetParam();
    startServer(c.verify);
    // One server handles both protocol versions; only the client's context differs.
    for (bool tls12 : {true, false}) {
        RawHttpClient client;
        bool connected = client.connectTls(tlsPort_, browser(c.cert, tls12));
        // A TLS 1.3 client can finish its side of the handshake before the server has judged its
        // certificate, so a successful connect proves nothing there. The presence or absence of a
        // reply decides in both versions.
        if (tls12) {
            EXPECT_EQ(connected, c.answered) << "TLS 1.2 handshake";
        }
        std::optional<HttpReply> reply;
        if (connected) reply = client.request(echoGet);
        EXPECT_EQ(reply.has_value(), c.answered) << (tls12 ? "TLS 1.2" : "TLS 1.3");
        if (reply) {
            EXPECT_EQ(reply->status(), 200);
        }
    }
}

// The mode optional accepts a browser without a certificate but not one whose certificate is
// untrusted: showing none and showing a bad one are different cases.
INSTANTIATE_TEST_SUITE_P(
    Modes, Ap13dTlsVerify,
    ::testing::Values(VerifyCase{"NoneWithoutCertificate", "none", ClientCert::none, true},
                      VerifyCase{"OptionalWithoutCertificate", "optional", ClientCert::none, true},
                      VerifyCase{"OptionalWithTrustedCertificate", "optional", ClientCert::trusted, true},
                      VerifyCase{"OptionalWithUntrustedCertificate", "optional", ClientCert::untrusted, false},
                      VerifyCase{"RequireWithTrustedCertificate", "require", ClientCert::trusted, true},
                      VerifyCase{"RequireWithoutCertificate", "require", ClientCert::none, false},
                      VerifyCase{"RequireWithUntrustedCertificate", "require", ClientCert::untrusted, false}),
    ReadableName());

TEST_F(Ap13dTls, StalledHandshakesAreCutByTimeoutAndHoldNobodyUp) {
    constexpr int timeoutSeconds = 2;
    // With a single request thread, the six silent connections below outnumber it by far.
    startServer("none", timeoutSeconds, 1);
    // More silent browsers than requests in flight: a server that gave each
    // handshake a thread would have none left.
    std::vector<std::unique_ptr<RawHttpClient>> silent;
    for (int i = 0; i < 6; ++i) {
        silent.push_back(std::make_unique<RawHttpClient>());
        ASSERT_TRUE(silent.back()->connect(tlsPort_));
    }
    // One that began its handshake and stopped: a partial TLS record.
    ASSERT_TRUE(silent.back()->send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
    // These complete exchanges take place while all six silent connections are still held open by
    // the test, so any of them occupying the only thread would show here.
    for (int i = 0; i < 3; ++i) {
        RawHttpClient client;
        ASSERT_TRUE(client.connectTls(tlsPort_, browser()));
        auto reply = client.request(echoGet);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status(), 200);
    }
    // The wait is 2 * 1000 + 10000 = 12000 ms for each, well beyond Timeout, so a slow machine
    // does not fail the test.
    for (auto& s : silent) EXPECT_TRUE(s->closedByPeer(timeoutSeconds * 1000 + 10000));
}

TEST_F(Ap13dTls, GracefulRestartKeepsTheTlsListenerAndClosesIdleConnectionsCleanly) {
    startServer();
    RawHttpClient kept;
    ASSERT_TRUE(kept.connectTls(tlsPort_, browser()));
    // One finished request makes the connection an idle kept-alive one, the state the restart has
    // to deal with.
    ASSERT_TRUE(kept.request(echoGet));
    server_.process.signal(SIGUSR1);
    // The idle kept-alive connection ends with close_notify: a clean end of
    // the stream, not an error.
    EXPECT_TRUE(kept.closedByPeer(10000));
    // The port is not asked for again: new connections must succeed on the one known before the
    // restart.
    for (int i = 0; i < 5; ++i) {
        RawHttpClient client;
        ASSERT_TRUE(client.connectTls(tlsPort_, browser()));
        auto reply = client.request(echoGet);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status(), 200);
    }
}

// The message is a part of the expected error output, not the whole of it.
struct BadConfigCase {
    const char* name;
    std::string directives;  // @CERT@, @KEY@, @OTHERKEY@, @CA@, @GARBAGE@ and @DIR@ are replaced
    std::string message;
};
void PrintTo(const BadConfigCase& c, std::ostream* os) { *os << c.name; }

class Ap13dTlsConfig : public Ap13dTls, public ::testing::WithParamInterface<BadConfigCase> {};

// Replaces every occurrence and resumes the search behind the inserted text, so a replacement
// containing the mark is not expanded again. The text to find must not be empty: it would match at
// every position and the loop would not end.
std::string substitute(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// No server is started by the fixture; server_ only supplies the directory, the configuration path
// and its text. The same file is then given to ap13d twice, with -t and without, and both runs
// must exit with 1 and name the same fault.
TEST_P(Ap13dTlsConfig, IsRefusedAtStartAndByTheCheck) {
    const BadConfigCase& c = GetParam();
    std::string garbage = server_.dir + "/garbage.pem";
    writeFile(garbage, "this is no certificate\n");
    std::string extra = c.directives;
    // The order of the pairs does not matter: the leading @ keeps @KEY@ from matching inside
    // @OTHERKEY@.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"@OTHERKEY@", pki_->otherHost.key},
                                   {"@CERT@", pki_->server.cert},
                                   {"@KEY@", pki_->server.key},
                                   {"@CA@", pki_->caCert},
                                   {"@GARBAGE@", garbage},
                                   {"@DIR@", server_.dir}})
        extra = substitute(extra, from, to);
    writeFile(server_.confPath, server_.configText(Ap13dSettings{5, 1, 2, true, extra}));
    for (bool check : {true, false}) {
        std::vector<std::string> argv{binaryPath("ap13d")};
        if (check) argv.push_back("-t");
        argv.insert(argv.end(), {"-f", server_.confPath});
        std::string errors;
        EXPECT_EQ(runProgram(argv, 20000, &errors), 1) << (check ? "-t" : "start") << ": " << errors;
        EXPECT_NE(errors.find(c.message), std::string::npos) << (check ? "-t" : "start") << ": " << errors;
    }
}

// Files under @DIR@ were never created and test reading, while @GARBAGE@ can be read but not
// parsed, so the two errors stay distinct. CheckedWithoutTlsListenerToo has no SSLListen, yet its
// mismatched key must still be reported. BadPort exceeds 65535, the highest port, and also lacks a
// certificate, but the message expected is the one about the port.
INSTANTIATE_TEST_SUITE_P(
    Files, Ap13dTlsConfig,
    ::testing::Values(
        BadConfigCase{"MissingCertificate",
                      "SSLListen 127.0.0.1:0\nSSLCertificateFile @DIR@/none.pem\nSSLCertificateKeyFile @KEY@\n",
                      "cannot read SSLCertificateFile"},
        BadConfigCase{"MissingKey",
                      "SSLListen 127.0.0.1:0\nSSLCertificateFile @CERT@\nSSLCertificateKeyFile @DIR@/no.key\n",
                      "cannot read SSLCertificateKeyFile"},
        BadConfigCase{"CertificateNotPem",
                      "SSLListen 127.0.0.1:0\nSSLCertificateFile @GARBAGE@\nSSLCertificateKeyFile @KEY@\n",
                      "holds no usable PEM certificate"},
        BadConfigCase{"KeyNotPem",
                      "SSLListen 127.0.0.1:0\nSSLCertificateFile @CERT@\nSSLCertificateKeyFile @GARBAGE@\n",
                      "holds no usable PEM private key"},
        BadConfigCase{"KeyOfAnotherCertificate",
                      "SSLListen 127.0.0.1:0\nSSLCertificateFile @CERT@\nSSLCertificateKeyFile @OTHERKEY@\n",
                      "does not match SSLCertificateFile"},
        BadConfigCase{"NoCertificateForTheListener", "SSLListen 127.0.0.1:0\n", "SSLCertificateFile is not set"},
        BadConfigCase{"CheckedWithoutTlsListenerToo", "SSLCertificateFile @CERT@\nSSLCertificateKeyFile @OTHERKEY@\n",
                      "does not match SSLCertificateFile"},
        BadConfigCase{"UnknownVerifyMode",
                      "SSLListen 127.0.0.1:0\nSSLCertificateFile @CERT@\nSSLCertificateKeyFile @KEY@\nSSLVerifyClient "
                      "sometimes\n",
                      "SSLVerifyClient must be none, optional or require, not 'sometimes'"},
        BadConfigCase{"VerifyWithoutCaFile",
                      "SSLListen 127.0.0.1:0\nSSLCertificateFile @CERT@\nSSLCertificateKeyFile @KEY@\nSSLVerifyClient "
                      "require\n",
                      "needs SSLCACertificateFile"},
        BadConfigCase{"CaFileNotPem",
                      "SSLListen 127.0.0.1:0\nSSLCertificateFile @CERT@\nSSLCertificateKeyFile @KEY@\nSSLVerifyClient "
                      "optional\nSSLCACertificateFile @GARBAGE@\n",
                      "SSLCACertificateFile"},
        BadConfigCase{"BadPort", "SSLListen 127.0.0.1:99999\n", "SSLListen: invalid port '99999'"}),
    ReadableName());

}  // namespace
