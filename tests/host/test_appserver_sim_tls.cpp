// appserver-sim as an HTTPS back end: --tls-cert / --tls-key serve TLS,
// --tls-client-ca requires a client certificate, unusable files stop it.
#include <gtest/gtest.h>

#include <memory>

#include "ap13_process.h"
#include "http_client_raw.h"
#include "kst_test_pki.h"
#include "tls_test_site.h"

using namespace ap13test;
using tlstest::ClientCert;

namespace {

// Runs appserver-sim as a TLS server with certificates made for each test. SetUp creates a
// temporary directory with a test PKI, start launches the process with the server pair plus extra
// arguments and returns its port, and get makes one HTTPS request with the chosen client
// certificate. Port 0 and an empty reply stand for failure, so a test checks the port before it
// asks. TearDown stops the process before removing the directory that holds its key files and
// error output.
class AppserverSimTls : public ::testing::Test {
protected:
    void SetUp() override {
        pkiDir_ = ksttest::makeTempDir();
        pki_ = std::make_unique<ksttest::TestPki>(pkiDir_);
        ASSERT_TRUE(pki_->ok()) << pki_->error();
    }
    void TearDown() override {
        sim_.stop();
        ksttest::removeTree(pkiDir_);
    }
    int start(std::vector<std::string> more) {
        std::vector<std::string> argv{binaryPath("appserver-sim"), "--name",    "secure",        "--tls-cert",
                                      pki_->server.cert,           "--tls-key", pki_->server.key};
        argv.insert(argv.end(), more.begin(), more.end());
        if (!sim_.start(argv, pkiDir_ + "/sim.err")) return 0;
        auto line = sim_.waitForLine("listening on", 10000);
        // A listening line without the TLS mark counts as a failed start, so a sim that ignored
        // its certificate options would not pass.
        if (!line || line->find("(TLS)") == std::string::npos) return 0;
        return std::stoi(line->substr(line->rfind(':') + 1));
    }
    std::optional<HttpReply> get(int port, ClientCert cert, bool tls12Only = false) {
        RawHttpClient client;
        if (!client.connectTls(port, tlstest::browserContext(*pki_, cert, tls12Only))) return std::nullopt;
        return client.request("GET /hello?sim_cookie=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }

    std::string pkiDir_;
    std::unique_ptr<ksttest::TestPki> pki_;
    TestProcess sim_;
};

TEST_F(AppserverSimTls, AnswersOverHttps) {
    int port = start({});
    ASSERT_GT(port, 0);
    auto reply = get(port, ClientCert::none);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 200);
    EXPECT_NE(reply->body.find("server=secure"), std::string::npos) << reply->body;
}

TEST_F(AppserverSimTls, ClientCaRequiresACertificateItIssued) {
    int port = start({"--tls-client-ca", pki_->caCert});
    ASSERT_GT(port, 0);
    auto reply = get(port, ClientCert::trusted);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 200);
    // Under TLS 1.3 a client can finish its handshake before the server has judged its
    // certificate; with TLS 1.2 the refusal falls within the handshake.
    EXPECT_FALSE(get(port, ClientCert::none, true)) << "no certificate";
    EXPECT_FALSE(get(port, ClientCert::untrusted, true)) << "a certificate of another CA";
}

TEST_F(AppserverSimTls, UnusableFilesStopItWithAClearMessage) {
    std::string errors;
    // Uses runProgram instead of start, since the process is expected to end by itself and not to
    // listen. The key belongs to another host's certificate.
    int status =
        runProgram({binaryPath("appserver-sim"), "--tls-cert", pki_->server.cert, "--tls-key", pki_->otherHost.key},
                   20000, &errors);
    EXPECT_EQ(status, 1);
    EXPECT_NE(errors.find("--tls-key " + pki_->otherHost.key + " does not match --tls-cert"), std::string::npos)
        << errors;
}

}  // namespace
