// HTTPS transports whose set-up fails are left out of their server with
// their own messages, and the server's plain transport goes on serving:
// no kit, no key database, no password, an unknown property, a stash file
// others can read, a wrong password, a PKCS#11 driver the kit cannot use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_client_raw.h"
#include "https_farm.h"
#include "kst_test_pki.h"
#include "readable_name.h"

using namespace ap13test;
using namespace e2etest;

namespace {

// Runs ap13d with a plug-in configuration that gives one server two transports: a plain one that
// works and an https one spoilt in the way the case names. Each case picks a key store variant, an
// install root and extra attributes; properties() turns the variant into Property elements, which
// the test splices into the generated XML before the web server starts. The cases share one
// temporary directory and one TestPki, and each makes its own key database there. A case passes
// when the plain simulator answers and the plug-in log holds the case's messages.
constexpr const char* PASSWORD = "setup-pw";

// The password variant is the complete, correct store; it serves the cases whose fault lies
// elsewhere, in the missing kit or the PKCS#11 driver.
enum class Store { password, noKeyring, noPassword, unknownProperty, openStash, wrongPassword };

// Each entry of messages is searched for as a substring and all must be found, so an entry may
// stop short of a part that varies, such as the path after "Failed to load kst library from ".
struct SetupCase {
    const char* name;
    Store store;
    bool withoutKit;
    const char* configAttributes;
    std::vector<const char*> messages;
};
void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }

class E2eHttpsSetup : public ::testing::TestWithParam<SetupCase> {
protected:
    // The directory comes first because TestPki is built on its path. A failure in here is not
    // reported on the spot: each case asserts pki_->ok() before it uses the keys.
    static void SetUpTestSuite() {
        dir_ = new std::string(ksttest::makeTempDir());
        pki_ = new ksttest::TestPki(*dir_);
    }
    static void TearDownTestSuite() {
        // The path is read from dir_, so the tree has to go before the string is deleted.
        ksttest::removeTree(*dir_);
        delete pki_;
        delete dir_;
    }

    std::vector<std::pair<std::string, std::string>> properties(Store store) {
        // Every call makes a database, even for noKeyring, which leaves it unnamed. The counter
        // keeps names apart in the shared directory: db-1, then db-2 and so on.
        const std::string db = pki_->makeKeyDb("db-" + std::to_string(++counter_), PASSWORD);
        switch (store) {
            case Store::password:
                return keyStore(db, PASSWORD);
            case Store::noKeyring:
                return {{"Password", PASSWORD}};
            case Store::noPassword:
                return {{"Keyring", db}};
            case Store::unknownProperty:
                return {{"Keyring", db}, {"Password", PASSWORD}, {"Colour", "blue"}};
            case Store::openStash:
                // Mode 0644 lets group and others read the stash. Database and password are right,
                // so the refusal can only come from the file's mode.
                return {{"Keyring", db}, {"Stashfile", pki_->makeStash(db, PASSWORD, "open.sth", 0644)}};
            case Store::wrongPassword:
                return keyStore(db, "not-the-password");
        }
        return {};
    }

    static std::string* dir_;
    static ksttest::TestPki* pki_;
    static inline int counter_ = 0;
};

std::string* E2eHttpsSetup::dir_ = nullptr;
ksttest::TestPki* E2eHttpsSetup::pki_ = nullptr;

