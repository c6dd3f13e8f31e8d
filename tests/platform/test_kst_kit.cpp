// The TLS kit through its C entry points, opened by path as the plug-in
// opens it: environments from key databases and stash files, handshakes
// with a loopback TLS server under the caller's I/O callbacks, certificate
// checks, the peer certificate, time-outs, and the key-management library.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kst_kit_client.h"
#include "kst_test_pki.h"
#include "readable_name.h"
#include "tls_peer.h"

using namespace ksttest;

namespace {

// Protects the key databases the tests create and is also the default with which openEnvironment
// opens them, so a test that says nothing about passwords gets a matching pair.
constexpr const char* PASSWORD = "kit-test-pw";

TlsPeerOptions serving(const CertPair& pair) {
    TlsPeerOptions options;
    options.cert = pair.cert;
    options.key = pair.key;
    return options;
}

// Certificates are made once per test suite, while the kit object, environments, socket and
// descriptor belong to a single test. Each fixture derived from this one is a suite of its own, so
// the set-up runs again for it and refills the static pointers.
class KitTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(makeTempDir());
        pki_ = new TestPki(*dir_);
    }
    static void TearDownTestSuite() {
        // The tree is removed first because its path is read from the string deleted below.
        removeTree(*dir_);
        delete pki_;
        delete dir_;
    }
    void SetUp() override {
        // A failed assertion here skips the test body, but TearDown still runs. It copes because
        // the socket is then null, the descriptor is -1 and the list of environments is empty.
        ASSERT_TRUE(kit_.ok()) << "the kit is not built under " << kitInstallRoot();
        ASSERT_TRUE(pki_->ok()) << pki_->error();
    }
    void TearDown() override {
        // Closing goes from the dependent to what it depends on: the secure socket, then the
        // descriptor it was given, then the environments from which sockets are opened.
        if (socket_) kit_.soc_close(&socket_);
        if (fd_ >= 0) close(fd_);
        for (KstHandle& env : environments_) kit_.environment_close(&env);
    }

    // An opened environment with the test callbacks and the key database.
    KstHandle openEnvironment(const std::string& db, const std::string& password = PASSWORD) {
        KstHandle env = nullptr;
        EXPECT_EQ(kit_.environment_open(&env), 0);
        // The handle is recorded before any setting is made, so TearDown closes the environment
        // whatever happens afterwards.
        environments_.push_back(env);
        EXPECT_EQ(kit_.set_callback(env, KST_IO_CALLBACK, &testCallbacks), 0);
        // Text settings pass 0 as their length and rely on the terminating NUL. The binary
        // time-out record in handshakeWith passes its real size instead.
        EXPECT_EQ(kit_.set_buffer(env, KST_KEYRING_FILE, db.c_str(), 0), 0);
        // An empty password leaves the attribute unset and does not set it to "". The key store
        // cases use this to reach KST_ERR_NO_PASSWORD and to let a stash file supply the password.
        if (!password.empty()) {
            EXPECT_EQ(kit_.set_buffer(env, KST_KEYRING_PW, password.c_str(), 0), 0);
        }
        return env;
    }
    // Builds a new database for each call, with the counter keeping file names apart. A label is
    // used twice: it goes into the database and then selects that entry. Both settings must come
    // before environment_init, after which the kit refuses changes.
    KstHandle readyEnvironment(const std::string& label = "") {
        KstHandle env = openEnvironment(pki_->makeKeyDb("db-" + std::to_string(++counter_), PASSWORD, label));
        if (!label.empty()) {
            EXPECT_EQ(kit_.set_buffer(env, KST_KEYRING_LABEL, label.c_str(), 0), 0);
        }
        EXPECT_EQ(kit_.environment_init(env), 0);
        return env;
    }
    // The handshake's return code with a peer at port for host.
    int handshakeWith(KstHandle env, int port, const std::string& host, int64_t timeout = 10) {
        // The descriptor and the socket are kept in members, so that echo and certElement can use
        // them and TearDown can close them. A test should therefore call this only once, since a
        // second call would overwrite handles that are still open.
        fd_ = connectLoopback(port);
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(kit_.soc_open(env, &socket_), 0);
        EXPECT_EQ(kit_.set_numeric(socket_, KST_FD, fd_), 0);
        // Without a host the attribute stays unset, and the kit then answers the handshake with
        // KST_ERR_NO_PEER_NAME.
        if (!host.empty()) {
            EXPECT_EQ(kit_.set_buffer(socket_, KST_PEER_HOST_NAME, host.c_str(), 0), 0);
        }
        // The record travels as user data, and its second field carries the caller's time limit.
        // The stalled handshake test passes 1 here to get its time-out quickly.
        TimeoutRecord record{0, timeout};
        EXPECT_EQ(kit_.set_buffer(socket_, KST_USER_DATA, reinterpret_cast<const char*>(&record), sizeof record), 0);
        return kit_.soc_init(socket_);
    }
    // One read may return only part of the text, so reading goes on until as many bytes have come
    // back as were sent. An error or a zero count ends the loop early and returns what there is,
    // so a comparison with the sent text fails. A failed write gives a marker that no test sends.
    std::string echo(const std::string& text) {
        int count = 0;
        if (kit_.soc_write(socket_, text.data(), static_cast<int>(text.size()), &count) != 0) return "<write failed>";
        std::string back;
        char buffer[256];
        while (back.size() < text.size()) {
            if (kit_.soc_read(socket_, buffer, sizeof buffer, &count) != 0 || count == 0) break;
            back.append(buffer, static_cast<size_t>(count));
        }
        return back;
    }
    // Looks through the elements for the first one of the wanted type. The empty string means
    // either that the kit gave no certificate information or that the type is absent. The text is
    // built from pointer and length, so it need not end in a NUL.
    std::string certElement(int type) {
        KstCertElement* elements = nullptr;
        int count = 0;
        if (kit_.get_cert_info(socket_, KST_PARTNER_CERT_INFO, &elements, &count) != 0) return "";
        for (int i = 0; i < count; ++i)
            if (elements[i].type == type) return std::string(elements[i].data, static_cast<size_t>(elements[i].length));
        return "";
    }

    static std::string* dir_;
    static TestPki* pki_;
    Kit kit_;
    std::vector<KstHandle> environments_;
    KstHandle socket_ = nullptr;
    int fd_ = -1;
    // Shared by all fixtures and never reset, so database names built from it do not repeat while
    // the process runs.
    static inline int counter_ = 0;
};

