// A load generator of our own: threads, each with one keep-alive connection,
// sending requests one after the other and checking every answer.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2etest {

struct LoadResult {
    int succeeded = 0;
    int failed = 0;
    std::string firstFailure;  // what went wrong first, for the test's message
};

// `connections` threads each send `requestsPerConnection` GETs of `path`;
// an answer counts as success when it is 200 and its body contains `expect`.
LoadResult runLoad(int port, int connections, int requestsPerConnection, const std::string& path,
                   const std::string& expect);

struct MixedLoadSettings {
    int keepAliveClients = 8;      // one connection each, reused for request after request
    int newConnectionClients = 4;  // a new connection ("Connection: close") for every request
    std::string path;              // with a query; "&id=CLIENT-N" is appended to tell requests apart
    std::string expect;            // in the body of every good answer
};

struct MixedLoadResult : LoadResult {
    // Requests sent again on a new connection because the server had closed
    // a reused keep-alive connection before a byte of their answer came.
    int resent = 0;
    std::vector<std::string> answeredIds;  // the id of every request answered well
};

// Runs until stop(), as browsers do: a keep-alive client whose reused
// connection the server closed without a byte of an answer resends the
// request on a new connection (idle keep-alive connections may be closed at
// any time); every other missing, partial or wrong answer is a failure.
class MixedLoad {
public:
    MixedLoad(int port, MixedLoadSettings settings);
    ~MixedLoad();
    MixedLoad(const MixedLoad&) = delete;
    MixedLoad& operator=(const MixedLoad&) = delete;

    int succeededSoFar() const { return succeeded_.load(); }
    MixedLoadResult stop();

private:
    void keepAliveClient(int client);
    void newConnectionClient(int client);
    void record(bool ok, const std::string& id, const std::string& failure);

    const int port_;
    const MixedLoadSettings settings_;
    std::atomic<bool> running_{true};
    std::atomic<int> succeeded_{0};
    std::mutex mutex_;
    MixedLoadResult result_;
    std::vector<std::thread> threads_;
};

}  // namespace e2etest
