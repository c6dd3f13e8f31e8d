// The binding to the TLS kit with the kit of the build directory: loaded
// once from the install root, environments filled and initialised with the
// protocol, validation and FIPS settings, shared under consolidation, and
// key-store failures that leave the transport without an environment.
// Passwords never reach the log.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kst_test_pki.h"
#include "lib_security.h"
#include "lib_security_config.h"
#include "log_capture.h"
#include "ov_config.h"
#include "ov_list.h"
#include "ov_transport.h"
#include "readable_name.h"

namespace {

// Distinctive text, so that a search of the log for it can only hit if a password was really
// written there.
constexpr const char* PASSWORD = "binding-pw-5150";

// Lets a unique_ptr end a transport through transportDestroy, also when an ASSERT leaves the test
// early.
struct TransportCloser {
    void operator()(Transport* t) const { transportDestroy(t); }
};
using TransportPtr = std::unique_ptr<Transport, TransportCloser>;

// The test directory and its PKI are made once per suite and shared by its tests. The derived
// fixtures are suites of their own: each runs the suite set-up again and overwrites the static
// pointers before its first test reads them.
class KstBinding : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(ksttest::makeTempDir());
        pki_ = new ksttest::TestPki(*dir_);
    }
    // The tree goes first, because its path is read from dir_, which is deleted last.
    static void TearDownTestSuite() {
        ksttest::removeTree(*dir_);
        delete pki_;
        delete dir_;
    }
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test works on a half-made
        // PKI.
        ASSERT_TRUE(pki_->ok()) << pki_->error();
        // Without the final "/": the binding puts one in.
        securitySetInstallRoot(ksttest::kitInstallRoot().c_str());
    }
    // The FIPS setting is global to the process. Both the variable and the library's setting are
    // put back, so a test that turned FIPS on does not change the tests after it.
    void TearDown() override {
        fipsEnable = 0;
        securitySetFipsEnable(0);
    }
    // Gives a transport with its properties set but no environment yet; the test itself calls
    // transportInitializeSecurity. An empty label leaves certLabel out altogether instead of
    // setting it to empty text.
    TransportPtr secureTransport(const std::string& db, const std::string& label = "") {
        TransportPtr t(transportCreate());
        transportSetProtocol(t.get(), "HTTPS");
        transportAddProperty(t.get(), "Keyring", db.c_str());
        transportAddProperty(t.get(), "Password", PASSWORD);
        if (!label.empty()) transportAddProperty(t.get(), "certLabel", label.c_str());
        return t;
    }
    // The static counter runs on across tests and derived fixtures (db-1, db-2 and so on), so no
    // two calls name the same database.
    std::string keyDb(const std::string& label = "") {
        return pki_->makeKeyDb("db-" + std::to_string(++counter_), PASSWORD, label);
    }

    static std::string* dir_;
    static ksttest::TestPki* pki_;
    static inline int counter_ = 0;
};

std::string* KstBinding::dir_ = nullptr;
ksttest::TestPki* KstBinding::pki_ = nullptr;

TEST_F(KstBinding, KitIsLoadedOnceFromTheInstallRoot) {
    LogCapture log;
    TransportPtr first = secureTransport(keyDb());
    TransportPtr second = secureTransport(keyDb());
    // No list and 0 for consolidation: each transport gets an environment of its own. The last
    // three arguments are strict security, automatic security and strict validation, in the order
    // of PolicyCase.
    ASSERT_EQ(transportInitializeSecurity(first.get(), nullptr, 0, nullptr, nullptr, 0, 1, 1), 1) << log.lines().back();
    ASSERT_EQ(transportInitializeSecurity(second.get(), nullptr, 0, nullptr, nullptr, 0, 1, 1), 1);
    EXPECT_EQ(securityLibraryLoaded, 1);
    // At most one and not exactly one: the kit stays loaded for the process, so an earlier test
    // may have loaded it before this capture began.
    EXPECT_LE(log.count("security library loading from " + ksttest::kitInstallRoot() + "/kst8/kst8_64"), 1);
    // The second initialisation is sure to find the kit loaded, whichever test ran first.
    EXPECT_TRUE(log.contains("KSTKIT Library already loaded"));
    EXPECT_TRUE(log.contains("LIb_SECURITY: setKstEnvironment show KstKit version =KST 8.0 on OpenSSL"));
    EXPECT_EQ(log.count("lib_security: initializeSecurity: Finished performing SSL setup"), 2);
    EXPECT_NE(transportGetSecurityConfig(first.get()), transportGetSecurityConfig(second.get()));
    EXPECT_NE(htsecurityConfigGetEnvHandle(transportGetSecurityConfig(first.get())), nullptr);
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find(PASSWORD), std::string::npos) << line;
}