std::string* KitTest::dir_ = nullptr;
TestPki* KitTest::pki_ = nullptr;

TEST_F(KitTest, VersionNamesTheKitAndOpenSsl) {
    // The file need not exist. Setting the path succeeds without opening it, and a missing
    // database is reported only by environment_init, which this test never calls.
    KstHandle env = openEnvironment("unused.p12");
    const std::string version = bufferText(kit_, env, KST_VERSION_TEXT);
    EXPECT_NE(version.find("KST"), std::string::npos) << version;
    EXPECT_NE(version.find("OpenSSL"), std::string::npos) << version;
}

// Covers the whole successful path: the name given as the expected host is also the one the server
// saw in the handshake, data passes both ways, and the certificate elements come from the server's
// certificate. A validation error of 0 goes with a successful handshake.
TEST_F(KitTest, TrustedServerByNameGetsTheNameAsSniAndEchoes) {
    TlsPeer peer(serving(pki_->server));
    ASSERT_TRUE(peer.ok());
    KstHandle env = readyEnvironment();
    ASSERT_EQ(handshakeWith(env, peer.port(), "localhost"), 0) << kit_.strerror(kit_.soc_init(socket_));
    EXPECT_EQ(echo("ping over tls"), "ping over tls");
    EXPECT_EQ(peer.serverName(), "localhost");
    EXPECT_EQ(certElement(KST_CERT_SUBJECT_DN), "CN=localhost");
    EXPECT_EQ(certElement(KST_CERT_ISSUER_DN), "CN=KST ca");
    EXPECT_FALSE(certElement(KST_CERT_SERIAL_NUMBER).empty());
    EXPECT_EQ(kit_.last_validation_error(socket_), 0);
}

