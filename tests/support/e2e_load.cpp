#include "e2e_load.h"

#include <mutex>
#include <thread>
#include <vector>

#include "http_client_raw.h"

namespace e2etest {

LoadResult runLoad(int port, int connections, int requestsPerConnection, const std::string &path,
                   const std::string &expect)
{
    LoadResult result;
    std::mutex mutex;
    auto record = [&](bool ok, const std::string &what) {
        std::lock_guard<std::mutex> guard(mutex);
        ok ? ++result.succeeded : ++result.failed;
        if (!ok && result.firstFailure.empty())
            result.firstFailure = what;
    };
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&] {
            ap13test::RawHttpClient client;
            bool connected = client.connect(port);
            for (int i = 0; i < requestsPerConnection; ++i) {
                auto reply = connected ? client.request(request) : std::nullopt;
                if (!reply) {
                    record(false, connected ? "no answer" : "no connection");
                    // The rest of this connection's share fails with it.
                    connected = false;
                    continue;
                }
                const bool ok = reply->status() == 200 && reply->body.find(expect) != std::string::npos;
                record(ok, "status " + std::to_string(reply->status()) + ": " + reply->body.substr(0, 200));
            }
        });
    }
    for (auto &t : threads)
        t.join();
    return result;
}

}  // namespace e2etest