// The three numbers go to transportInitializeSecurity as they stand; the two flags say which log
// lines must follow from them.
struct PolicyCase {
    const char* name;
    int strictSecurity, autoSecurity, strictValidation;
    bool vaccinated, nonStrictValidation;
};
void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class KstBindingPolicy : public KstBinding, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(KstBindingPolicy, SettingsReachTheKit) {
    const PolicyCase& c = GetParam();
    LogCapture log;
    TransportPtr t = secureTransport(keyDb());
    ASSERT_EQ(transportInitializeSecurity(t.get(), nullptr, 0, nullptr, nullptr, c.strictSecurity, c.autoSecurity,
                                          c.strictValidation),
              1);
    // Comparing with the flag checks both ways: the line must be there when the case expects it
    // and missing when it does not. With 0, 1, 0 both this line and the next check's line must
    // appear; with 0, 0, 1 neither may.
    EXPECT_EQ(log.contains("lib_security: kst_vaccinate rc=0"), c.vaccinated);
    EXPECT_EQ(log.contains("lib_security: certificate_validation_strict_rfc5280 rc=0"), c.nonStrictValidation);
    EXPECT_FALSE(log.contains("TLS12 set attributes failed"));
    EXPECT_FALSE(log.contains("enable TLSv1"));
    EXPECT_TRUE(log.contains("libSecurity: FIPS support for SSL is disabled"));
    EXPECT_TRUE(log.contains("lib_security: setKstEnvironment: KST_PKCS11_SYMMETRIC_CIPHER_OFF"));
}

// The vaccinate line follows automatic security, and the validation line appears in the one case
// with strict validation at 0.
INSTANTIATE_TEST_SUITE_P(Cases, KstBindingPolicy,
                         ::testing::Values(PolicyCase{"automatic security, strict validation", 0, 1, 1, true, false},
                                           PolicyCase{"automatic security, lenient validation", 0, 1, 0, true, true},
                                           PolicyCase{"explicit versions with the strict signature list", 1, 0, 1,
                                                      false, false},
                                           PolicyCase{"explicit versions", 0, 0, 1, false, false}),
                         ReadableName());

TEST_F(KstBinding, FipsWithoutAProviderIsReportedAndTheSetUpGoesOn) {
    // Set before the initialisation, which is what reads it; TearDown clears it again.
    fipsEnable = 1;
    LogCapture log;
    TransportPtr t = secureTransport(keyDb());
    EXPECT_EQ(transportInitializeSecurity(t.get(), nullptr, 0, nullptr, nullptr, 0, 1, 1), 1);
    // Whether a FIPS provider is found depends on the machine, so either outcome is accepted. What
    // must hold in both is the result 1 and the finished set-up.
    EXPECT_TRUE(log.contains("libSecurity: Failed to enable FIPS support for SSL with code 417") ||
                log.contains("libSecurity: FIPS support for SSL  successfully enabled"));
    EXPECT_TRUE(log.contains("lib_security: initializeSecurity: Finished performing SSL setup"));
}

TEST_F(KstBinding, ConsolidationSharesByKeyDatabaseAndLabel) {
    List* environments = listCreate();
    // With a destroy function the list owns the environments, and the transports merely point at
    // them.
    listSetDestroyFunc(environments, htsecurityConfigDestroyData);
    const std::string db = keyDb("lbl");
    TransportPtr a = secureTransport(db, "lbl");
    TransportPtr b = secureTransport(db, "lbl");
    // The same database without a label: the key differs from that of a and b in the label alone,
    // which must be enough for a separate environment.
    TransportPtr c = secureTransport(db);
    ASSERT_EQ(transportInitializeSecurity(a.get(), environments, 1, nullptr, nullptr, 0, 1, 1), 1);
    ASSERT_EQ(transportInitializeSecurity(b.get(), environments, 1, nullptr, nullptr, 0, 1, 1), 1);
    ASSERT_EQ(transportInitializeSecurity(c.get(), environments, 1, nullptr, nullptr, 0, 1, 1), 1);
    EXPECT_EQ(transportGetSecurityConfig(a.get()), transportGetSecurityConfig(b.get()));
    EXPECT_NE(transportGetSecurityConfig(a.get()), transportGetSecurityConfig(c.get()));
    EXPECT_EQ(htsecurityConfigGetCommon(transportGetSecurityConfig(a.get())), 1);
    a.reset();  // a shared environment outlives its transports
    EXPECT_NE(htsecurityConfigGetEnvHandle(transportGetSecurityConfig(b.get())), nullptr);
    b.reset();
    c.reset();
    // The list goes last, after every transport that points at one of its environments has gone.
    listDestroy(environments);
}