TEST_F(KitTest, TrustedServerByAddressMatchesItsIpAlternativeName) {
    TlsPeer peer(serving(pki_->server));
    ASSERT_TRUE(peer.ok());
    ASSERT_EQ(handshakeWith(readyEnvironment(), peer.port(), "127.0.0.1"), 0);
    EXPECT_EQ(echo("by address"), "by address");
    EXPECT_EQ(peer.serverName(), "");  // an address is never sent as a server name
}

struct RefusedPeer {
    const char* name;
    // A pointer to member and not a certificate, because the parameter list is built when tests
    // are registered, before SetUpTestSuite has created the PKI. The test resolves it later with
    // pki_->*c.cert.
    CertPair TestPki::*cert;
    const char* host;
    int handshakeCode;
    // The more precise reason, read after the handshake. An untrusted issuer gives
    // KST_ERR_CERT_VALIDATION from the handshake and KST_ERR_CERT_UNTRUSTED here, while a wrong
    // host name gives the same code in both.
    int validationCode;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case by its name,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const RefusedPeer& c, std::ostream* os) { *os << c.name; }

class KitRefusesPeer : public KitTest, public ::testing::WithParamInterface<RefusedPeer> {};

TEST_P(KitRefusesPeer, WithTheValidationDetails) {
    const RefusedPeer& c = GetParam();
    TlsPeer peer(serving(pki_->*c.cert));
    ASSERT_TRUE(peer.ok());
    EXPECT_EQ(handshakeWith(readyEnvironment(), peer.port(), c.host), c.handshakeCode);
    // The details are read from the same socket after the failed handshake, so a refusal has to
    // leave the socket open and its validation results in place.
    EXPECT_EQ(kit_.last_validation_error(socket_), c.validationCode);
    EXPECT_FALSE(bufferText(kit_, socket_, KST_VALIDATION_SUBJECT).empty());
    EXPECT_NE(bufferText(kit_, socket_, KST_VALIDATION_LOG).find("error"), std::string::npos);
    EXPECT_FALSE(certElement(KST_CERT_SUBJECT_DN).empty()) << "the refused certificate is still described";
    int count = 0;
    char buffer[8];
    // A refused peer leaves no usable connection: a read must fail with its own code and not wait
    // for data.
    EXPECT_EQ(kit_.soc_read(socket_, buffer, sizeof buffer, &count), KST_ERR_NOT_CONNECTED);
}

// The first two cases serve a wrong certificate for the loopback address. The third turns this
// round: the certificate is the good one, and only the host asked for differs.
INSTANTIATE_TEST_SUITE_P(
    Certificates, KitRefusesPeer,
    ::testing::Values(RefusedPeer{"issued by an untrusted CA", &TestPki::rogue, "127.0.0.1", KST_ERR_CERT_VALIDATION,
                                  KST_ERR_CERT_UNTRUSTED},
                      RefusedPeer{"naming another host than the address", &TestPki::otherHost, "127.0.0.1",
                                  KST_ERR_HOSTNAME_MISMATCH, KST_ERR_HOSTNAME_MISMATCH},
                      RefusedPeer{"naming another host than the name", &TestPki::server, "other.host.example",
                                  KST_ERR_HOSTNAME_MISMATCH, KST_ERR_HOSTNAME_MISMATCH}),
    ReadableName());

TEST_F(KitTest, HandshakeWithoutAPeerNameIsRefused) {
    TlsPeer peer(serving(pki_->server));
    EXPECT_EQ(handshakeWith(readyEnvironment(), peer.port(), ""), KST_ERR_NO_PEER_NAME);
    close(fd_);  // the peer, still waiting for a handshake, sees the end
    // Stops TearDown from closing the same number again. The close cannot be left to TearDown,
    // since the peer is a local object and is destroyed at the end of this body, before TearDown
    // runs.
    fd_ = -1;
}

