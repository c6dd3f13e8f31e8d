// One request through orvaneHandleRequest with the test host against a
// keep-alive application server on loopback: routing, the outgoing request,
// a pooled connection, the exchange and the relay of a 1 KiB answer.
#include <benchmark/benchmark.h>

#include <string>

#include "backend_peer.h"
#include "core_config.h"
#include "ov_common.h"
#include "ov_result.h"
#include "test_host.h"

namespace {

const std::string ANSWER =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'x');

void serveKeepAlive(BackendConnection& connection) {
    PeerRequest request;
    while (connection.read(request) && connection.send(ANSWER)) request = PeerRequest{};
}

void BM_HandleRequest(benchmark::State& state) {
    BackendPeer peer(serveKeepAlive);
    CoreConfig file;
    const std::string xml = "<Config RefreshInterval=\"-1\"><UriGroup Name=\"u\"><Uri Name=\"/app/*\"/></UriGroup>" +
                            serverGroupXml("cluster", {peer.port()}) +
                            "<Route UriGroup=\"u\" ServerGroup=\"cluster\"/></Config>";
    if (file.init(xml) != OV_OK) {
        state.SkipWithError("configuration did not load");
        return;
    }
    BrowserRequest browser;
    browser.uri = "/app/page";
    browser.headers = {{"Host", "localhost"}, {"Accept", "*/*"}, {"User-Agent", "bench"}};
    for (auto _ : state) {
        BrowserAnswer answer;
        if (TestHost::handle(browser, answer) != OV_OK || answer.body.size() != 1024) {
            state.SkipWithError("request failed");
            break;
        }
    }
}
BENCHMARK(BM_HandleRequest)->Unit(benchmark::kMicrosecond);

}  // namespace
