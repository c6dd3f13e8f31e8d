// Browsers on ap13d's TLS listener, through the plug-in to an application
// server: the private headers carry the real scheme, cipher, session id and
// client certificate of the browser's TLS connection.
#include <gtest/gtest.h>

#include <sstream>

#include "e2e_farm.h"
#include "http_client_raw.h"
#include "kst_test_pki.h"
#include "loopback_peer.h"
#include "readable_name.h"
#include "tls_test_site.h"

using namespace ap13test;
using namespace e2etest;
using tlstest::ClientCert;

namespace {

// A PEM file's Base64 body: its lines without the marker lines, joined.
std::string pemBody(const std::string& pem) {
    std::istringstream in(pem);
    std::string line, body;
    while (std::getline(in, line))
        if (line.find("-----") == std::string::npos) body += line;
    return body;
}

struct SecureCase {
    const char* name;
    ClientCert cert;
    bool tls12;
};
void PrintTo(const SecureCase& c, std::ostream* os) { *os << c.name; }

// A test PKI for each test, and ap13d with a TLS listener beside its plain
// one in front of one application server.
class TlsSite : public ::testing::Test {
protected:
    void SetUp() override {
        pkiDir_ = ksttest::makeTempDir();
        pki_ = std::make_unique<ksttest::TestPki>(pkiDir_);
        ASSERT_TRUE(pki_->ok()) << pki_->error();
    }
    void TearDown() override { ksttest::removeTree(pkiDir_); }

    bool start(E2eFarm& farm, const std::string& verifyClient = "none", const std::string& logLevel = "Error") {
        FarmSettings settings;
        settings.sims = {{"alpha", "c1"}};
        settings.logLevel = logLevel;
        settings.host.extra = tlstest::sslDirectives(*pki_, verifyClient);
        return farm.start(settings);
    }

    std::string pkiDir_;
    std::unique_ptr<ksttest::TestPki> pki_;
};

class E2eTls : public TlsSite, public ::testing::WithParamInterface<SecureCase> {};

TEST_P(E2eTls, TheConnectionsDetailsReachTheApplicationServer) {
    const SecureCase& c = GetParam();
    E2eFarm farm;
    ASSERT_TRUE(start(farm, "optional")) << farm.startupErrors();
    int port = tlstest::tlsPort(farm.web.process);
    ASSERT_GT(port, 0);

    RawHttpClient browser;
    ASSERT_TRUE(browser.connectTls(port, tlstest::browserContext(*pki_, c.cert, c.tls12)));
    // Twice on the connection: the details are the connection's, not the
    // first request's.
    for (int i = 0; i < 2; ++i) {
        auto reply = browser.request("GET /app/secure?sim_cookie=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status(), 200) << reply->body;
        const std::string& echoed = reply->body;
        EXPECT_EQ(echoedHeader(echoed, "$OVIS"), "true") << echoed;
        EXPECT_EQ(echoedHeader(echoed, "$OVSC"), "https");
        EXPECT_EQ(echoedHeader(echoed, "$OVCS"), browser.tls()->cipher());
        std::string sessionId = echoedHeader(echoed, "$OVSI");
        EXPECT_EQ(sessionId.find_first_not_of("0123456789ABCDEF"), std::string::npos) << sessionId;
        EXPECT_FALSE(sessionId.empty());
        // TLS 1.2 tells the browser the session id the server chose.
        if (c.tls12) {
            EXPECT_EQ(sessionId, browser.tls()->sessionIdHex());
        }
        if (c.cert == ClientCert::trusted)
            EXPECT_EQ(echoedHeader(echoed, "$OVCC"), pemBody(readFile(pki_->client.cert)));
        else
            EXPECT_FALSE(echoedHeaderPresent(echoed, "$OVCC")) << echoed;
    }
}

INSTANTIATE_TEST_SUITE_P(Browsers, E2eTls,
                         ::testing::Values(SecureCase{"Tls13WithClientCertificate", ClientCert::trusted, false},
                                           SecureCase{"Tls12WithClientCertificate", ClientCert::trusted, true},
                                           SecureCase{"Tls13WithoutClientCertificate", ClientCert::none, false},
                                           SecureCase{"Tls12WithoutClientCertificate", ClientCert::none, true}),
                         ReadableName());

// The plain listener beside the TLS one stays plain: no secure details.
class E2eTlsPlain : public TlsSite {};

TEST_F(E2eTlsPlain, PlainListenerBesideItSendsNoSecureDetails) {
    E2eFarm farm;
    ASSERT_TRUE(start(farm)) << farm.startupErrors();
    auto reply = httpGet(farm.web.port, "/app/plain?sim_cookie=0");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status(), 200);
    EXPECT_EQ(echoedHeader(reply->body, "$OVIS"), "false") << reply->body;
    EXPECT_EQ(echoedHeader(reply->body, "$OVSC"), "http");
    EXPECT_FALSE(echoedHeaderPresent(reply->body, "$OVCS"));
    EXPECT_FALSE(echoedHeaderPresent(reply->body, "$OVSI"));
}

// An upload larger than PostBufferSize on a TLS connection cannot be spliced
// (its bytes are records to decrypt): the host says so and the plug-in reads
// it as before, every byte intact.
class E2eTlsUpload : public TlsSite {};

TEST_F(E2eTlsUpload, LargeBodyOnATlsConnectionIsReadNotRelayed) {
    E2eFarm farm;
    ASSERT_TRUE(start(farm, "none", "Debug")) << farm.startupErrors();
    RawHttpClient browser;
    ASSERT_TRUE(browser.connectTls(tlstest::tlsPort(farm.web.process), tlstest::browserContext(*pki_)));
    const std::string body = peerRandomBytes(200000, 31);
    auto reply = browser.request("POST /app/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 200);
    EXPECT_NE(reply->body.find(body), std::string::npos) << "echo of " << body.size() << " bytes differs";
    const std::string log = farm.pluginLogText();
    EXPECT_EQ(countLines(log, "Relaying the request content through a pipe"), 0u);
    EXPECT_NE(log.find("Post content is not buffered"), std::string::npos);
}

}  // namespace