// Request threads open secure sockets from one shared environment at once.
TEST_F(KitTest, ThreadsShareOneEnvironment) {
    TlsPeer peer(serving(pki_->server));
    KstHandle env = readyEnvironment();
    constexpr int THREADS = 4;
    // The threads count successes and make no assertions of their own. Any step that fails leaves
    // the count below THREADS, which the main thread checks after joining.
    std::atomic<int> echoed{0};
    std::vector<std::thread> threads;
    // The thread number is captured by value, because t changes while earlier threads may still be
    // starting.
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            // Descriptor, socket and record are local to each thread. The fixture's socket_ and
            // fd_ have room for one connection only, so handshakeWith cannot be used here; the
            // environment alone is shared.
            const int fd = connectLoopback(peer.port());
            KstHandle socket = nullptr;
            TimeoutRecord record{0, 20};
            if (fd >= 0 && kit_.soc_open(env, &socket) == 0 && kit_.set_numeric(socket, KST_FD, fd) == 0 &&
                kit_.set_buffer(socket, KST_PEER_HOST_NAME, "localhost", 0) == 0 &&
                kit_.set_buffer(socket, KST_USER_DATA, reinterpret_cast<const char*>(&record), sizeof record) == 0 &&
                kit_.soc_init(socket) == 0) {
                const std::string text = "thread " + std::to_string(t);
                int count = 0;
                char buffer[64];
                if (kit_.soc_write(socket, text.data(), static_cast<int>(text.size()), &count) == 0 &&
                    kit_.soc_read(socket, buffer, sizeof buffer, &count) == 0 && std::string(buffer, count) == text)
                    ++echoed;
            }
            // Runs whichever step of the chain failed, and tests each resource by itself because
            // the chain may have stopped before the socket was opened.
            if (socket) kit_.soc_close(&socket);
            if (fd >= 0) close(fd);
        });
    // Joining comes before the counts are read and before the peer and the captured locals go out
    // of scope.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(echoed.load(), THREADS);
    EXPECT_EQ(peer.handshakes(), THREADS);
}

TEST_F(KitTest, StalledHandshakeEndsWithTheTimeoutCode) {
    TlsPeerOptions stalled = serving(pki_->server);
    stalled.stall = true;
    TlsPeer peer(stalled);
    ASSERT_TRUE(peer.ok());
    // With a limit of 1 against a server told to stall, soc_init must return the time-out code
    // itself, so that callers can tell a slow peer from KST_ERR_HANDSHAKE or KST_ERR_IO.
    EXPECT_EQ(handshakeWith(readyEnvironment(), peer.port(), "localhost", 1), KST_IO_TIMEOUT_RC);
}

// The parameter becomes abruptClose: false ends the connection with a TLS close_notify, true drops
// it without one. Both must look the same to the reader.
class KitPeerClose : public KitTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KitPeerClose, ReadsAsZeroBytes) {
    TlsPeerOptions options = serving(pki_->server);
    options.closeAfterEcho = true;
    options.abruptClose = GetParam();
    TlsPeer peer(options);
    ASSERT_EQ(handshakeWith(readyEnvironment(), peer.port(), "localhost"), 0);
    ASSERT_EQ(echo("x"), "x");
    // Starts at -1 so that the 0 expected below can only have been written by the read.
    int count = -1;
    char buffer[16];
    EXPECT_EQ(kit_.soc_read(socket_, buffer, sizeof buffer, &count), 0);
    EXPECT_EQ(count, 0);
}

INSTANTIATE_TEST_SUITE_P(Closes, KitPeerClose, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "WithoutCloseNotify" : "WithCloseNotify");
                         });

TEST_F(KitTest, ClientCertificateChosenByLabelReachesThePeer) {
    TlsPeerOptions options = serving(pki_->server);
    // Naming a client CA makes the server ask for a certificate and check it against that CA.
    options.clientCa = pki_->caCert;
    TlsPeer peer(options);
    ASSERT_TRUE(peer.ok());
    // "backend-client" is both the entry put into the new database and the label that selects it,
    // so the kit has a key pair to present.
    ASSERT_EQ(handshakeWith(readyEnvironment("backend-client"), peer.port(), "localhost"), 0);
    EXPECT_EQ(echo("with client certificate"), "with client certificate");
    EXPECT_NE(peer.clientSubject().find("CN=kst-client"), std::string::npos) << peer.clientSubject();
}

TEST_F(KitTest, PeerThatRequiresACertificateGetsNoneWithoutTheKeyPair) {
    TlsPeerOptions options = serving(pki_->server);
    options.clientCa = pki_->caCert;
    TlsPeer peer(options);
    // The return code is kept and not asserted, since the refusal may come during the handshake or
    // after it. When it is 0, the echo must fail instead.
    const int rc = handshakeWith(readyEnvironment(), peer.port(), "localhost");
    // Under TLS 1.3 the refusal arrives after the client's last handshake
    // message, so it may show only on the first read.
    if (rc == 0) {
        EXPECT_NE(echo("refused"), "refused");
    }
    EXPECT_EQ(peer.clientSubject(), "");
}

