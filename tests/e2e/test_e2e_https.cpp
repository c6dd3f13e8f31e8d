// The plug-in over HTTPS to nginx back ends through the kit: answers
// relayed, the client certificate chosen by label, environments shared
// under SSLConsolidate, back ends with a bad certificate or a stalled
// handshake refused with failover, keep-alive over the same TLS
// connection, and no password in the log.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "http_client_raw.h"
#include "https_farm.h"
#include "kst_test_pki.h"
#include "nginx_tls_backend.h"
#include "readable_name.h"

using namespace ap13test;
using namespace e2etest;

namespace {

// The same text protects each key database and goes into the server properties, so a search of the
// plug-in log for it covers the value the plug-in was really given.
constexpr const char* PASSWORD = "Pw-never-in-the-log-7313";

// The temporary directory and the PKI are static and built once per suite. The derived
// parameterized class is a suite of its own, so the setup runs again for it and assigns the same
// pointers anew after the earlier teardown has deleted their objects. Farms and nginx instances
// are local to each test and shared by none.
class E2eHttps : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(ksttest::makeTempDir());
        pki_ = new ksttest::TestPki(*dir_);
    }
    static void TearDownTestSuite() {
        // The tree has to go before dir_ is deleted, because its path is read from that string.
        ksttest::removeTree(*dir_);
        delete pki_;
        delete dir_;
    }
    // A fatal failure here keeps the test body from running, so no test starts servers with
    // certificates that were not made.
    void SetUp() override { ASSERT_TRUE(pki_->ok()) << pki_->error(); }

    TlsSite site(const std::string& name, const ksttest::CertPair& cert) const {
        TlsSite s;
        s.name = name;
        s.cert = cert.cert;
        s.key = cert.key;
        return s;
    }
    std::string keyDb(const std::string& label = "") const {
        // The databases share one directory, so the counter gives each a name of its own: db-1,
        // then db-2, and so on. Being static, it can be advanced from a const method, and it keeps
        // counting across tests.
        return pki_->makeKeyDb("db-" + std::to_string(++counter_), PASSWORD, label);
    }
    // The label here is the one the plug-in is configured to look for. It is independent of the
    // label given to keyDb(), which lets a test ask for a certificate the database does not hold.
    BackendServer https(const std::string& name, int port, const std::string& db, const std::string& label = "") {
        BackendServer server;
        server.name = name;
        server.protocol = "https";
        server.port = port;
        server.properties = keyStore(db, PASSWORD, label);
        return server;
    }
    // The site named by each of n answers.
    std::multiset<std::string> sitesOf(int port, int n) {
        std::multiset<std::string> sites;
        for (int i = 0; i < n; ++i) {
            auto reply = httpGet(port, "/app/hello");
            if (!reply || reply->status() != 200) {
                // A failed request still adds an entry, so the result has n entries, and a test
                // that expects n answers from good sites fails on its count instead of passing
                // over the gap.
                sites.insert("<failed>");
                continue;
            }
            // The site is the text before the first space, so a body starting "site=one " yields
            // "site=one". With no space in the body, find() returns npos and the whole body is
            // kept.
            sites.insert(reply->body.substr(0, reply->body.find(' ')));
        }
        return sites;
    }

    static std::string* dir_;
    static ksttest::TestPki* pki_;
    static inline int counter_ = 0;
};

std::string* E2eHttps::dir_ = nullptr;
ksttest::TestPki* E2eHttps::pki_ = nullptr;

TEST_F(E2eHttps, AnswerComesOverTheBackEndsTlsAndNoPasswordIsLogged) {
    NginxTlsBackend nginx;
    ASSERT_TRUE(nginx.start({site("tls1", pki_->server)})) << nginx.errors();
    E2eFarm farm;
    ASSERT_TRUE(startHttpsFarm(farm, serversOnly({https("s1", nginx.ports[0], keyDb())}))) << farm.startupErrors();
    auto reply = httpGet(farm.web.port, "/app/hello");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 200) << farm.pluginLogText();
    // rfind() with position 0 can match only at the start of the body, which makes this a prefix
    // test.
    EXPECT_EQ(reply->body.rfind("site=tls1 ", 0), 0u) << reply->body;
    const std::string log = farm.pluginLogText();
    EXPECT_NE(log.find("lib_security: initializeSecurity: Finished performing SSL setup"), std::string::npos) << log;
    EXPECT_NE(log.find("lib_stream: openStream: Opening the SSL stream"), std::string::npos) << log;
    EXPECT_EQ(log.find(PASSWORD), std::string::npos) << "the plug-in log holds the key database password";
}

