// Streams over loopback connections, transports with their idle-stream pool,
// address resolution and the transport cache, and the TLS seam while no kit
// can be loaded.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>
#include <memory>
#include <string>

#include "lib_handles.h"
#include "lib_rio.h"
#include "lib_security.h"
#include "lib_security_config.h"
#include "lib_stream.h"
#include "log_capture.h"
#include "loopback_peer.h"
#include "ov_list.h"
#include "ov_transport.h"
#include "ov_transport_cache.h"

namespace {

// Frees a Transport through transportDestroy, which also closes the streams idling in its pool. A
// stream already dequeued is no longer covered and must be destroyed by whoever took it.
struct TransportCloser {
    void operator()(Transport* t) const { transportDestroy(t); }
};
using TransportPtr = std::unique_ptr<Transport, TransportCloser>;

// Opens a stream without TLS (null config) on the peer's client socket, with a short time-out of 0
// and a normal one of 1 unless told otherwise. The result is checked with EXPECT because ASSERT
// macros only work in functions that return void. The caller owns the stream.
Stream* plainStream(LoopbackPeer& peer, int64_t timeout = 1) {
    int rc = -1;
    Stream* stream = openStream(peer.releaseClient(), 0, timeout, nullptr, &rc);
    EXPECT_EQ(rc, STREAM_OPEN_OK);
    return stream;
}

TEST(Stream, OpenPlainKeepsTheTimeouts) {
    LoopbackPeer peer([](int s) { peerWaitForClose(s); });
    int rc = -1;
    StreamPtr stream(openStream(peer.releaseClient(), 5, 60, nullptr, &rc));
    ASSERT_TRUE(stream);
    EXPECT_EQ(rc, STREAM_OPEN_OK);
    EXPECT_EQ(streamIsClosing(stream.get()), 0);
    // The time-out in force right after opening is the normal one, 60, and not the short one, 5.
    EXPECT_EQ(rgettimeout(streamGetIOHandle(stream.get())), 60);
    EXPECT_EQ(rgetnormaltimeout(streamGetIOHandle(stream.get())), 60);
    EXPECT_EQ(rgetshorttimeout(streamGetIOHandle(stream.get())), 5);
}

TEST(Stream, ShortReadAtEndOfDataThenFailure) {
    LoopbackPeer peer([](int s) { peerSend(s, std::string(40, 'x')); });
    StreamPtr stream(plainStream(peer));
    char buffer[100];
    // Data that ends early is not an error: 40 of the 100 bytes asked for are returned. Only the
    // next read, with nothing left, gives -1, so callers must use a short count before treating
    // the stream as finished.
    EXPECT_EQ(readBuffer(stream.get(), buffer, 100), 40);
    EXPECT_EQ(readBuffer(stream.get(), buffer, 100), -1);
}

TEST(Stream, LinesAndWritesGoThroughTheHandle) {
    // Declared outside the block so that it outlives the peer that fills it. At the end of the
    // block the stream, declared last, is destroyed first; that closes the connection and lets
    // peerReceiveAll finish before the check.
    std::string received;
    {
        LoopbackPeer peer([&received](int s) {
            peerSend(s, "hello\r\n");
            received = peerReceiveAll(s);
        });
        StreamPtr stream(plainStream(peer));
        char line[64];
        ASSERT_NE(readLine(stream.get(), line, sizeof line), nullptr);
        // readLine keeps the line ending in the buffer, so callers must allow for it when
        // comparing.
        EXPECT_STREQ(line, "hello\r\n");
        EXPECT_EQ(writeLine(stream.get(), "abc\r\n", 5), 5);
        EXPECT_EQ(writeBuffer(stream.get(), "def", 3), 3);
        flushStream(stream.get());
    }
    EXPECT_EQ(received, "abc\r\ndef");
}

TEST(Stream, StoppedStreamRefusesWritesAndReportsTimeout) {
    LoopbackPeer peer([](int s) { peerWaitForClose(s); });
    StreamPtr stream(plainStream(peer));
    // This stops the stream without freeing it, and StreamPtr still destroys it later. From here
    // it reports a time-out although no waiting took place, and both kinds of write return -1.
    closeStreamSocket(stream.get());
    EXPECT_EQ(streamTimedOut(stream.get()), 1);
    EXPECT_EQ(writeLine(stream.get(), "abc", 3), -1);
    EXPECT_EQ(writeBuffer(stream.get(), "abc", 3), -1);
}

// When the TLS open fails, the socket still belongs to the caller. The test proves it by sending
// on the socket, and then has to close it itself.
TEST(Stream, SecureOpenWithoutKitFailsAndLeavesTheSocketOpen) {
    std::string received;
    LoopbackPeer peer([&received](int s) { received = peerReceiveAll(s); });
    LogCapture log;
    HTSecurityConfig* config = htsecurityConfigCreate();
    int socket = peer.releaseClient();
    int rc = -1;
    EXPECT_EQ(openStream(socket, 0, 1, config, &rc), nullptr);
    EXPECT_EQ(rc, STREAM_OPEN_TLS_FAILED);
    EXPECT_TRUE(log.contains("lib_stream: openStream: Failed in r_kst_secure_soc_open"));
    // MSG_NOSIGNAL turns a broken connection into a return value of -1; without it SIGPIPE would
    // end the whole test program.
    EXPECT_EQ(::send(socket, "still", 5, MSG_NOSIGNAL), 5);
    ::close(socket);
    // The socket is closed before this, as peerReceiveAll reads until the connection ends and join
    // would otherwise wait for it. Only after the join is received complete.
    peer.join();
    EXPECT_EQ(received, "still");
    htsecurityConfigDestroy(config);
}

TEST(Transport, SettersGettersAndPropertiesNewestFirst) {
    TransportPtr t(transportCreate());
    ASSERT_TRUE(t);
    EXPECT_EQ(transportSetHostname(t.get(), "127.0.0.1"), 1);
    EXPECT_EQ(transportSetPort(t.get(), 8080), 1);
    EXPECT_EQ(transportSetProtocol(t.get(), "https"), 1);
    EXPECT_EQ(transportSetConnectionTTL(t.get(), 28), 1);
    EXPECT_STREQ(transportGetHostname(t.get()), "127.0.0.1");
    EXPECT_EQ(transportGetPort(t.get()), 8080);
    EXPECT_EQ(transportIsSecure(t.get()), 1);
    EXPECT_EQ(transportGetConnectionTTL(t.get()), 28);
    // A null host name is refused with 0 and the old name stays, whereas serverSetCloneID returns
    // 0 for null and clears its value.
    EXPECT_EQ(transportSetHostname(t.get(), nullptr), 0);
    EXPECT_STREQ(transportGetHostname(t.get()), "127.0.0.1");

    transportAddProperty(t.get(), "Keyring", "/k1");
    transportAddProperty(t.get(), "Stashfile", "/s");
    // The iterator is an index here, not a list element. transportGetFirstProperty comes first,
    // and the walk runs from the last property added to the first.
    size_t iter = 0;
    const NVPair* p = transportGetFirstProperty(t.get(), &iter);
    ASSERT_TRUE(p);
    EXPECT_STREQ(nvpairGetName(p), "Stashfile");
    p = transportGetNextProperty(t.get(), &iter);
    ASSERT_TRUE(p);
    EXPECT_STREQ(nvpairGetValue(p), "/k1");
    EXPECT_EQ(transportGetNextProperty(t.get(), &iter), nullptr);
}

TEST(Transport, ResolvesLoopbackAndReportsUnresolvableNames) {
    TransportPtr t(transportCreate());
    transportSetHostname(t.get(), "127.0.0.1");
    transportSetPort(t.get(), 9080);
    // ASSERT is needed here and on the next line, because the check after them dereferences the
    // address.
    ASSERT_EQ(transportSetServerAddress(t.get()), 1);
    ASSERT_NE(transportGetServerAddress(t.get()), nullptr);
    EXPECT_EQ(transportGetServerAddress(t.get())->ai_socktype, SOCK_STREAM);

    LogCapture log;
    TransportPtr bad(transportCreate());
    transportSetHostname(bad.get(), "no-such-host.invalid");
    transportSetPort(bad.get(), 80);
    EXPECT_EQ(transportSetServerAddress(bad.get()), 0);
    // The expected text stops after "error " because the rest comes from the resolver and can
    // differ between systems.
    EXPECT_TRUE(
        log.contains("ov_transport: transportSetServerAddress: Failed to resolve address [no-such-host.invalid] and "
                     "port [80], error "));
}

TEST(TransportPool, FirstInFirstOutWithQueueTime) {
    LoopbackPeer peerA([](int s) { peerWaitForClose(s); });
    LoopbackPeer peerB([](int s) { peerWaitForClose(s); });
    TransportPtr t(transportCreate());
    Stream* a = plainStream(peerA);
    Stream* b = plainStream(peerB);
    // Taken before the streams are queued, so the comparison holds even if the clock moves on to
    // the next second in between.
    const int64_t before = static_cast<int64_t>(time(nullptr));
    ASSERT_EQ(transportStreamEnqueue(t.get(), a), 1);
    ASSERT_EQ(transportStreamEnqueue(t.get(), b), 1);
    EXPECT_GE(streamGetLastUsed(a), before);
    EXPECT_EQ(transportGetStreamCount(t.get()), 2u);
    Stream* first = transportStreamDequeue(t.get());
    Stream* second = transportStreamDequeue(t.get());
    EXPECT_EQ(first, a);
    EXPECT_EQ(second, b);
    EXPECT_EQ(transportStreamDequeue(t.get()), nullptr);
    ASSERT_EQ(transportStreamEnqueue(t.get(), a), 1);
    // Push puts a stream at the front, ahead of those waiting: a is queued first, yet b comes out
    // first.
    ASSERT_EQ(transportStreamPush(t.get(), b), 1);
    EXPECT_EQ(transportStreamDequeue(t.get()), b);
    // b has left the pool, so destroying the transport would not free it.
    destroyStream(b);
    // a stays pooled: destroying the transport closes it.
}

TEST(TransportPool, NullStreamsAreRefused) {
    LogCapture log;
    TransportPtr t(transportCreate());
    EXPECT_EQ(transportStreamEnqueue(t.get(), nullptr), 0);
    EXPECT_EQ(transportStreamPush(t.get(), nullptr), 0);
    EXPECT_EQ(transportGetStreamCount(t.get()), 0u);
    EXPECT_TRUE(log.contains("ov_transport: transportStreamEnqueue: Tried to enqueue a NULL stream"));
    EXPECT_TRUE(log.contains("ov_transport: transportStreamPush: Tried to push a NULL stream"));
}

TEST(TransportPool, DestroyClosesIdleConnections) {
    // The start value tells a peer that never ran from one that received nothing.
    std::string received = "unset";
    LoopbackPeer peer([&received](int s) { received = peerReceiveAll(s); });
    Transport* t = transportCreate();
    Stream* s = plainStream(peer);
    // These 7 bytes are not flushed here, so their arrival depends on what the pool does with the
    // stream.
    writeBuffer(s, "pending", 7);
    transportStreamEnqueue(t, s);  // flushes the pending output
    transportDestroy(t);
    // Waits for the peer to see the connection close and store what it read; an earlier check
    // could still find "unset".
    peer.join();
    EXPECT_EQ(received, "pending");
}

TEST(TransportCache, SameHostAnyCaseAndPortGiveOneTransport) {
    TransportServerRef lower = {"localhost", 9081, 1};
    TransportServerRef upper = {"LOCALHOST", 9081, 1};
    TransportServerRef other = {"localhost", 9082, 1};
    // The cache has to be set up before the first lookup. The test does not destroy the transports
    // it gets, since a later lookup can return the same one.
    ASSERT_EQ(transportCacheInitialize(), 1);
    Transport* a = transportCacheGetTransport(&lower);
    ASSERT_TRUE(a);
    EXPECT_EQ(transportCacheGetTransport(&upper), a);
    Transport* b = transportCacheGetTransport(&other);
    EXPECT_NE(b, a);
    EXPECT_STREQ(transportGetProtocol(a), "http");
    // The address is already there without a call to transportSetServerAddress by the test.
    EXPECT_NE(transportGetServerAddress(a), nullptr);
}

// The TLS seam while the kit cannot be loaded: the HTTPS transport is left
// without an environment and the reason is in the log.
TEST(TransportSecurity, WithoutInstallRootTheKitIsNotFound) {
    // The install root is global and lasts from test to test, so it is cleared here rather than
    // assumed to be unset.
    securitySetInstallRoot(nullptr);
    LogCapture log;
    TransportPtr t(transportCreate());
    transportSetProtocol(t.get(), "HTTPS");
    EXPECT_EQ(transportInitializeSecurity(t.get(), nullptr, 0, nullptr, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(transportGetSecurityConfig(t.get()), nullptr);
    EXPECT_TRUE(log.contains("KSTKIT Library not yet loaded"));
    EXPECT_TRUE(log.contains(
        "ov_transport: transportInitializeSecurity:security library not found. PluginInstallRoot is not defined."));
}

TEST(TransportSecurity, MissingKitIsReportedFromItsDirectory) {
    // mkdtemp writes the final name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/orv_io_kitXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The root is joined to "kst8/kst8_64" as plain text, so it has to end with a slash.
    const std::string root = std::string(dir) + "/";
    securitySetInstallRoot(root.c_str());
    LogCapture log;
    TransportPtr t(transportCreate());
    transportSetProtocol(t.get(), "HTTPS");
    transportAddProperty(t.get(), "Keyring", "/k.kdb");
    transportAddProperty(t.get(), "Stashfile", "/k.sth");
    EXPECT_EQ(transportInitializeSecurity(t.get(), nullptr, 0, nullptr, nullptr, 0, 0, 0), 0);
    EXPECT_TRUE(log.contains("security library loading from " + root + "kst8/kst8_64"));
    EXPECT_TRUE(
        log.contains("lib_security: loadSecurityLibrary: Failed to load kst library from " + root + "kst8/kst8_64"));
    EXPECT_TRUE(log.contains("ov_transport: transportInitializeSecurity: Unable to load security library"));
    EXPECT_EQ(transportGetSecurityConfig(t.get()), nullptr);
    // Reset before the directory goes, so that later tests do not search a path that no longer
    // exists. rmdir removes only an empty directory, which is enough as the test puts nothing in
    // it.
    securitySetInstallRoot(nullptr);
    rmdir(dir);
}

// The result is 0 for a match and 1 for a difference. Keyring names are compared with regard to
// case, so "k.kdb" and "K.kdb" differ, and a value set on one side only is a difference too.
TEST(SecurityConfig, EnvironmentsCompareByKeyringAndLabel) {
    struct Case {
        const char* keyringA;
        const char* labelA;
        const char* keyringB;
        const char* labelB;
        int expected;
    };
    const Case cases[] = {
        {"k.kdb", nullptr, "k.kdb", nullptr, 0}, {"k.kdb", "a", "k.kdb", "a", 0},
        {"k.kdb", "a", "k.kdb", "b", 1},         {"k.kdb", "a", "k.kdb", nullptr, 1},
        {"k.kdb", nullptr, "K.kdb", nullptr, 1}, {nullptr, nullptr, "k.kdb", nullptr, 1},
    };
    for (const Case& c : cases) {
        HTSecurityConfig* a = htsecurityConfigCreate();
        HTSecurityConfig* b = htsecurityConfigCreate();
        if (c.keyringA) htsecurityConfigSetKeyring(a, c.keyringA);
        if (c.labelA) htsecurityConfigSetCertLabel(a, c.labelA);
        if (c.keyringB) htsecurityConfigSetKeyring(b, c.keyringB);
        if (c.labelB) htsecurityConfigSetCertLabel(b, c.labelB);
        // Only b gets a password, so the rows that expect 0 also show that passwords play no part
        // in the comparison.
        htsecurityConfigSetPassword(b, "different");
        EXPECT_EQ(SSLenv_compare(a, b), c.expected)
            << (c.keyringA ? c.keyringA : "-") << " " << (c.labelA ? c.labelA : "-");
        htsecurityConfigDestroy(a);
        htsecurityConfigDestroy(b);
    }
    // A null config gives -1, which counts as true in C++, so a bare truth test would take it for
    // a shared one.
    EXPECT_EQ(htsecurityConfigGetCommon(nullptr), -1);
}

TEST(SecurityConfig, SharedEnvironmentOutlivesTheTransport) {
    List* environments = listCreate();
    listSetDestroyFunc(environments, htsecurityConfigDestroyData);
    HTSecurityConfig* shared = htsecurityConfigCreate();
    htsecurityConfigSetKeyring(shared, "k.kdb");
    // A config marked as common survives the transport that uses it. The list is then its only
    // owner and frees it through the destroy function set above, so the list must be destroyed
    // after the last use.
    htsecurityConfigSetCommon(shared);
    listAdd(environments, shared);
    Transport* t = transportCreate();
    transportSetSecurityConfig(t, shared);
    transportDestroy(t);
    EXPECT_STREQ(htsecurityConfigGetKeyring(shared), "k.kdb");
    listDestroy(environments);
}

}  // namespace
