// One browser connection: requests one after the other (keep-alive,
// pipelining), within Timeout and KeepAliveTimeout.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <mutex>
#include <set>

namespace ap13 {

// Connections being served by a process, so that a hard stop can cut them.
class ConnectionRegistry {
public:
    void add(int fd);
    void remove(int fd);
    void shutdownAll();

private:
    std::mutex mutex_;
    std::set<int> fds_;
    bool cut_ = false;
};

struct ServeEnv {
    int wakeFd = -1;  // readable once the process stops accepting
    const std::atomic<bool> *stopping = nullptr;
    ConnectionRegistry *registry = nullptr;
    int childNum = 0;
};

void serveConnection(int fd, const sockaddr_in &peer, const sockaddr_in &local, const ServeEnv &env);

}  // namespace ap13
