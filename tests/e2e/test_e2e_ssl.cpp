// Secure requests as the web server's SSL module describes them (scheme
// "https" and the SSL_* variables of the request's environment): the
// private headers the application server receives for OpenSSL and for the
// web server's own SSL module.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "e2e_farm.h"
#include "http_client_raw.h"
#include "readable_name.h"

using namespace ap13test;
using namespace e2etest;

namespace {

// A PEM certificate as mod_ssl hands it over: marker lines, 64-character
// Base64 lines, a line feed at the end.
const char pemLines[] =
    "MIIBszCCAVmgAwIBAgIUQm9ndXNDZXJ0aWZpY2F0ZUZvclRlc3RzMAoGCCqGSM49\n"
    "BAMCMBgxFjAUBgNVBAMMDWUyZS5leGFtcGxlLmNvbTAeFw0yNjAxMDEwMDAwMDBa\n"
    "Fw0zNjAxMDEwMDAwMDBaMBgxFjAUBgNVBAMMDWUyZS5leGFtcGxl\n";
// The three Base64 lines of pemLines without their line feeds, which is the form expected in
// $OVCC. Change the two constants together, or the certificate case compares unrelated data.
const char pemBody[] =
    "MIIBszCCAVmgAwIBAgIUQm9ndXNDZXJ0aWZpY2F0ZUZvclRlc3RzMAoGCCqGSM49"
    "BAMCMBgxFjAUBgNVBAMMDWUyZS5leGFtcGxlLmNvbTAeFw0yNjAxMDEwMDAwMDBa"
    "Fw0zNjAxMDEwMDAwMDBaMBgxFjAUBgNVBAMMDWUyZS5leGFtcGxl";

// One web server setup and what the back end must see of it. The directives are appended to the
// host configuration as they stand, so each one carries its own line feed.
struct SslCase {
    const char* name;
    std::string directives;                                    // SSL variables of the request environment
    std::vector<std::pair<std::string, std::string>> headers;  // expected at the back end; "" = absent
};
void PrintTo(const SslCase& c, std::ostream* os) { *os << c.name; }

class E2eSsl : public ::testing::TestWithParam<SslCase> {};

TEST_P(E2eSsl, SecureDetailsReachTheApplicationServer) {
    const SslCase& c = GetParam();
    E2eFarm farm;
    // The file must be there before the farm starts, because the OpenSslPemCertificate case names
    // it in AP13SetEnvFile. The other cases write it too but have no directive that refers to it.
    writeFile(farm.web.dir + "/client.pem",
              std::string("-----BEGIN CERTIFICATE-----\n") + pemLines + "-----END CERTIFICATE-----\n");
    FarmSettings settings;
    settings.sims = {{"alpha", "c1"}};
    // The scheme is set for every case, so the cases differ only in their SSL variables. The line
    // feed ends the scheme directive before the first SetEnv begins.
    settings.host.extra = "AP13Scheme https\n" + c.directives;
    ASSERT_TRUE(farm.start(settings)) << farm.startupErrors();
    auto reply = httpGet(farm.web.port, "/app/secure?sim_cookie=0");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status(), 200);
    EXPECT_EQ(echoedHeader(reply->body, "$OVIS"), "true") << reply->body;
    EXPECT_EQ(echoedHeader(reply->body, "$OVSC"), "https");
    for (const auto& [name, value] : c.headers) {
        // An empty expected value means that the header must not be sent at all, so the test asks
        // for its presence instead of comparing its value with an empty string.
        if (value.empty())
            EXPECT_FALSE(echoedHeaderPresent(reply->body, name)) << c.name << ": " << name << "\n" << reply->body;
        else
            EXPECT_EQ(echoedHeader(reply->body, name), value) << c.name << ": " << name << "\n" << reply->body;
    }
}

// The value of SSL_VERSION_LIBRARY tells the two modules apart, and they name their variables
// differently: the session id comes from SSL_SESSION_ID or from SSL_CLIENT_SESSIONID. In
// NativeLongCipherName the length 18 covers "MIIBcert" (8) and "0123456789" (10), so "trailing"
// must not reach the back end, and the long cipher name arrives as RC4-SHA. A cipher name without
// a known short form arrives as it was set.
INSTANTIATE_TEST_SUITE_P(
    Modules, E2eSsl,
    ::testing::Values(SslCase{"OpenSslPemCertificate",
                              "SetEnv SSL_VERSION_LIBRARY OpenSSL/1.0.2k\nSetEnv SSL_CIPHER ECDHE-RSA-AES128-SHA\n"
                              "SetEnv SSL_SESSION_ID 5e551011\nAP13SetEnvFile SSL_CLIENT_CERT client.pem\n",
                              {{"$OVCC", pemBody}, {"$OVCS", "ECDHE-RSA-AES128-SHA"}, {"$OVSI", "5e551011"}}},
                      SslCase{"OpenSslWithoutCertificate",
                              "SetEnv SSL_VERSION_LIBRARY OpenSSL/1.0.2k\nSetEnv SSL_CIPHER RC4-SHA\n",
                              {{"$OVCC", ""}, {"$OVCS", "RC4-SHA"}, {"$OVSI", ""}}},
                      SslCase{
                          "NativeLongCipherName",
                          "SetEnv SSL_VERSION_LIBRARY \"IBM SSL 5.0\"\nSetEnv SSL_CIPHER SSL_RSA_WITH_RC4_128_SHA\n"
                          "SetEnv SSL_CLIENT_SESSIONID n0a7ive\nSetEnv SSL_CLIENT_CERTBODY MIIBcert0123456789trailing\n"
                          "SetEnv SSL_CLIENT_CERTBODYLEN 18\n",
                          {{"$OVCS", "RC4-SHA"}, {"$OVSI", "n0a7ive"}, {"$OVCC", "MIIBcert0123456789"}}},
                      SslCase{"NativeUnknownCipherPassesUnchanged",
                              "SetEnv SSL_VERSION_LIBRARY \"IBM SSL 5.0\"\nSetEnv SSL_CIPHER TLS_SOMETHING_NEW\n",
                              {{"$OVCS", "TLS_SOMETHING_NEW"}, {"$OVCC", ""}}}),
    ReadableName());

// The counterpart of the cases above: a cipher variable is set but AP13Scheme is not. $OVIS and
// $OVSC are still sent, with the values for plain HTTP, while $OVCS has to be absent.
TEST(E2eSslOff, PlainRequestsCarryNoSecureDetails) {
    E2eFarm farm;
    FarmSettings settings;
    settings.sims = {{"alpha", "c1"}};
    settings.host.extra = "SetEnv SSL_CIPHER RC4-SHA\n";  // ignored without https
    ASSERT_TRUE(farm.start(settings)) << farm.startupErrors();
    auto reply = httpGet(farm.web.port, "/app/plain?sim_cookie=0");
    ASSERT_TRUE(reply);
    EXPECT_EQ(echoedHeader(reply->body, "$OVIS"), "false") << reply->body;
    EXPECT_EQ(echoedHeader(reply->body, "$OVSC"), "http");
    EXPECT_FALSE(echoedHeaderPresent(reply->body, "$OVCS"));
}

}  // namespace