TEST_P(E2eHttpsSetup, LeavesTheHttpsTransportOutWhilePlainServes) {
    const SetupCase& c = GetParam();
    ASSERT_TRUE(pki_->ok()) << pki_->error();
    E2eFarm farm;
    ASSERT_TRUE(farm.startSims({{"plain", ""}}));
    // One server with both transports: the browser's plain requests take
    // the HTTP one, whatever became of the HTTPS one.
    BackendServer server;
    server.name = "both";
    server.protocol = "http";
    server.port = farm.simPorts[0];
    HttpsConfig config = serversOnly({server});
    config.configAttributes = c.configAttributes;
    // Made in every case, used or not, so that the removal at the end needs no condition.
    const std::string noKit = ksttest::makeTempDir();
    if (c.withoutKit) config.installRoot = noKit;
    std::string xml = httpsConfigXml(farm, config);
    std::string secure = "      <Transport Hostname=\"127.0.0.1\" Port=\"1\" Protocol=\"https\">\n";
    for (const auto& [name, value] : properties(c.store))
        secure += "        <Property Name=\"" + name + "\" Value=\"" + value + "\"/>\n";
    secure += "      </Transport>\n";
    // The configuration has one server, so the first closing tag is its own and the transport
    // lands inside that element. If the indentation of the generated XML changed, find would
    // return npos and insert would throw std::out_of_range.
    xml.insert(xml.find("    </Server>"), secure);
    farm.writePluginConfig(xml);
    FarmSettings settings;
    settings.host.startServers = 1;
    // The start itself must succeed: a failed https set-up may not keep the web server down.
    ASSERT_TRUE(farm.web.start(farm.hostSettings(settings))) << farm.startupErrors();

    auto reply = httpGet(farm.web.port, "/app/plain");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 200);
    EXPECT_EQ(echoedServer(reply->body), "plain") << reply->body;
    const std::string log = farm.pluginLogText();
    for (const char* message : c.messages) EXPECT_NE(log.find(message), std::string::npos) << message << "\n" << log;
    // The line that reports a completed SSL set-up must be missing, which shows that the fault
    // really stopped it.
    EXPECT_EQ(log.find("lib_security: initializeSecurity: Finished performing SSL setup"), std::string::npos);
    EXPECT_EQ(log.find(PASSWORD), std::string::npos) << "the plug-in log holds the key database password";
    ksttest::removeTree(noKit);
}

// The names hold spaces and a '#', which GoogleTest does not accept in test names, so the suffixes
// come from ReadableName().
INSTANTIATE_TEST_SUITE_P(
    Cases, E2eHttpsSetup,
    ::testing::Values(
        SetupCase{"no kit under the install root",
                  Store::password,
                  true,
                  "",
                  {"lib_security: loadSecurityLibrary: Failed to load kst library from ",
                   "ov_transport: transportInitializeSecurity: Unable to load security library"}},
        SetupCase{"no Keyring",
                  Store::noKeyring,
                  false,
                  "",
                  {"ov_transport: transportInitializeSecurity: Keyring was not set"}},
        SetupCase{"neither Password nor Stashfile",
                  Store::noPassword,
                  false,
                  "",
                  {"ov_transport: transportInitializeSecurity: No stashfile or keyring password given"}},
        SetupCase{"unknown property",
                  Store::unknownProperty,
                  false,
                  "",
                  {"ov_transport: transportInitializeSecurity: unknown property: Colour",
                   "ov_transport: transportInitializeSecurity: Unknown property"}},
        SetupCase{"stash readable by others",
                  Store::openStash,
                  false,
                  "",
                  {"lib_security: logSSLError: str_security (kst error 412):  stash file refused",
                   "lib_security: initializeSecurity: Failed to initialize KST environment. Secure transports are "
                   "not possible."}},
        SetupCase{
            "wrong password", Store::wrongPassword, false, "", {"(kst error 409):  key database password is wrong"}},
        SetupCase{"PKCS#11 driver",
                  Store::password,
                  false,
                  "SSLPKCSdriver=\"/usr/lib/no-such-pkcs11.so\"",
                  {"lib_security: setKstEnvironment: KST_PKCS11_DRIVER_PATH=/usr/lib/no-such-pkcs11.so",
                   "(kst error 416):  PKCS#11 tokens and hardware accelerators are not supported",
                   "lib_security: initializeSecurity: Failed to set kst environment. rc=0"}}),
    ReadableName());

}  // namespace