// One way of unlocking a key database and the code environment_init must give for it. Mode,
// password and label are independent, so a case can leave any of them out.
struct KeyStoreCase {
    const char* name;
    int stashMode;             // 0: no stash
    bool withPassword;         // the password attribute
    const char* passwordText;  // when withPassword
    const char* label;         // "" for none
    int expected;
};
void PrintTo(const KeyStoreCase& c, std::ostream* os) { *os << c.name; }

class KitKeyStore : public KitTest, public ::testing::WithParamInterface<KeyStoreCase> {};

TEST_P(KitKeyStore, InitializesOrSaysWhy) {
    const KeyStoreCase& c = GetParam();
    // The database always holds the entry "present" under the right password. What varies is only
    // how it is opened, so a failure comes from the case's own settings.
    const std::string db = pki_->makeKeyDb("store-" + std::to_string(++counter_), PASSWORD, "present");
    ASSERT_FALSE(db.empty());
    KstHandle env = openEnvironment(db, c.withPassword ? c.passwordText : "");
    if (c.stashMode) {
        // The mode is given to the stash file when it is made. The counter was advanced for the
        // database name just above, so both files share its number.
        const std::string stash = pki_->makeStash(db, PASSWORD, "stash-" + std::to_string(counter_), c.stashMode);
        ASSERT_FALSE(stash.empty());
        EXPECT_EQ(kit_.set_buffer(env, KST_KEYRING_STASH_FILE, stash.c_str(), 0), 0);
    }
    if (*c.label) {
        EXPECT_EQ(kit_.set_buffer(env, KST_KEYRING_LABEL, c.label, 0), 0);
    }
    // The settings above are all expected to succeed, even a stash with loose permissions or an
    // unknown label. The problem is reported only here, when the kit uses them.
    EXPECT_EQ(kit_.environment_init(env), c.expected) << kit_.strerror(c.expected);
}

// Modes are octal. 0600 gives access to the owner alone and is accepted; 0640 and 0604 each add a
// single read bit, for group or others, and that one bit is enough for a refusal although the
// password inside is right.
INSTANTIATE_TEST_SUITE_P(
    Cases, KitKeyStore,
    ::testing::Values(KeyStoreCase{"password", 0, true, PASSWORD, "", 0},
                      KeyStoreCase{"owner-only stash", 0600, false, "", "", 0},
                      KeyStoreCase{"stash readable by the group", 0640, false, "", "", KST_ERR_STASH_PERMISSIONS},
                      KeyStoreCase{"stash readable by others", 0604, false, "", "", KST_ERR_STASH_PERMISSIONS},
                      KeyStoreCase{"wrong password", 0, true, "not-the-password", "", KST_ERR_KEYRING_PASSWORD},
                      KeyStoreCase{"neither password nor stash", 0, false, "", "", KST_ERR_NO_PASSWORD},
                      KeyStoreCase{"label present", 0, true, PASSWORD, "present", 0},
                      KeyStoreCase{"label absent", 0, true, PASSWORD, "absent", KST_ERR_LABEL_NOT_FOUND}),
    ReadableName());

TEST_F(KitTest, MissingOrForeignKeyDatabaseCannotBeRead) {
    EXPECT_EQ(kit_.environment_init(openEnvironment(*dir_ + "/no-such.p12")), KST_ERR_KEYRING_OPEN);
    // This file exists but holds the CA certificate. It must give the same code as a missing file,
    // not a password error.
    EXPECT_EQ(kit_.environment_init(openEnvironment(pki_->caCert)), KST_ERR_KEYRING_OPEN);
}

TEST_F(KitTest, EnvironmentWithoutCallbacksIsRefused) {
    // The environment is opened by hand because openEnvironment would install the callbacks.
    // Database and password are valid, which leaves the missing callbacks as the only reason to
    // refuse.
    KstHandle env = nullptr;
    ASSERT_EQ(kit_.environment_open(&env), 0);
    environments_.push_back(env);
    kit_.set_buffer(env, KST_KEYRING_FILE, pki_->makeKeyDb("no-callbacks", PASSWORD).c_str(), 0);
    kit_.set_buffer(env, KST_KEYRING_PW, PASSWORD, 0);
    EXPECT_EQ(kit_.environment_init(env), KST_ERR_NO_CALLBACKS);
}