TEST_F(E2eHttps, KeepAliveReusesTheSecureConnection) {
    NginxTlsBackend nginx;
    ASSERT_TRUE(nginx.start({site("tls1", pki_->server)})) << nginx.errors();
    E2eFarm farm;
    ASSERT_TRUE(startHttpsFarm(farm, serversOnly({https("s1", nginx.ports[0], keyDb())}))) << farm.startupErrors();
    for (int i = 0; i < 3; ++i) {
        auto reply = httpGet(farm.web.port, "/app/again");
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status(), 200);
    }
    // nginx writes a request's line once the answer has gone out.
    ASSERT_TRUE(waitForFileLines(nginx.dir + "/access.log", "site=tls1", 3, 10000)) << nginx.accessLog();
    std::istringstream lines(nginx.accessLog());
    std::set<std::string> connections;
    std::string line, last;
    while (std::getline(lines, line)) {
        // The text after " requests=" changes with each request, so only what precedes it is kept.
        // Three lines from one connection then collapse into one set entry, while a second
        // connection would add another.
        connections.insert(line.substr(0, line.find(" requests=")));
        last = line;
    }
    EXPECT_EQ(connections.size(), 1u) << nginx.accessLog();
    // The last line must carry the count 3, which shows from the nginx side that all three
    // requests used one connection. The next check shows the same from the plug-in side, with one
    // stream opened.
    EXPECT_NE(last.find("requests=3"), std::string::npos) << nginx.accessLog();
    EXPECT_EQ(countLines(farm.pluginLogText(), "lib_stream: openStream: Opening the SSL stream"), 1u);
}

TEST_F(E2eHttps, ClientCertificateChosenByLabelReachesTheBackEnd) {
    TlsSite withClientAuth = site("mutual", pki_->server);
    withClientAuth.clientCa = pki_->caCert;
    NginxTlsBackend nginx;
    ASSERT_TRUE(nginx.start({withClientAuth})) << nginx.errors();
    E2eFarm farm;
    // The label is passed twice: first to put the client certificate into the database under that
    // name, then to have the plug-in pick it from there.
    const BackendServer server = https("s1", nginx.ports[0], keyDb("backend-client"), "backend-client");
    ASSERT_TRUE(startHttpsFarm(farm, serversOnly({server}))) << farm.startupErrors();
    auto reply = httpGet(farm.web.port, "/app/who");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 200) << farm.pluginLogText();
    EXPECT_NE(reply->body.find("client=CN=kst-client"), std::string::npos) << reply->body;
}

TEST_F(E2eHttps, ConsolidationSharesOneEnvironmentForTheSameKeyDatabase) {
    NginxTlsBackend nginx;
    ASSERT_TRUE(nginx.start({site("one", pki_->server), site("two", pki_->server)})) << nginx.errors();
    E2eFarm farm;
    const std::string db = keyDb();
    HttpsConfig config = serversOnly({https("s1", nginx.ports[0], db), https("s2", nginx.ports[1], db)});
    config.configAttributes = "SSLConsolidate=\"true\"";
    ASSERT_TRUE(startHttpsFarm(farm, config)) << farm.startupErrors();
    // Four requests over two back ends taking even turns give two answers each, so both servers
    // work, including the one that did not open an environment itself.
    const auto sites = sitesOf(farm.web.port, 4);
    EXPECT_EQ(sites.count("site=one"), 2u);
    EXPECT_EQ(sites.count("site=two"), 2u);
    const std::string log = farm.pluginLogText();
    // Of the two servers, one opens the environment and the other finds it ready, hence one line
    // of each kind. Without sharing there would be two opens and no reuse.
    EXPECT_EQ(countLines(log, "ov_transport: transportInitializeSecurity: Using initted SSL env @"), 1u) << log;
    EXPECT_EQ(countLines(log, "r_kst_environment_open() rc=0"), 1u);
}

TEST_F(E2eHttps, ConsolidationKeepsEnvironmentsOfDifferentLabelsApart) {
    NginxTlsBackend nginx;
    ASSERT_TRUE(nginx.start({site("one", pki_->server), site("two", pki_->server)})) << nginx.errors();
    E2eFarm farm;
    const std::string db = keyDb("backend-client");
    HttpsConfig config =
        serversOnly({https("s1", nginx.ports[0], db, "backend-client"), https("s2", nginx.ports[1], db, "absent")});
    config.configAttributes = "SSLConsolidate=\"true\"";
    ASSERT_TRUE(startHttpsFarm(farm, config)) << farm.startupErrors();
    // The log is read without sending a request, since the expected lines are written while the
    // farm starts.
    const std::string log = farm.pluginLogText();
    EXPECT_EQ(countLines(log, "Using initted SSL env"), 0u) << log;
    EXPECT_EQ(countLines(log, "r_kst_environment_open() rc=0"), 2u) << log;
    // Both environments open, but only the server labelled "backend-client" completes its setup.
    // The one asking for "absent" stops with error 414, so two opens go with a single finish.
    EXPECT_EQ(countLines(log, "lib_security: initializeSecurity: Finished performing SSL setup"), 1u) << log;
    EXPECT_NE(log.find("(kst error 414):  no certificate with this label in the key database"), std::string::npos)
        << log;
}

