/*
 * Sends GET requests from many threads and judges each answer by status 200 and an expected text
 * in the body. runLoad() sends a fixed number and returns when all are accounted for; MixedLoad
 * starts its threads in the constructor and runs them until stop() clears a flag and joins them.
 * In both, threads report through a record function that updates one shared result under a mutex
 * and keeps the first failure's text.
 */
#include "e2e_load.h"

#include <optional>
#include <utility>

#include "http_client_raw.h"

namespace e2etest {

LoadResult runLoad(int port, int connections, int requestsPerConnection, const std::string& path,
                   const std::string& expect) {
    LoadResult result;
    std::mutex mutex;
    auto record = [&](bool ok, const std::string& what) {
        std::lock_guard<std::mutex> guard(mutex);
        ok ? ++result.succeeded : ++result.failed;
        if (!ok && result.firstFailure.empty()) result.firstFailure = what;
    };
    // Without a Connection header, HTTP/1.1 keeps the connection open, so one request text serves
    // the thread's whole share.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        // Capturing the locals by reference is sound because all threads are joined before this
        // function returns.
        threads.emplace_back([&] {
            ap13test::RawHttpClient client;
            bool connected = client.connect(port);
            for (int i = 0; i < requestsPerConnection; ++i) {
                auto reply = connected ? client.request(request) : std::nullopt;
                if (!reply) {
                    // Each request is recorded once even after a break, so the totals add up to
                    // connections times requests. With 10 requests and no answer to the fourth, 3
                    // have been answered and 7 fail.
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
    for (auto& t : threads) t.join();
    return result;
}

namespace {

bool goodAnswer(const std::optional<ap13test::HttpReply>& reply, const std::string& expect) {
    return reply && reply->status() == 200 && reply->body.find(expect) != std::string::npos;
}

std::string describe(const std::optional<ap13test::HttpReply>& reply, const std::string& when) {
    if (!reply) return "no answer " + when;
    return "status " + std::to_string(reply->status()) + " " + when + ": " + reply->body.substr(0, 200);
}

// The path must already have a query, as the id is joined with "&": "/app/x?a=1" becomes
// "/app/x?a=1&id=k0-0" for the first request of keep-alive client 0.
std::string requestFor(const std::string& path, const std::string& id, bool close) {
    return "GET " + path + "&id=" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (close ? "Connection: close\r\n" : "") +
           "\r\n";
}

}  // namespace

// The threads use the other members at once, so threads_ is declared last and everything else is
// initialized before the first one starts.
MixedLoad::MixedLoad(int port, MixedLoadSettings settings) : port_(port), settings_(std::move(settings)) {
    for (int c = 0; c < settings_.keepAliveClients; ++c) threads_.emplace_back([this, c] { keepAliveClient(c); });
    for (int c = 0; c < settings_.newConnectionClients; ++c)
        threads_.emplace_back([this, c] { newConnectionClient(c); });
}

MixedLoad::~MixedLoad() { stop(); }

// Waits for requests under way to finish, so they are still counted. A second call, as from the
// destructor, finds nothing to join and returns the same result.
MixedLoadResult MixedLoad::stop() {
    running_ = false;
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    std::lock_guard<std::mutex> guard(mutex_);
    return result_;
}

void MixedLoad::record(bool ok, const std::string& id, const std::string& failure) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (ok) {
        ++result_.succeeded;
        // An atomic copy of the count, which lets succeededSoFar() read progress without the
        // mutex.
        ++succeeded_;
        result_.answeredIds.push_back(id);
    } else {
        ++result_.failed;
        if (result_.firstFailure.empty()) result_.firstFailure = id + ": " + failure;
    }
}

void MixedLoad::keepAliveClient(int client) {
    std::unique_ptr<ap13test::RawHttpClient> conn;
    int answeredOnConn = 0;
    for (long n = 0; running_.load(); ++n) {
        const std::string id = "k" + std::to_string(client) + "-" + std::to_string(n);
        const std::string request = requestFor(settings_.path, id, false);
        if (!conn) {
            conn = std::make_unique<ap13test::RawHttpClient>();
            answeredOnConn = 0;
            if (!conn->connect(port_)) {
                record(false, id, "no connection");
                conn.reset();
                // The next round tries again with a new id, so each failed connection attempt
                // counts as one failed request.
                continue;
            }
        }
        auto reply = conn->request(request);
        // Resends only if this connection has answered before and closed without an answer.
        // Silence on a fresh connection, or a partial answer, counts as a failure.
        if (!reply && answeredOnConn > 0 && conn->closedWithoutAnswer()) {
            {
                // The block releases the mutex before the network calls, which would otherwise
                // hold up the other clients, and before record(), which locks it again and would
                // deadlock.
                std::lock_guard<std::mutex> guard(mutex_);
                ++result_.resent;
            }
            conn = std::make_unique<ap13test::RawHttpClient>();
            answeredOnConn = 0;
            // The resend gets one try and keeps its id, so a request that needed two sends is
            // still recorded once.
            reply = conn->connect(port_) ? conn->request(request) : std::nullopt;
        }
        const bool ok = goodAnswer(reply, settings_.expect);
        record(ok, id, describe(reply, answeredOnConn > 0 ? "on a reused connection" : "on a new connection"));
        // After an announced close the next request opens a new connection at once, so it is not
        // counted as resent.
        const bool closes = !reply || reply->header("Connection") == "close";
        if (!ok || closes)
            conn.reset();
        else
            ++answeredOnConn;
    }
}

void MixedLoad::newConnectionClient(int client) {
    for (long n = 0; running_.load(); ++n) {
        const std::string id = "n" + std::to_string(client) + "-" + std::to_string(n);
        // A new client for each round, with "Connection: close" in the request, so no request here
        // meets a reused connection and none is resent.
        ap13test::RawHttpClient conn;
        auto reply = conn.connect(port_) ? conn.request(requestFor(settings_.path, id, true)) : std::nullopt;
        record(goodAnswer(reply, settings_.expect), id, describe(reply, "on a new connection"));
    }
}

}  // namespace e2etest