TEST_F(KitTest, SettingsAfterInitAreRefused) {
    KstHandle env = readyEnvironment();
    // Initialization freezes the environment for text and enum settings alike. The code concerns
    // the timing only, since the same attributes are accepted beforehand.
    EXPECT_EQ(kit_.set_buffer(env, KST_KEYRING_LABEL, "late", 0), KST_ERR_ALREADY_INITIALIZED);
    EXPECT_EQ(kit_.set_enum(env, KST_PROTOCOL_TLSV10, KST_ON), KST_ERR_ALREADY_INITIALIZED);
}

TEST_F(KitTest, StrictSignatureAlgorithmsStillShakeHands) {
    TlsPeer peer(serving(pki_->server));
    KstHandle env = openEnvironment(pki_->makeKeyDb("sigalgs", PASSWORD));
    // Several algorithms go into one string, separated by commas. Names are checked when the
    // attribute is set, so a misspelt one would already fail at the next assertion.
    const char* list =
        "KST_TLS_SIGALG_RSA_WITH_SHA256,KST_TLS_SIGALG_ECDSA_WITH_SHA256,KST_TLS_SIGALG_ECDSA_WITH_SHA384";
    ASSERT_EQ(kit_.set_buffer(env, KST_TLS12_SIGALGS, list, 0), 0);
    ASSERT_EQ(kit_.environment_init(env), 0);
    EXPECT_EQ(handshakeWith(env, peer.port(), "localhost"), 0);
}

TEST_F(KitTest, OnlyTls12StillShakesHands) {
    TlsPeer peer(serving(pki_->server));
    KstHandle env = openEnvironment(pki_->makeKeyDb("tls12", PASSWORD));
    // With TLS 1.3 switched off, the handshake must settle on an older version. The switch has to
    // come before environment_init.
    ASSERT_EQ(kit_.set_enum(env, KST_PROTOCOL_TLSV13, KST_OFF), 0);
    ASSERT_EQ(kit_.environment_init(env), 0);
    EXPECT_EQ(handshakeWith(env, peer.port(), "localhost"), 0);
    EXPECT_EQ(echo("tls 1.2"), "tls 1.2");
}

// These refusals come from the setting call itself, before any initialization, so a caller learns
// which attribute was at fault.
TEST_F(KitTest, SettingsTheKitRefusesSayWhy) {
    KstHandle env = openEnvironment("unused.p12");
    EXPECT_EQ(kit_.set_buffer(env, KST_TLS12_SIGALGS, "KST_TLS_SIGALG_MD5_WITH_LUCK", 0), KST_ERR_BAD_SIGALG);
    EXPECT_EQ(kit_.set_buffer(env, KST_PKCS11_DRIVER_PATH, "/usr/lib/pkcs11.so", 0), KST_ERR_PKCS11_UNSUPPORTED);
    EXPECT_EQ(kit_.set_buffer(env, KST_PKCS11_TOKEN_LABEL, "tok1", 0), KST_ERR_PKCS11_UNSUPPORTED);
    EXPECT_EQ(kit_.set_enum(env, KST_HW_ACCELERATOR, KST_ON), KST_ERR_PKCS11_UNSUPPORTED);
    // Switching off something unsupported is accepted, because it asks for nothing the kit lacks.
    // Callers can thus pass on a full set of options as long as these are off.
    EXPECT_EQ(kit_.set_enum(env, KST_HW_ACCELERATOR, KST_OFF), 0);
    EXPECT_EQ(kit_.set_enum(env, KST_PKCS11_SYMMETRIC_CIPHER, KST_OFF), 0);
    // 77 is neither KST_ON nor KST_OFF, so a known attribute gets a bad value. The next line is
    // the reverse, an unknown attribute with a good value.
    EXPECT_EQ(kit_.set_enum(env, KST_PROTOCOL_TLSV12, 77), KST_ERR_BAD_VALUE);
    EXPECT_EQ(kit_.set_enum(env, 9999, KST_ON), KST_ERR_BAD_ATTRIBUTE);
    // KST_FD is a valid attribute, but of a socket. On an environment it counts as a bad
    // attribute.
    EXPECT_EQ(kit_.set_numeric(env, KST_FD, 3), KST_ERR_BAD_ATTRIBUTE);
    EXPECT_EQ(bufferText(kit_, env, KST_KEYRING_PW), "");  // a password is never read back
}