struct BadBackEnd {
    const char* name;
    // A pointer to member, because the parameters are created before SetUpTestSuite() has built
    // the PKI. The test applies it to pki_ when it runs.
    ksttest::CertPair ksttest::TestPki::*cert;
    const char* validationText;
    const char* peerSubject;
};
// GoogleTest finds this overload by argument-dependent lookup and shows the case's name where it
// would otherwise dump the bytes of the struct.
void PrintTo(const BadBackEnd& c, std::ostream* os) { *os << c.name; }

class E2eHttpsRefused : public E2eHttps, public ::testing::WithParamInterface<BadBackEnd> {};

TEST_P(E2eHttpsRefused, WithTheValidationLogAndFailoverToTheNextServer) {
    const BadBackEnd& c = GetParam();
    NginxTlsBackend nginx;
    ASSERT_TRUE(nginx.start({site("bad", pki_->*c.cert), site("good", pki_->server)})) << nginx.errors();
    E2eFarm farm;
    const std::string db = keyDb();
    ASSERT_TRUE(
        startHttpsFarm(farm, serversOnly({https("bad", nginx.ports[0], db), https("good", nginx.ports[1], db)})))
        << farm.startupErrors();
    const auto sites = sitesOf(farm.web.port, 3);
    // All three answers must come from the good site, so the client never sees the refusal, even
    // when its request was first tried on the bad back end.
    EXPECT_EQ(sites.count("site=good"), 3u);
    const std::string log = farm.pluginLogText();
    EXPECT_NE(log.find("lib_stream: openStream: Failed in r_kst_secure_soc_init: "), std::string::npos) << log;
    EXPECT_NE(log.find("] failed certificate validation"), std::string::npos) << log;
    EXPECT_NE(log.find("X509 Certificate validation log: [depth "), std::string::npos) << log;
    EXPECT_NE(log.find(c.validationText), std::string::npos) << log;
    // The trailing ", Serial=" pins the end of the subject, so a longer name that merely begins
    // with the expected one does not match.
    EXPECT_NE(log.find(std::string("PARTNER CERTIFICATE DN=") + c.peerSubject + ", Serial="), std::string::npos);
    // The bad site's nginx would log any request it answered, so the absence of its name shows
    // that the connection was dropped before a request was sent.
    EXPECT_EQ(nginx.accessLog().find("site=bad"), std::string::npos) << "no request reached the refused back end";
}

// The two rows fail for different reasons, one on the issuer and one on the host name, and each
// expects its own validation text. A refusal for the wrong reason therefore fails the test.
INSTANTIATE_TEST_SUITE_P(Certificates, E2eHttpsRefused,
                         ::testing::Values(BadBackEnd{"issued by an untrusted CA", &ksttest::TestPki::rogue,
                                                      "not issued by a trusted certificate", "CN=localhost"},
                                           BadBackEnd{"naming another host", &ksttest::TestPki::otherHost,
                                                      "does not name the host connected to", "CN=other.example"}),
                         ReadableName());

TEST_F(E2eHttps, StalledHandshakeIsCutByTheConnectTimeoutAndFailsOver) {
    TlsSite stalled = site("stalled", pki_->server);
    stalled.stall = true;
    NginxTlsBackend nginx;
    ASSERT_TRUE(nginx.start({stalled, site("good", pki_->server)})) << nginx.errors();
    E2eFarm farm;
    const std::string db = keyDb();
    BackendServer slow = https("stalled", nginx.ports[0], db);
    // The two timeouts are far apart so that the log tells which one limits the handshake: it must
    // show timeout=2, not 300. Under the longer one, a request sent to the stalled site would be
    // held up far longer before failing over.
    slow.attributes = "ConnectTimeout=\"2\" ServerIOTimeout=\"300\"";
    ASSERT_TRUE(startHttpsFarm(farm, serversOnly({slow, https("good", nginx.ports[1], db)}))) << farm.startupErrors();
    const auto sites = sitesOf(farm.web.port, 3);
    EXPECT_EQ(sites.count("site=good"), 3u);
    const std::string log = farm.pluginLogText();
    EXPECT_NE(log.find("lib_stream: openStream: setting KST_USER_DATA (timeout=2)"), std::string::npos) << log;
    EXPECT_NE(log.find("lib_stream: timeout during handshake operation"), std::string::npos) << log;
}

}  // namespace
