// Back ends and clients for the tests of the farm's shared view: a listener
// that never accepts (so every connection attempt the plug-in makes stays
// countable in its queue), a back end that counts how many requests it
// holds at once, a client that connects from a chosen loopback address,
// and the plug-in configuration those tests use.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace farmprobe {

// Listens on 127.0.0.1 and never accepts.  A connect succeeds in the
// kernel and the plug-in then waits for an answer that never comes.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    bool ok() const { return fd_ >= 0; }
    int port() const { return port_; }
    // Connections made to it so far (the queue is emptied and counted).
    int connectionAttempts();

private:
    int fd_ = -1;
    int port_ = 0;
    int counted_ = 0;
};

// Answers every request with 200 "server=NAME" after holding it for
// holdMs; it stops counting a request as held before it answers, so that
// what it saw at once is never more than the plug-in let through.
class CountingBackend {
public:
    CountingBackend(std::string name, int holdMs);
    ~CountingBackend();
    CountingBackend(const CountingBackend&) = delete;
    CountingBackend& operator=(const CountingBackend&) = delete;
    bool ok() const { return fd_ >= 0; }
    int port() const { return port_; }
    int requests() const { return requests_.load(); }
    int mostAtOnce() const { return most_.load(); }

private:
    void acceptLoop();
    void serve(int fd);

    std::string name_;
    int holdMs_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::atomic<int> held_{0};
    std::atomic<int> most_{0};
    std::thread acceptor_;
    std::mutex workersMutex_;
    std::vector<std::thread> workers_;
};

struct Reply {
    int status = 0;
    std::string body;
};

// GET path on 127.0.0.1:port with "Connection: close", the connection made
// from `source` (another loopback address such as 127.0.0.2).
// A connection to 127.0.0.1:port from the loopback address `source`, or -1.
int connectFrom(const std::string& source, int port);
std::optional<Reply> getFrom(const std::string& source, int port, const std::string& path);

struct ProbeServer {
    ProbeServer(std::string name_, int port_, std::string attributes_ = "")
        : name(std::move(name_)), port(port_), attributes(std::move(attributes_)) {}
    std::string name;
    int port = 0;
    std::string attributes;  // more Server attributes
};

struct ProbeGroup {
    ProbeGroup(std::string name_, std::vector<ProbeServer> servers_, std::string attributes_ = "")
        : name(std::move(name_)), servers(std::move(servers_)), attributes(std::move(attributes_)) {}
    std::string name;
    std::vector<ProbeServer> servers;
    std::string attributes;  // more ServerGroup attributes
};

// plugin-cfg.xml routing /app/* to the first group (/appN/* to group N).
std::string probeConfigXml(const std::vector<ProbeGroup>& groups, const std::string& configAttributes,
                           const std::string& logFile, const std::string& logLevel = "Error");

// A field of a server in the status page's JSON ("state", "requests", ...):
// its value as written (strings without their quotes); "" when the server
// or the field is not there.
std::string jsonServerField(const std::string& json, const std::string& server, const std::string& field);
// The answering process's id in the status page's JSON; 0 when absent.
long jsonPid(const std::string& json);

// Runs python3 with the script of tests/support and the arguments; its
// standard output, or nullopt when it did not exit with 0 (its errors then
// in `errors`).
std::optional<std::string> runPythonSupport(const std::string& script, const std::vector<std::string>& args,
                                            std::string* errors);

// Runs a program with a time limit; its standard output, or nullopt when it
// did not exit with 0 (its standard error then in `errors`).
std::optional<std::string> runCapturing(const std::vector<std::string>& argv, int timeoutSeconds, std::string* errors);

}  // namespace farmprobe