TEST_F(KitTest, FipsModeIsRefusedWithoutOpenSslsFipsProvider) {
    // Only the existence of the module file is tested, at two usual places. Where one is found,
    // switching FIPS mode on might succeed, so the expectation below would not hold.
    for (const char* module : {"/usr/lib/x86_64-linux-gnu/ossl-modules/fips.so", "/usr/lib/ssl/fips.so"})
        if (std::filesystem::exists(module)) GTEST_SKIP() << "this machine has a FIPS provider: " << module;
    KstHandle env = openEnvironment("unused.p12");
    EXPECT_EQ(kit_.set_enum(env, KST_FIPS_MODE, KST_ON), KST_ERR_FIPS_UNAVAILABLE);
    EXPECT_NE(std::string(kit_.strerror(KST_ERR_FIPS_UNAVAILABLE)).find("FIPS"), std::string::npos);
    EXPECT_EQ(kit_.set_enum(env, KST_FIPS_MODE, KST_OFF), 0);
}

TEST_F(KitTest, NoProtocolVersionLeftIsRefused) {
    KstHandle env = openEnvironment(pki_->makeKeyDb("no-protocol", PASSWORD));
    // Each switch is accepted by itself, even the last one. Only environment_init looks at the
    // combination and finds no version left.
    for (int attribute : {KST_PROTOCOL_TLSV10, KST_PROTOCOL_TLSV11, KST_PROTOCOL_TLSV12, KST_PROTOCOL_TLSV13})
        ASSERT_EQ(kit_.set_enum(env, attribute, KST_OFF), 0);
    EXPECT_EQ(kit_.environment_init(env), KST_ERR_NO_PROTOCOL);
}

TEST_F(KitTest, HandlesOfTheWrongKindAreRefused) {
    int value = 0;
    EXPECT_EQ(kit_.set_buffer(nullptr, KST_KEYRING_FILE, "x", 0), KST_ERR_BAD_HANDLE);
    // The address of a plain int is not null, so a null check alone would let it through. The kit
    // must recognise that it did not hand out this pointer.
    EXPECT_EQ(kit_.environment_init(&value), KST_ERR_BAD_HANDLE);
    KstHandle env = openEnvironment("unused.p12");
    KstHandle socket = nullptr;
    // A socket needs an initialized environment, and this one is only open. The output handle must
    // stay null, so that a caller's clean-up has nothing to close.
    EXPECT_EQ(kit_.soc_open(env, &socket), KST_ERR_NOT_INITIALIZED);
    EXPECT_EQ(socket, nullptr);
    // The handle is genuine but of the other kind: an environment where a socket is expected.
    EXPECT_EQ(kit_.soc_init(env), KST_ERR_BAD_HANDLE);
    KstHandle nothing = nullptr;
    EXPECT_EQ(kit_.environment_close(&nothing), KST_ERR_BAD_HANDLE);
}

