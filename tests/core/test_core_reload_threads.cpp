// Requests on many threads while the configuration is replaced again and
// again: every step of a request reads the configuration it took at its
// start (the port preference of $OVSP, Nagle on new connections, routing),
// never the process's current one, which a reload may destroy at any
// moment. ThreadSanitizer and AddressSanitizer see any read that is not.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "backend_peer.h"
#include "core_config.h"
#include "ov_common.h"
#include "ov_result.h"
#include "test_host.h"

namespace {

std::string configFor(int backendPort, const std::string& portPreference) {
    return "<Config RefreshInterval=\"0\" ASDisableNagle=\"true\" AppServerPortPreference=\"" + portPreference +
           "\"><UriGroup Name=\"u\"><Uri Name=\"/app/*\"/></UriGroup>" + serverGroupXml("g", {backendPort}) +
           "<Route UriGroup=\"u\" ServerGroup=\"g\"/></Config>";
}

TEST(CoreReloadThreads, RequestsKeepTheirConfigurationWhileOthersReloadIt) {
    // A new back-end connection for every request: each one takes the
    // Nagle decision of its configuration.
    BackendPeer backend([](BackendConnection& c) {
        PeerRequest request;
        if (c.read(request)) c.send(peerResponse(200, "ok", {}, false));
    });
    CoreConfig file;
    TestHost::install();
    ASSERT_EQ(file.init(configFor(backend.port(), "webserverport")), OV_OK);

    std::atomic<bool> running{true};
    std::thread rewriter([&] {
        for (int i = 0; running.load(); ++i) {
            file.write(configFor(backend.port(), i % 2 ? "webserverport" : "hostheader"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // Every request comes a second after the one before, so each looks at
    // the file and may reload it.
    std::atomic<int64_t> clock{2'000'000'000};
    std::atomic<int> answered{0}, failed{0};
    constexpr int threads = 6, perThread = 150;
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                BrowserRequest b;
                b.uri = "/app/x";
                b.port = 8080;
                b.time = clock.fetch_add(1);
                BrowserAnswer answer;
                const bool ok = TestHost::handle(b, answer) == OV_OK && answer.status == 200;
                (ok ? answered : failed).fetch_add(1);
            }
        });
    }
    for (auto& c : clients) c.join();
    running = false;
    rewriter.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(answered.load(), threads * perThread);
}

// A reload while a request is under way: the request finishes with the
// configuration it began with, here its AppServerPortPreference for $OVSP.
TEST(CoreReloadThreads, AReloadDuringARequestDoesNotChangeItsSettings) {
    BackendPeer backend([](BackendConnection& c) {
        PeerRequest request;
        while (c.read(request)) {
            const std::string* port = request.header("$OVSP");
            c.send(peerResponse(200, "port=" + (port ? *port : std::string("-"))));
        }
    });
    CoreConfig file;
    TestHost::install();
    ASSERT_EQ(file.init(configFor(backend.port(), "webserverport")), OV_OK);
    BrowserRequest b;
    b.uri = "/app/x";
    b.port = 8080;       // the web server's own port
    b.logicalPort = 80;  // the Host header's
    b.time = 2'000'000'000;
    b.duringRequest = [&] {
        file.write(configFor(backend.port(), "hostheader"));
        ASSERT_EQ(orvaneUpdateConfig(), OV_OK);
    };
    BrowserAnswer answer;
    ASSERT_EQ(TestHost::handle(b, answer), OV_OK);
    EXPECT_EQ(answer.body, "port=8080") << "the port preference of the configuration the request began with";

    // The next request begins with the new configuration.
    b.duringRequest = nullptr;
    b.time += 10;
    BrowserAnswer next;
    ASSERT_EQ(TestHost::handle(b, next), OV_OK);
    EXPECT_NE(next.body, "port=8080") << next.body;
}

}  // namespace
