/*
 * Gives tests loopback back ends, a small HTTP client, a configuration writer and a way to run
 * programs, to observe the plug-in from outside. The listeners take ports chosen by the kernel, so
 * they must exist before probeConfigXml writes those ports into a configuration. One listener
 * leaves connections queued until they are counted; the other accepts on one thread and answers
 * each connection on a thread of its own. Failures come back as -1, false, an empty string or
 * nullopt, so callers have to check the result.
 */
#include "farm_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "ap13_process.h"

namespace farmprobe {

namespace {

// The port in the address stays 0, which makes the kernel pick a free one, so tests running side
// by side do not collide. *port is set only on success; the caller owns the returned descriptor.
int listenLoopback(int backlog, int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The order matters: getsockname can report the chosen port only after bind, and it overwrites
    // the address with it.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// Searches the collected text anew after each read, so a blank line split over two reads is still
// found. Bytes after the head may end up in *head as well. The 10 seconds apply to each wait, not
// to the whole head.
bool readHead(int fd, std::string* head) {
    char buffer[4096];
    while (head->find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return false;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        head->append(buffer, static_cast<size_t>(n));
    }
    return true;
}

void sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part: if 60 of 100 bytes go out, the next round starts at byte 60.
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // test process.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

SilentListener::SilentListener() {
    fd_ = listenLoopback(128, &port_);
    // Counting must not wait for a connection that never comes.
    if (fd_ >= 0) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

SilentListener::~SilentListener() {
    if (fd_ >= 0) close(fd_);
}

// The total is cumulative: 3 waiting connections and later 2 more give 3, then 5. Counting accepts
// and closes them, so a client still waiting on one sees it end; call this after the behaviour
// under test.
int SilentListener::connectionAttempts() {
    for (;;) {
        int client = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // An empty queue ends the loop here, because the listener is non-blocking.
        if (client < 0) break;
        close(client);
        ++counted_;
    }
    return counted_;
}

CountingBackend::CountingBackend(std::string name, int holdMs) : name_(std::move(name)), holdMs_(holdMs) {
    fd_ = listenLoopback(128, &port_);
    // Started in the body rather than the initialiser list: by now all members exist, also those
    // declared after acceptor_, and the descriptor is set.
    if (fd_ >= 0) acceptor_ = std::thread([this] { acceptLoop(); });
}

CountingBackend::~CountingBackend() {
    // Flag first, then shutdown to wake the poll. Once the acceptor is joined no new worker can
    // appear, so the list can be joined in full. The descriptor is closed last, so its number
    // cannot be reused while the acceptor still polls it.
    stopping_ = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(workersMutex_);
    for (auto& worker : workers_) worker.join();
    if (fd_ >= 0) close(fd_);
}

void CountingBackend::acceptLoop() {
    while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        // The 200 ms limit makes the loop look at stopping_ regularly even when nobody connects.
        if (poll(&p, 1, 200) <= 0) continue;
        int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard lock(workersMutex_);
        // Finished workers stay in the list until the destructor joins them.
        workers_.emplace_back([this, client] { serve(client); });
    }
}

// Handles one request per connection and reads only its head. A connection that ends before a full
// head is closed without being counted.
void CountingBackend::serve(int fd) {
    std::string head;
    if (readHead(fd, &head)) {
        ++requests_;
        const int now = ++held_;
        // Raises the maximum without a lock. A failed exchange reloads seen: with now 3 and seen
        // 2, if another thread has stored 4 meanwhile, seen becomes 4 and the loop ends without
        // lowering it.
        for (int seen = most_.load(); now > seen && !most_.compare_exchange_weak(seen, now);) {}
        std::this_thread::sleep_for(std::chrono::milliseconds(holdMs_));
        --held_;
        const std::string body = "server=" + name_ + "\n";
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body);
    }
    close(fd);
}

int connectFrom(const std::string& source, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding before connecting fixes the source address; the local port is left 0 for the kernel
    // to choose.
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes, which the request asks for, so no length has to be parsed. A wait
// of 20 seconds without data also ends the reading, and what has arrived by then is judged below.
std::optional<Reply> getFrom(const std::string& source, int port, const std::string& path) {
    const int fd = connectFrom(source, port);
    if (fd < 0) return std::nullopt;
    sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    std::string all;
    char buffer[8192];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) break;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        all.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    const size_t end = all.find("\r\n\r\n");
    if (all.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) return std::nullopt;
    Reply reply;
    // In "HTTP/1.1 200 OK" the first space is at 8, so atoi starts at 9 and stops after 200.
    reply.status = std::atoi(all.c_str() + all.find(' ') + 1);
    reply.body = all.substr(end + 4);
    // The answers of these tests carry a length, never chunks.
    return reply;
}

// A text search, not a JSON parser: it needs "name" as the first field, no spaces around the
// colons and no nested object before the wanted field, since the first '}' is taken as the
// server's end. A match beyond that belongs to a later server and counts as absent.
std::string jsonServerField(const std::string& json, const std::string& server, const std::string& field) {
    const size_t at = json.find("{\"name\":\"" + server + "\"");
    if (at == std::string::npos) return "";
    const size_t end = json.find('}', at);
    const size_t key = json.find("\"" + field + "\":", at);
    if (key == std::string::npos || key > end) return "";
    // Skips the field name, its two quotes and the colon: "state" found at 40 has its value at 40
    // + 5 + 3 = 48.
    size_t value = key + field.size() + 3;
    if (json[value] == '"') {
        const size_t close = json.find('"', value + 1);
        return json.substr(value + 1, close - value - 1);
    }
    // Numbers and other bare values run to the next comma or brace, so "12," gives 12.
    return json.substr(value, json.find_first_of(",}", value) - value);
}

long jsonPid(const std::string& json) {
    const size_t at = json.find("\"pid\":");
    return at == std::string::npos ? 0 : std::atol(json.c_str() + at + 6);
}

// Names and attributes are inserted as they are, so they must already be valid inside XML.
std::string probeConfigXml(const std::vector<ProbeGroup>& groups, const std::string& configAttributes,
                           const std::string& logFile, const std::string& logLevel) {
    std::string xml = "<?xml version=\"1.0\"?>\n<Config " + configAttributes + ">\n  <Log LogLevel=\"" + logLevel +
                      "\" Name=\"" + logFile +
                      "\"/>\n  <VirtualHostGroup Name=\"hosts\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n";
    // Collected apart because the routes are written after all the groups they refer to.
    std::string routes;
    for (size_t g = 0; g < groups.size(); ++g) {
        const std::string uri = g == 0 ? "app" : "app" + std::to_string(g);
        xml += "  <UriGroup Name=\"" + uri + "\"><Uri Name=\"/" + uri + "/*\"/></UriGroup>\n";
        xml += "  <ServerGroup Name=\"" + groups[g].name + "\" " + groups[g].attributes + ">\n";
        // ServerIOTimeout gets its default only when the server's own attributes lack it, since
        // XML forbids the same attribute twice. ConnectTimeout is always written, so it must not
        // appear in those attributes.
        for (const ProbeServer& server : groups[g].servers)
            xml += "    <Server Name=\"" + server.name + "\" ConnectTimeout=\"3\" " +
                   (server.attributes.find("ServerIOTimeout=") == std::string::npos ? "ServerIOTimeout=\"10\" " : "") +
                   server.attributes + ">\n      <Transport Hostname=\"127.0.0.1\" Port=\"" +
                   std::to_string(server.port) + "\" Protocol=\"http\"/>\n    </Server>\n";
        xml += "  </ServerGroup>\n";
        routes +=
            "  <Route VirtualHostGroup=\"hosts\" UriGroup=\"" + uri + "\" ServerGroup=\"" + groups[g].name + "\"/>\n";
    }
    return xml + routes + "</Config>\n";
}

std::optional<std::string> runCapturing(const std::vector<std::string>& argv, int timeoutSeconds, std::string* errors) {
    const std::string dir = ap13test::makeTempDir();
    std::string command = "timeout " + std::to_string(timeoutSeconds);
    for (std::string arg : argv) {
        // Inside single quotes the shell needs a quote written as '\'', so it's becomes 'it'\''s'.
        // Moving on by 4 skips the inserted text; otherwise the loop would find its quotes again
        // without end.
        for (size_t at = 0; (at = arg.find('\'', at)) != std::string::npos; at += 4) arg.replace(at, 1, "'\\''");
        command += " '" + arg + "'";
    }
    command += " > '" + dir + "/stdout' 2> '" + dir + "/stderr'";
    // A run that exceeds the limit is stopped by timeout, which then exits with a non-zero status,
    // so it ends as nullopt like any other failure.
    const int rc = std::system(command.c_str());
    // Both files must be read before the directory is removed below.
    const std::string text = ap13test::readFile(dir + "/stdout");
    if (errors) *errors = ap13test::readFile(dir + "/stderr");
    std::system(("rm -rf '" + dir + "'").c_str());
    if (rc != 0) return std::nullopt;
    return text;
}

std::optional<std::string> runPythonSupport(const std::string& script, const std::vector<std::string>& args,
                                            std::string* errors) {
    // The distribution's interpreter, which has the packages install-deps.sh
    // installs (python3-prometheus-client), whatever else is first on PATH.
    const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    // The script is named relative to tests/support in the source tree, so the test's working
    // directory does not matter.
    std::vector<std::string> argv{python, std::string(ORV_SOURCE_DIR) + "/tests/support/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCapturing(argv, 120, errors);
}

}  // namespace farmprobe