TEST_F(KitTest, EveryCodeHasItsOwnText) {
    std::set<std::string> texts;
    const int codes[] = {KST_ERR_BAD_HANDLE,
                         KST_ERR_BAD_ATTRIBUTE,
                         KST_ERR_BAD_VALUE,
                         KST_ERR_NO_MEMORY,
                         KST_ERR_ALREADY_INITIALIZED,
                         KST_ERR_NOT_INITIALIZED,
                         KST_ERR_NO_KEYRING,
                         KST_ERR_KEYRING_OPEN,
                         KST_ERR_KEYRING_PASSWORD,
                         KST_ERR_NO_PASSWORD,
                         KST_ERR_STASH_OPEN,
                         KST_ERR_STASH_PERMISSIONS,
                         KST_ERR_STASH_FORMAT,
                         KST_ERR_LABEL_NOT_FOUND,
                         KST_ERR_NO_TRUST_ANCHORS,
                         KST_ERR_PKCS11_UNSUPPORTED,
                         KST_ERR_FIPS_UNAVAILABLE,
                         KST_ERR_BAD_SIGALG,
                         KST_ERR_NO_PROTOCOL,
                         KST_ERR_TLS_SETUP,
                         KST_ERR_NO_CALLBACKS,
                         KST_ERR_NO_FD,
                         KST_ERR_NO_PEER_NAME,
                         KST_ERR_HANDSHAKE,
                         KST_ERR_CERT_VALIDATION,
                         KST_ERR_HOSTNAME_MISMATCH,
                         KST_ERR_IO,
                         KST_ERR_NOT_CONNECTED,
                         KST_ERR_NO_CERT_INFO,
                         KST_ERR_KEYDB_WRITE,
                         KST_ERR_BAD_ARGUMENT,
                         KST_ERR_EXPIRY_UNSUPPORTED,
                         KST_ERR_TLS_PROTOCOL,
                         KST_ERR_CERT_UNTRUSTED,
                         KST_ERR_CERT_EXPIRED,
                         KST_ERR_CERT_NOT_YET_VALID,
                         KST_IO_TIMEOUT_RC,
                         KST_OK};
    // The text for a number that is no code serves as the yardstick. A listed code that gives the
    // same text has none of its own.
    const std::string unknown = kit_.strerror(12345);
    for (int code : codes) {
        const std::string text = kit_.strerror(code);
        EXPECT_FALSE(text.empty()) << code;
        EXPECT_NE(text, unknown) << code;
        // insert reports false when the text is already in the set, which means that two codes
        // share it. A new code has to be added to the list above to be covered.
        EXPECT_TRUE(texts.insert(text).second) << code << " shares its text: " << text;
    }
    EXPECT_NE(unknown.find("unknown"), std::string::npos);
}

TEST_F(KitTest, ChangedPasswordOpensTheDatabaseAndTheOldOneNoLonger) {
    const std::string db = pki_->makeKeyDb("change", PASSWORD, "keep-me");
    ASSERT_EQ(kit_.km_init(), 0);
    ASSERT_EQ(kit_.km_change(db.c_str(), PASSWORD, "new-password", 0), 0);
    // openEnvironment falls back to PASSWORD, which is now the old password, so the database must
    // refuse it.
    EXPECT_EQ(kit_.environment_init(openEnvironment(db)), KST_ERR_KEYRING_PASSWORD);
    KstHandle env = openEnvironment(db, "new-password");
    EXPECT_EQ(kit_.set_buffer(env, KST_KEYRING_LABEL, "keep-me", 0), 0);
    EXPECT_EQ(kit_.environment_init(env), 0);  // anchors and key pair survived
    struct stat info;
    ASSERT_EQ(stat(db.c_str(), &info), 0);
    // 077 selects the permission bits of group and others. A file with mode 0600 gives 0, while
    // 0640 would give 040 and fail: changing the password must not leave the database open to
    // other users.
    EXPECT_EQ(info.st_mode & 077, 0u);
}

TEST_F(KitTest, KeyDatabasesHaveNoPasswordExpiry) {
    const std::string db = pki_->makeKeyDb("expiry", PASSWORD);
    // Starts at -1, so the 0 that stands for no expiry must have been written by the call.
    int64_t expiry = -1;
    EXPECT_EQ(kit_.km_expiry(db.c_str(), PASSWORD, &expiry), 0);
    EXPECT_EQ(expiry, 0);
    EXPECT_EQ(kit_.km_expiry(db.c_str(), "Tqmzr", &expiry), KST_ERR_KEYRING_PASSWORD);
    // An expiry other than 0 is refused openly and not ignored, so a caller cannot believe that
    // the password will run out. With 0, as in the password change test, the same call succeeds.
    EXPECT_EQ(kit_.km_change(db.c_str(), PASSWORD, "other", 4102444800), KST_ERR_EXPIRY_UNSUPPORTED);
    EXPECT_EQ(kit_.km_change(db.c_str(), "Tqmzr", "xxTqmzrxx", 0), KST_ERR_KEYRING_PASSWORD);
}

}  // namespace