TEST_F(KstBinding, KeyStoreTheKitRefusesLeavesTheTransportWithoutEnvironment) {
    LogCapture log;
    TransportPtr t(transportCreate());
    transportSetProtocol(t.get(), "HTTPS");
    const std::string db = keyDb();
    transportAddProperty(t.get(), "Keyring", db.c_str());
    // The stash holds the right password, but its mode 0644 lets group and others read it. No
    // Password property is set, so the transport has no other way to open the database.
    transportAddProperty(t.get(), "Stashfile", pki_->makeStash(db, PASSWORD, "shared.sth", 0644).c_str());
    // The refusal shows in three ways: the result 0, no configuration on the transport, and the
    // kit's error 412 in the log.
    EXPECT_EQ(transportInitializeSecurity(t.get(), nullptr, 0, nullptr, nullptr, 0, 1, 1), 0);
    EXPECT_EQ(transportGetSecurityConfig(t.get()), nullptr);
    EXPECT_TRUE(log.contains("lib_security: logSSLError: str_security (kst error 412):  stash file refused"));
    EXPECT_TRUE(log.contains("Failed to initialize security. Secure transports are not possible."));
}

struct ExpiryCase {
    const char* name;
    const char* password;   // of the key database
    int64_t shippedExpiry;  // the setting
    // The start of the line; the test appends the path of the database.
    const char* expectedLine;
};
void PrintTo(const ExpiryCase& c, std::ostream* os) { *os << c.name; }

class KstBindingExpiry : public KstBinding, public ::testing::WithParamInterface<ExpiryCase> {};

// This kit's databases have no expiry (0): only a shipped-expiry setting of 0
// makes the reset change the default password and back.
TEST_P(KstBindingExpiry, ResetLeavesTheDatabaseUsable) {
    const ExpiryCase& c = GetParam();
    // No transport is initialised here, so nothing else loads the kit. Both the reset and the
    // direct call through kstFunctions below need it.
    if (!securityLibraryLoaded) {
        ASSERT_EQ(loadSecurityLibrary((ksttest::kitInstallRoot() + "/kst8/kst8_64").c_str()), 1);
    }
    const std::string db = pki_->makeKeyDb("expiry-" + std::to_string(++counter_), c.password);
    // The setting is global, so it is saved and put back straight after the one call that needs
    // it.
    const int64_t saved = securityGetShippedKeyDbExpiry();
    securitySetShippedKeyDbExpiry(c.shippedExpiry);
    LogCapture log;
    resetKeyDbExpiry(db.c_str());
    securitySetShippedKeyDbExpiry(saved);
    EXPECT_TRUE(log.contains(c.expectedLine + db)) << c.expectedLine;
    int64_t expiry = -1;
    // Opening the database with its own password after the reset shows that a changed password was
    // changed back.
    EXPECT_EQ(kstFunctions.r_KSTKM_GetKeyDbPwdExpireTime(db.c_str(), c.password, &expiry), 0);
    EXPECT_EQ(securityGetDefaultKeyDbPassword(), std::string("Tqmzr"));
}

// The reset compares the database's expiry, 0, with the setting. 4102444800 differs, so nothing is
// done; 0 is equal, so the reset runs. In the third case the default password does not open the
// database, so no expiry can be read to compare.
INSTANTIATE_TEST_SUITE_P(
    Cases, KstBindingExpiry,
    ::testing::Values(ExpiryCase{"default password, no shipped expiry", "Tqmzr", 4102444800,
                                 "CHGPW: No expiry change needed on "},
                      ExpiryCase{"default password, shipped expiry matches", "Tqmzr", 0, "CHGPW: resetting expiry on "},
                      ExpiryCase{"another password", PASSWORD, 4102444800, "CHGPW: Couldn't determine expiry for "}),
    ReadableName());

}  // namespace
