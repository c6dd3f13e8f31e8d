// Active health checks through ap13d with several children: a dead server
// is marked down by the checker before any request reaches it and stays
// down for requests whatever the RetryInterval, a server failing its check
// URI goes down after HealthCheckFall checks and comes back after
// HealthCheckRise good ones, one process checks for the whole web server
// (with shared state) and another takes over when it dies, the checker
// follows reloads and restarts, and bad values fail the configuration.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apache24_server.h"
#include "e2e_farm.h"
#include "farm_probe.h"
#include "http_client_raw.h"
#include "https_farm.h"
#include "kst_test_pki.h"
#include "loopback_port.h"
#include "nginx_tls_backend.h"
#include "readable_name.h"

using namespace ap13test;
using namespace e2etest;
using namespace farmprobe;

namespace {

// A back end whose check paths answer with a status the test sets (or
// never answer), and whose every other path answers 200 "server=NAME".
// It counts the checks and the other requests apart.
class CheckedBackend {
public:
    // Leaves a listening socket and a running acceptor thread, or, on failure, fd_ at -1 and no
    // thread. Nothing is thrown, so a test must ask ok() before it uses the port.
    explicit CheckedBackend(std::string name) : name_(std::move(name)) {
        // Close-on-exec keeps the listener out of the programs the test starts; an inherited copy
        // would hold the port open after this object is gone.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and the kernel picks a free one at bind.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The || chain stops at the first failure, so no call works on a bad descriptor.
        // getsockname comes last because only then is the chosen port known; it overwrites
        // address.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 64) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (fd_ >= 0) close(fd_);
            fd_ = -1;
            return;
        }
        port_ = ntohs(address.sin_port);
        // Started last, when fd_ and port_ have their final values, since the new thread reads fd_
        // at once.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    // Every waiting loop in the threads polls for at most 100 ms and then looks at stopping_, so
    // the joins below end soon, even with a check still being held.
    ~CheckedBackend() {
        stopping_ = true;
        // The acceptor goes first: once it has ended, no new worker can be added to the list taken
        // below.
        if (acceptor_.joinable()) acceptor_.join();
        std::vector<std::thread> workers;
        {
            // The lock covers only the swap. Joining under it would deadlock with a worker that is
            // waiting for mutex_ in serve.
            std::lock_guard<std::mutex> guard(mutex_);
            workers.swap(workers_);
        }
        for (auto& worker : workers) worker.join();
        // Closed only now, when no thread polls it any longer; closed earlier, its number could be
        // reused under the acceptor.
        if (fd_ >= 0) close(fd_);
    }
    // The threads hold a pointer to this object, so it can be neither copied nor moved.
    CheckedBackend(const CheckedBackend&) = delete;
    CheckedBackend& operator=(const CheckedBackend&) = delete;

    bool ok() const { return fd_ >= 0; }
    int port() const { return port_; }
    // 0: requests for the path are held and never answered.
    void answerCheck(const std::string& path, int status) {
        // May be called while requests are being served; the new status counts from the next
        // request on. The key is the whole request target, query string included.
        std::lock_guard<std::mutex> guard(mutex_);
        statuses_[path] = status;
    }
    // Counts requests only for paths given to answerCheck; any other path adds to requests()
    // instead. 0 for a path not asked for yet.
    int checks(const std::string& path) const {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = checks_.find(path);
        return it == checks_.end() ? 0 : it->second;
    }
    // Checks of the path answered with a 2xx status.
    int goodChecks(const std::string& path) const {
        // Counted by the status in force when the check arrived, so earlier failures stay out
        // after a test switches a path from 500 to 204.
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = good_.find(path);
        return it == good_.end() ? 0 : it->second;
    }
    int requests() const { return requests_.load(); }

private:
    // Gives each connection a thread of its own, so one held check does not keep other connections
    // from being served.
    void acceptLoop() {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            // A time-out and an interrupted poll both lead back to the stopping_ test.
            if (poll(&p, 1, 100) <= 0) continue;
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // The destructor takes workers_ under the same mutex. Finished threads stay in the
            // list until then.
            std::lock_guard<std::mutex> guard(mutex_);
            workers_.emplace_back([this, client] { serve(client); });
        }
    }

    // Gives one request head, blank line included, and leaves what follows in buffer for the next
    // call. Bodies are not read, so it suits requests that have none. False means the peer closed,
    // an error, or the end of the test.
    bool readHead(int fd, std::string& buffer, std::string& head) {
        while (buffer.find("\r\n\r\n") == std::string::npos) {
            if (stopping_) return false;
            pollfd p{fd, POLLIN, 0};
            const int ready = poll(&p, 1, 100);
            if (ready == 0) continue;
            char bytes[4096];
            // A failed poll is treated as a failed read; 0 bytes means the peer closed the
            // connection. Both end it.
            const ssize_t n = ready > 0 ? recv(fd, bytes, sizeof bytes, 0) : -1;
            if (n <= 0) return false;
            buffer.append(bytes, static_cast<size_t>(n));
        }
        // The 4 bytes are the blank line's "\r\n\r\n". For "GET /a HTTP/1.1\r\n\r\nGET" the mark
        // is at 15, so the head takes 19 bytes and "GET" stays in buffer.
        const size_t end = buffer.find("\r\n\r\n") + 4;
        head = buffer.substr(0, end);
        buffer.erase(0, end);
        return true;
    }

    // MSG_NOSIGNAL: a peer that has already gone would otherwise raise SIGPIPE and end the whole
    // test program.
    void send(int fd, const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    // Runs in a worker thread for one connection. A check ends the connection after one request,
    // while ordinary requests loop and can share it.
    void serve(int fd) {
        std::string buffer, head;
        while (readHead(fd, buffer, head)) {
            // Splits the request line at white space: "GET /health HTTP/1.1" gives the method and
            // "/health".
            std::istringstream line(head);
            std::string method, path;
            line >> method >> path;
            // -1 stands for a path that is no check path; 0 and above come from answerCheck.
            int status = -1;
            {
                // Held for the lookup and the counting only. Kept during the hold below, it would
                // block every other request and the test's own calls.
                std::lock_guard<std::mutex> guard(mutex_);
                auto it = statuses_.find(path);
                if (it != statuses_.end()) {
                    status = it->second;
                    // Counted on arrival, before the answer, so the number can be ahead of what
                    // the plug-in has logged.
                    ++checks_[path];
                    if (status >= 200 && status < 300) ++good_[path];
                }
            }
            if (status == 0) {
                // Held: the connection stays open without an answer.
                while (!stopping_) {
                    // Reads and drops whatever arrives; the hold ends when the peer closes, as a
                    // checker does after its time-out, or when the object is destroyed.
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 100) > 0) {
                        char bytes[512];
                        if (recv(fd, bytes, sizeof bytes, 0) <= 0) break;
                    }
                }
                // Leaves the request loop, not just the hold, so the connection is closed below
                // without an answer.
                break;
            }
            if (status > 0) {
                // Closing after each check means that every check needs a new connection and is
                // counted by a new thread.
                send(fd, "HTTP/1.1 " + std::to_string(status) +
                             " Checked\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                break;
            }
            // Counted before the answer is sent, so a client that has its answer finds its request
            // already included in requests().
            ++requests_;
            const std::string body = "server=" + name_ + "\n";
            // The exact Content-Length lets the client find the end of the body while the
            // connection stays open for the next request.
            send(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body);
        }
        // Every way out of the loop ends here, so the client's descriptor is closed exactly once.
        close(fd);
    }

    std::string name_;
    int fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor sets it while the acceptor and the workers read it without the
    // mutex.
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    // Guards the three maps and workers_. Mutable so that the const counters can lock it.
    mutable std::mutex mutex_;
    // By request target: the status to answer, the checks received, and those of them answered
    // with 2xx.
    std::map<std::string, int> statuses_, checks_, good_;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// The usual pair: "well" passes its /health check, "sick" fails it (500).
struct WellAndSick {
    // Public members, so that a test can bind both by reference with auto& [well, sick].
    CheckedBackend well{"well"};
    CheckedBackend sick{"sick"};
    WellAndSick() {
        well.answerCheck("/health", 200);
        sick.answerCheck("/health", 500);
    }
    bool ok() const { return well.ok() && sick.ok(); }
};

// Group or server attributes. The expected log texts depend on them: Fall 2 gives "2 checks in a
// row" and Timeout 1 gives "within 1 s", so a change here has to be followed there.
const char CHECKS[] =
    "HealthCheckURI=\"/health\" HealthCheckInterval=\"1\" HealthCheckFall=\"2\" HealthCheckRise=\"2\" "
    "HealthCheckTimeout=\"1\"";

// Names no simulated servers: the back ends here belong to the test, and their ports reach the
// plug-in through the XML.
FarmSettings children(int count) {
    FarmSettings settings;
    settings.host.startServers = count;
    settings.host.threadsPerChild = 4;
    return settings;
}

// The file has to be written first, as ap13d starts with the configuration it finds there.
bool startWith(E2eFarm& farm, const FarmSettings& settings, const std::string& xml) {
    farm.writePluginConfig(xml);
    return farm.web.start(farm.hostSettings(settings));
}

// The process ids (hex, as the plug-in log writes them) of the lines that
// contain needle.
std::vector<std::string> pidsOfLines(const std::string& text, const std::string& needle) {
    // One entry for each matching line, in log order and with repeats, so the size counts lines;
    // distinct() reduces it to processes.
    std::vector<std::string> pids;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) == std::string::npos) continue;
        // The id is the 8 characters behind the first "] ": a line with "] 0001a2b3 " gives
        // "0001a2b3". Lines without that mark are left out.
        const size_t close = line.find("] ");
        if (close != std::string::npos) pids.push_back(line.substr(close + 2, 8));
    }
    return pids;
}

std::set<std::string> distinct(const std::vector<std::string>& items) { return {items.begin(), items.end()}; }

// Tests the condition before the clock, so it runs at least once and a success is never reported
// as late. A slow condition can overrun the limit, because time is looked at only between calls.
template <class Condition>
bool eventually(Condition condition, int timeoutMs = 30000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Failures come back as text too, so comparing the result with a server name fails with the reason
// in the message.
std::string servedBy(int port, const std::string& path) {
    auto reply = httpGet(port, path);
    if (!reply) return "(no answer)";
    if (reply->status() != 200) return "status " + std::to_string(reply->status());
    return echoedServer(reply->body);
}

// ---- A dead server ------------------------------------------------------

struct DeadCase {
    const char* label;
    bool listens;       // accepts and never answers; else nothing listens
    const char* cause;  // in the mark-down line
};

void PrintTo(const DeadCase& c, std::ostream* os) { *os << c.label; }

// Needs no shared set-up: each case starts its own back ends and web server.
class E2eHealthCheckDead : public ::testing::TestWithParam<DeadCase> {};

TEST_P(E2eHealthCheckDead, IsMarkedDownBeforeAnyRequestAndRequestsNeverRetryIt) {
    const DeadCase& c = GetParam();
    // Both are started in either case, but silent gets a place in the configuration only when the
    // case wants a server that listens.
    CheckedBackend alive("alive"), silent("dead");
    ASSERT_TRUE(alive.ok() && silent.ok());
    alive.answerCheck("/health", 200);
    // Status 0 holds the check, so the checker's own time-out has to end it.
    silent.answerCheck("/health", 0);
    // For the refusing case this is a port on which nothing listens, so connects fail at once.
    const int deadPort = c.listens ? silent.port() : looptest::freeLoopbackPort();
    ASSERT_GT(deadPort, 0);
    E2eFarm farm;
    // RetryInterval 0: without the checker's hold every request could try
    // the dead server again.
    const std::string xml = probeConfigXml(
        {{"farm", {{"alive", alive.port()}, {"dead", deadPort}}, std::string("RetryInterval=\"0\" ") + CHECKS}},
        "StatusPath=\"/status\"", farm.pluginLog, "Warn");
    ASSERT_TRUE(startWith(farm, children(3), xml)) << farm.startupErrors();

    // The cause ends with the number of failed checks, so the whole line also proves that Fall was
    // respected.
    const std::string down = std::string("Marking dead down: health check GET /health: ") + c.cause;
    // No request has been sent up to this point, so the mark-down can come only from the checker.
    // The requests below must not start earlier.
    ASSERT_TRUE(waitForFileLines(farm.pluginLog, down, 1, 30000)) << farm.pluginLogText();
    for (int i = 0; i < 30; ++i) EXPECT_EQ(servedBy(farm.web.port, "/app/r" + std::to_string(i)), "alive");

    EXPECT_EQ(alive.requests(), 30);
    // Only a listening server can count. It must have seen at least the two checks that Fall asks
    // for, and no ordinary request.
    if (c.listens) {
        EXPECT_EQ(silent.requests(), 0);
        EXPECT_GE(silent.checks("/health"), 2);
    }
    const std::string log = farm.pluginLogText();
    // A request that had tried the refusing server would have left this text in the log, even if
    // another server then answered it.
    EXPECT_EQ(log.find("Failed to connect to app server"), std::string::npos) << log;
    // Exactly one line although three children run: the mark-down is made once for the web server,
    // not once in each process.
    EXPECT_EQ(countLines(log, "Marking dead down"), 1u) << log;
    EXPECT_EQ(log.find("Marking alive down"), std::string::npos) << log;
    // The status page names the cause.
    auto status = httpGet(farm.web.port, "/status?format=json");
    ASSERT_TRUE(status);
    EXPECT_NE(status->body.find("\"downReasonText\":\"health check failed\""), std::string::npos) << status->body;
}

// The causes repeat the Fall and Timeout values of CHECKS.
INSTANTIATE_TEST_SUITE_P(Dead, E2eHealthCheckDead,
                         ::testing::Values(DeadCase{"refuses connections", false,
                                                    "connection refused (2 checks in a row)"},
                                           DeadCase{"never answers", true, "no answer within 1 s (2 checks in a row)"}),
                         ReadableName());

// ---- Fall and rise ------------------------------------------------------

TEST(E2eHealthCheck, AServerFailingItsCheckGoesDownAfterFallAndComesBackAfterRise) {
    WellAndSick pair;
    ASSERT_TRUE(pair.ok());
    auto& [well, sick] = pair;
    E2eFarm farm;
    // The server's own HealthCheckFall of 3 takes precedence over the group's 2, which is why the
    // line awaited below says 3 checks in a row.
    const std::string xml =
        probeConfigXml({{"farm", {{"well", well.port()}, {"sick", sick.port(), "HealthCheckFall=\"3\""}}, CHECKS}}, "",
                       farm.pluginLog, "Warn");
    ASSERT_TRUE(startWith(farm, children(2), xml)) << farm.startupErrors();

    ASSERT_TRUE(waitForFileLines(
        farm.pluginLog, "Marking sick down: health check GET /health: status 500 (3 checks in a row)", 1, 30000))
        << farm.pluginLogText();
    EXPECT_GE(sick.checks("/health"), 3);
    // Taken after the mark-down, so the comparison below covers exactly the ten requests sent
    // while sick is down.
    const int sickRequests = sick.requests();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(servedBy(farm.web.port, "/app/d" + std::to_string(i)), "well");
    EXPECT_EQ(sick.requests(), sickRequests);

    // 204 instead of 200 shows that another 2xx status counts as a good check too.
    sick.answerCheck("/health", 204);
    ASSERT_TRUE(waitForFileLines(farm.pluginLog,
                                 "Marking sick up: health check GET /health: status 204 (2 checks in a row)", 1, 30000))
        << farm.pluginLogText();
    // Rise is 2 for this server, taken from the group, so it cannot have come back with fewer good
    // checks.
    EXPECT_GE(sick.goodChecks("/health"), 2);
    // Round robin over both again.
    std::set<std::string> servers;
    // A set, because only the presence of both names matters, not which one answers first. An
    // error text from servedBy would be an extra element and fail the comparison.
    for (int i = 0; i < 10; ++i) servers.insert(servedBy(farm.web.port, "/app/u" + std::to_string(i)));
    EXPECT_EQ(servers, (std::set<std::string>{"well", "sick"}));
    // One line down and one line up; a third would mean that the state had flipped in between.
    EXPECT_EQ(countLines(farm.pluginLogText(), "Marking sick"), 2u) << farm.pluginLogText();
}

// ---- Who checks ---------------------------------------------------------

struct CheckerCase {
    const char* label;
    const char* sharedState;
    // How many different processes are expected to write check lines.
    size_t checkers;
};

void PrintTo(const CheckerCase& c, std::ostream* os) { *os << c.label; }

class E2eHealthCheckers : public ::testing::TestWithParam<CheckerCase> {};

TEST_P(E2eHealthCheckers, OneProcessChecksForTheWholeWebServerOnlyWithSharedState) {
    const CheckerCase& c = GetParam();
    CheckedBackend solo("solo"), other("other");
    ASSERT_TRUE(solo.ok() && other.ok());
    solo.answerCheck("/health", 200);
    E2eFarm farm;
    // CHECKS stands on solo alone, not on the group, so other takes part in the farm without being
    // checked. Level Debug is needed for the lines that report single checks.
    const std::string xml =
        probeConfigXml({{"farm", {{"solo", solo.port(), CHECKS}, {"other", other.port()}}}},
                       std::string("SharedState=\"") + c.sharedState + "\"", farm.pluginLog, "Debug");
    ASSERT_TRUE(startWith(farm, children(3), xml)) << farm.startupErrors();

    const std::string checkLine = "ov_health_check: check: GET /health on solo: status 200";
    // Long enough for every child to have checked several times if each
    // were checking.
    ASSERT_TRUE(eventually([&] { return solo.checks("/health") >= 12; })) << farm.pluginLogText();
    // Stopped before anything is counted: with the checker still running, the log and the back
    // end's counter would be read at different moments.
    farm.web.process.stop();
    const std::vector<std::string> pids = pidsOfLines(farm.pluginLogText(), checkLine);
    // Lines repeat a process id with every check, so it is the distinct ids that tell how many
    // processes check.
    EXPECT_EQ(distinct(pids).size(), c.checkers) << farm.pluginLogText();
    // Every check the back end saw is one of those lines (a check cut short
    // by the stop has none).
    EXPECT_LE(pids.size(), static_cast<size_t>(solo.checks("/health")));
    // The back end counts on arrival and the log line follows the answer, so the log may be one
    // behind: for 13 checks seen, 12 or 13 lines pass.
    EXPECT_GE(pids.size() + 1, static_cast<size_t>(solo.checks("/health")));
    EXPECT_EQ(other.checks("/health"), 0);
}

// With shared state one process checks for everybody; without it each of the three children does,
// so the 3 has to match children(3) above.
INSTANTIATE_TEST_SUITE_P(Checkers, E2eHealthCheckers,
                         ::testing::Values(CheckerCase{"shared state", "true", 1},
                                           CheckerCase{"per process", "false", 3}),
                         ReadableName());

TEST(E2eHealthCheck, AnotherChildTakesTheChecksOverWhenTheCheckingChildDies) {
    CheckedBackend solo("solo"), other("other");
    ASSERT_TRUE(solo.ok() && other.ok());
    solo.answerCheck("/health", 200);
    E2eFarm farm;
    // SharedState is not given, so this runs with the plug-in's default, under which a single
    // child checks.
    const std::string xml = probeConfigXml({{"farm", {{"solo", solo.port(), CHECKS}, {"other", other.port()}}}}, "",
                                           farm.pluginLog, "Debug");
    ASSERT_TRUE(startWith(farm, children(3), xml)) << farm.startupErrors();

    // Ends at the colon, before the status, so a check with any result counts as a sign of life.
    const std::string checkLine = "ov_health_check: check: GET /health on solo:";
    ASSERT_TRUE(eventually([&] { return !pidsOfLines(farm.pluginLogText(), checkLine).empty(); }))
        << farm.pluginLogText();
    // The writer of the first check line is the child that does the checking, and so the one to
    // kill.
    const std::string first = pidsOfLines(farm.pluginLogText(), checkLine).front();
    // The log has the id in hexadecimal, hence base 16: "0000002a" is process 42. SIGKILL cannot
    // be caught, so the child has no chance to hand its task over.
    ASSERT_EQ(kill(static_cast<pid_t>(std::strtol(first.c_str(), nullptr, 16)), SIGKILL), 0);
    // The dead child's lines remain in the log, so a second id means that another process has
    // begun to check.
    ASSERT_TRUE(eventually([&] {
        const auto pids = distinct(pidsOfLines(farm.pluginLogText(), checkLine));
        return pids.size() >= 2;
    })) << farm.pluginLogText();
    // Exactly two: the killed child and one successor. More would mean that several children had
    // taken over at once.
    const auto pids = distinct(pidsOfLines(farm.pluginLogText(), checkLine));
    EXPECT_EQ(pids.size(), 2u) << farm.pluginLogText();
}

// ---- Apache httpd 2.4 -----------------------------------------------------

struct MpmCase {
    const char* label;
    const char* mpm;
    // Added to the server's configuration as it stands, so each directive needs its own line end.
    const char* extra;  // directives
};

void PrintTo(const MpmCase& c, std::ostream* os) { *os << c.label; }

class E2eHealthCheckApache24 : public ::testing::TestWithParam<MpmCase> {};

TEST_P(E2eHealthCheckApache24, OneChildChecksAndTheDeadServerGetsNoRequest) {
    // Comes before any back end or server is started; the module exists only where the build found
    // apxs.
    if (apache24ModulePath().empty()) GTEST_SKIP() << "mod_app_server_http24.so was not built (no apxs)";
    CheckedBackend alive("alive"), dead("dead");
    ASSERT_TRUE(alive.ok() && dead.ok());
    alive.answerCheck("/health", 200);
    // This server listens and answers, so only the status of its check can take it down, not a
    // failed connection.
    dead.answerCheck("/health", 503);
    Apache24Server web;
    // The directory of web exists before the server is started, so the configuration can be put
    // there first.
    const std::string pluginCfg = web.dir + "/plugin-cfg.xml";
    const std::string pluginLog = web.dir + "/plugin.log";
    writeFile(
        pluginCfg,
        probeConfigXml(
            {{"farm", {{"alive", alive.port()}, {"dead", dead.port()}}, std::string("RetryInterval=\"0\" ") + CHECKS}},
            "", pluginLog, "Debug"));
    Apache24Settings host;
    host.mpm = GetParam().mpm;
    // Three processes, so that a second checker would have a chance to show itself.
    host.servers = 3;
    host.pluginConfig = pluginCfg;
    host.extra = GetParam().extra;
    ASSERT_TRUE(web.start(host)) << web.startupErrors();

    // As with ap13d, requests start only after the mark-down, otherwise one could still reach the
    // dead server.
    ASSERT_TRUE(waitForFileLines(pluginLog, "Marking dead down: health check GET /health: status 503", 1, 30000))
        << readFile(pluginLog);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(servedBy(web.port, "/app/r" + std::to_string(i)), "alive");
    EXPECT_EQ(dead.requests(), 0);
    // Six checks at one per second leave the other children time to check as well, if they were
    // going to, before the ids are counted.
    ASSERT_TRUE(eventually([&] { return alive.checks("/health") >= 6; })) << readFile(pluginLog);
    const auto pids = distinct(pidsOfLines(readFile(pluginLog), "ov_health_check: check: GET /health on alive:"));
    EXPECT_EQ(pids.size(), 1u) << readFile(pluginLog);
}

// MinSpareServers makes the prefork parent keep three idle children; the event case needs no extra
// directive.
INSTANTIATE_TEST_SUITE_P(Mpms, E2eHealthCheckApache24,
                         ::testing::Values(MpmCase{"prefork", "prefork", "MinSpareServers 3\n"},
                                           MpmCase{"event", "event", ""}),
                         ReadableName());

// ---- HTTPS ----------------------------------------------------------------

TEST(E2eHealthCheckHttps, AnHttpsOnlyServerIsCheckedOverTlsAndOneThatStallsTheHandshakeGoesDown) {
    // The inner block ends before the directory is removed, so the web servers using the keys and
    // the key database in it have been shut down by then.
    const std::string dir = ksttest::makeTempDir();
    {
        const ksttest::TestPki pki(dir);
        ASSERT_TRUE(pki.ok()) << pki.error();
        const std::string password = "health-check-pw-1";
        NginxTlsBackend nginx;
        TlsSite good, stalled;
        good.name = "tls1";
        good.cert = pki.server.cert;
        good.key = pki.server.key;
        stalled.name = "stalled";
        // This site accepts the connection but does not finish the TLS handshake, so only the
        // check's time-out can end the attempt.
        stalled.stall = true;
        ASSERT_TRUE(nginx.start({good, stalled})) << nginx.errors();
        const std::string db = pki.makeKeyDb("db", password);
        // Both servers use the same key database, so a difference between them comes from the peer
        // and not from the trust settings.
        auto server = [&](const std::string& name, int port) {
            BackendServer s;
            s.name = name;
            s.protocol = "https";
            s.port = port;
            s.properties = keyStore(db, password);
            return s;
        };
        // The ports follow the order of the sites given to start: 0 is the working site, 1 the
        // stalled one.
        HttpsConfig config = serversOnly({server("secure", nginx.ports[0]), server("stalled", nginx.ports[1])});
        config.groupAttributes = std::string("RetryInterval=\"0\" ") + CHECKS;
        config.logLevel = "Debug";
        E2eFarm farm;
        ASSERT_TRUE(startHttpsFarm(farm, config)) << farm.startupErrors();

        // Two good checks written in the log prove that the checker completes a TLS handshake and
        // reads the answer over it.
        EXPECT_TRUE(
            waitForFileLines(farm.pluginLog, "ov_health_check: check: GET /health on secure: status 200", 2, 30000))
            << farm.pluginLogText();
        // The text names the handshake, which sets this case apart from a refused connection or a
        // missing HTTP answer.
        ASSERT_TRUE(waitForFileLines(farm.pluginLog,
                                     "Marking stalled down: health check GET /health: TLS handshake failed (2 checks "
                                     "in a row)",
                                     1, 30000))
            << farm.pluginLogText();
        EXPECT_EQ(countLines(farm.pluginLogText(), "Marking secure down"), 0u);
        // With the stalled server down, all four requests must be answered by the good site.
        for (int i = 0; i < 4; ++i) {
            auto reply = httpGet(farm.web.port, "/app/s" + std::to_string(i));
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status(), 200);
            // rfind with position 0 matches only at the start, so this tests how the body begins.
            EXPECT_EQ(reply->body.rfind("site=tls1 ", 0), 0u) << reply->body;
        }
        EXPECT_NE(nginx.accessLog().find("site=tls1"), std::string::npos);
    }
    ksttest::removeTree(dir);
}

// ---- Reloads and restarts -----------------------------------------------

TEST(E2eHealthCheck, TheCheckerFollowsAReloadedConfiguration) {
    WellAndSick pair;
    ASSERT_TRUE(pair.ok());
    auto& [well, sick] = pair;
    // Without this, /ok would be an ordinary path: answered with 200 as well, but missing from
    // checks().
    for (CheckedBackend* backend : {&well, &sick}) backend->answerCheck("/ok", 200);
    E2eFarm farm;
    // Only the check attributes change between the reloads; servers, ports and log stay the same.
    // RefreshInterval 1 lets a new file be noticed quickly.
    auto xmlWith = [&](const std::string& checks) {
        return probeConfigXml({{"farm", {{"well", well.port()}, {"sick", sick.port()}}, checks}},
                              "RefreshInterval=\"1\"", farm.pluginLog, "Warn");
    };
    ASSERT_TRUE(startWith(farm, children(2), xmlWith(CHECKS))) << farm.startupErrors();
    ASSERT_TRUE(waitForFileLines(farm.pluginLog, "Marking sick down: health check GET /health: status 500", 1, 30000))
        << farm.pluginLogText();

    // The checker notices the new file itself, without a request.
    std::string checksOk = CHECKS;
    // Replaces the 7 characters of "/health", which occurs once in CHECKS, and leaves interval,
    // fall and rise as they were.
    checksOk.replace(checksOk.find("/health"), 7, "/ok");
    farm.writePluginConfig(xmlWith(checksOk));
    ASSERT_TRUE(waitForFileLines(farm.pluginLog, "Marking sick up: health check GET /ok: status 200", 1, 30000))
        << farm.pluginLogText();
    // Read after the mark-up by /ok, when the new file is surely in use; the old URI should gain
    // no more than a straggler from here on.
    const int healthChecks = sick.checks("/health");
    EXPECT_TRUE(eventually([&] { return sick.checks("/ok") >= 4; })) << farm.pluginLogText();
    EXPECT_LE(sick.checks("/health"), healthChecks + 1);  // one check may have been under way

    // Back to the failing URI, then no checks at all: the hold ends.
    farm.writePluginConfig(xmlWith(CHECKS));
    // Waits for two lines because the log is not cleared: the first is from the start of the test,
    // the second from this reload.
    ASSERT_TRUE(waitForFileLines(farm.pluginLog, "Marking sick down: health check GET /health: status 500", 2, 30000))
        << farm.pluginLogText();
    // Neither the group nor the servers have a check attribute now. RetryInterval 0 lets requests
    // try sick again at once, so only a hold left over from the checker could keep them away.
    farm.writePluginConfig(xmlWith("RetryInterval=\"0\""));
    // Asks repeatedly because requests alternate between the servers and each child takes up the
    // new file in its own time.
    ASSERT_TRUE(eventually([&] { return servedBy(farm.web.port, "/app/x") == "sick"; })) << farm.pluginLogText();
    EXPECT_TRUE(waitForFileLines(farm.pluginLog, "sick is no longer health checked", 1, 30000)) << farm.pluginLogText();
    // Once every child has the new file, nobody checks any more.
    EXPECT_TRUE(eventually([&] {
        // The 2.5 seconds span at least two intervals of 1 second, so a running checker would
        // change the sum. A round that still sees a check fails and is tried again.
        const int checks = sick.checks("/health") + well.checks("/health");
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        return sick.checks("/health") + well.checks("/health") == checks;
    })) << farm.pluginLogText();
}

// A web server that starts without checks runs no checker; the first
// configuration with checks that a request reloads starts it in every child.
TEST(E2eHealthCheck, AReloadThatBringsTheFirstChecksStartsTheChecker) {
    WellAndSick pair;
    ASSERT_TRUE(pair.ok());
    auto& [well, sick] = pair;
    E2eFarm farm;
    auto xmlWith = [&](const std::string& checks) {
        return probeConfigXml({{"farm", {{"well", well.port()}, {"sick", sick.port()}}, checks}},
                              "RefreshInterval=\"1\"", farm.pluginLog, "Warn");
    };
    // No check attribute anywhere, so there is nothing that would start a checker.
    ASSERT_TRUE(startWith(farm, children(2), xmlWith("RetryInterval=\"0\""))) << farm.startupErrors();
    ASSERT_FALSE(servedBy(farm.web.port, "/app/x").empty());
    // Longer than one interval of CHECKS, so a checker running by mistake would have been counted
    // by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(sick.checks("/health") + well.checks("/health"), 0);

    farm.writePluginConfig(xmlWith(CHECKS));
    // Requests reload the file in the children they reach.
    EXPECT_TRUE(eventually([&] {
        // The result does not matter. The request is repeated because it is what makes a child
        // look at the new file, and no checker exists yet to do so.
        servedBy(farm.web.port, "/app/x");
        return farm.pluginLogText().find("Marking sick down: health check GET /health: status 500") !=
               std::string::npos;
    })) << farm.pluginLogText();
    // The mark-down shows checks on sick only; two good ones on well show that the checker covers
    // the whole group.
    EXPECT_TRUE(eventually([&] { return well.goodChecks("/health") >= 2; })) << farm.pluginLogText();
}

struct RestartCase {
    const char* label;
    // Sent to the parent process: SIGUSR1 asks for a graceful restart, SIGHUP for an immediate
    // one.
    int signal;
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.label; }

class E2eHealthCheckRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(E2eHealthCheckRestart, NewChildrenCheckAfterTheWebServerRestarts) {
    CheckedBackend solo("solo"), other("other");
    ASSERT_TRUE(solo.ok() && other.ok());
    solo.answerCheck("/health", 200);
    E2eFarm farm;
    const std::string xml = probeConfigXml({{"farm", {{"solo", solo.port(), CHECKS}, {"other", other.port()}}}}, "",
                                           farm.pluginLog, "Debug");
    ASSERT_TRUE(startWith(farm, children(2), xml)) << farm.startupErrors();
    const std::string checkLine = "ov_health_check: check: GET /health on solo:";
    ASSERT_TRUE(eventually([&] { return !pidsOfLines(farm.pluginLogText(), checkLine).empty(); }));
    // Taken before the signal, so that any id not in this set must belong to a child started by
    // the restart.
    const auto before = distinct(pidsOfLines(farm.pluginLogText(), checkLine));
    // Lists every child, not just the checking one, since all of them have to end.
    const std::vector<pid_t> oldChildren = childPids(farm.web.process.pid());

    farm.web.process.signal(GetParam().signal);
    // The old children end (their checker threads joined), new ones check.
    ASSERT_TRUE(eventually([&] {
        // Signal 0 delivers nothing and only tells whether the process exists. A child that has
        // ended still exists until its parent collects it, so this waits for that too.
        for (pid_t child : oldChildren)
            if (kill(child, 0) == 0) return false;
        return true;
    })) << farm.pluginLogText();
    ASSERT_TRUE(eventually([&] {
        // The lines of the old children stay in the log, so only an id outside the earlier set
        // proves that a new child checks.
        for (const std::string& pid : distinct(pidsOfLines(farm.pluginLogText(), checkLine)))
            if (!before.count(pid)) return true;
        return false;
    })) << farm.pluginLogText();
    EXPECT_TRUE(eventually([&] { return servedBy(farm.web.port, "/app/after") == "solo"; }));
    // -1 means that the parent is still running: it has to survive the restart and not be
    // replaced.
    EXPECT_EQ(farm.web.process.waitExit(0), -1) << "ap13d ended";
}

INSTANTIATE_TEST_SUITE_P(Restarts, E2eHealthCheckRestart,
                         ::testing::Values(RestartCase{"graceful restart", SIGUSR1}, RestartCase{"restart", SIGHUP}),
                         ReadableName());

// ---- Bad values ---------------------------------------------------------

struct BadValueCase {
    const char* label;
    // A case fills either this or serverAttributes and leaves the other empty; the test tells from
    // that which element the error must point to.
    const char* groupAttributes;
    const char* serverAttributes;
    const char* message;  // after "error: "
};

void PrintTo(const BadValueCase& c, std::ostream* os) { *os << c.label; }

class E2eHealthCheckBadValue : public ::testing::TestWithParam<BadValueCase> {};

TEST_P(E2eHealthCheckBadValue, FailsTheConfigurationWithTheLineOfTheAttribute) {
    const BadValueCase& c = GetParam();
    E2eFarm farm;
    // The ports are never used, because ap13d only tests its configuration here. The bad attribute
    // is on the group or on server "a".
    const std::string xml = probeConfigXml(
        {{"farm", {{"a", 8080, c.serverAttributes}, {"b", 8081}}, c.groupAttributes}}, "", farm.pluginLog);
    // Both files are written by hand instead of through startWith, which would try to start the
    // web server.
    writeFile(farm.web.confPath, farm.web.configText(farm.hostSettings(FarmSettings{})));
    writeFile(farm.pluginCfg, xml);
    // The line of the element that has the bad attribute.
    const std::string element = *c.groupAttributes ? "<ServerGroup" : "<Server Name=\"a\"";
    // The first match is the right element: the XML has one group, and "a" is the name of one
    // server only.
    const size_t at = xml.find(element);
    ASSERT_NE(at, std::string::npos);
    const int line = 1 + static_cast<int>(std::count(xml.begin(), xml.begin() + static_cast<long>(at), '\n'));

    std::string console;
    // -t makes ap13d read the configuration and exit, with status 1 for an error; the output is
    // kept for the search below.
    const int rc = runProgram({binaryPath("ap13d"), "-t", "-f", farm.web.confPath}, 10000, &console);
    EXPECT_EQ(rc, 1) << console;
    // File and line in the form the parser prints them, for instance plugin-cfg.xml:5: after the
    // directory.
    const std::string expected = farm.pluginCfg + ":" + std::to_string(line) + ":";
    bool found = false;
    std::istringstream in(console);
    // Place and message must be on the same line of output; found separately they could belong to
    // two different errors. compare from position 0 also copes with lines shorter than the
    // expected text.
    for (std::string text; std::getline(in, text);)
        if (text.compare(0, expected.size(), expected) == 0 &&
            text.find(std::string("error: ") + c.message) != std::string::npos)
            found = true;
    EXPECT_TRUE(found) << expected << "... error: " << c.message << "\n" << console;
}

// 0, -1 and 61 lie just outside or close to the allowed ranges. The handler named in each message
// shows that servers and groups check their attributes in different places, so both are covered.
INSTANTIATE_TEST_SUITE_P(
    BadValues, E2eHealthCheckBadValue,
    ::testing::Values(
        BadValueCase{"interval zero on a server", "", "HealthCheckURI=\"/h\" HealthCheckInterval=\"0\"",
                     "ov_config_parser: handleServerStart: HealthCheckInterval value '0' is out of range (1 to 86400)"},
        BadValueCase{"rise not a number on a group", "HealthCheckURI=\"/h\" HealthCheckRise=\"many\"", "",
                     "ov_config_parser: handleServerGroupStart: HealthCheckRise value 'many' is out of range (1 to "
                     "1000)"},
        BadValueCase{"negative fall on a server", "", "HealthCheckFall=\"-1\"",
                     "ov_config_parser: handleServerStart: HealthCheckFall value '-1' is out of range (1 to 1000)"},
        BadValueCase{"time-out above a minute on a group", "HealthCheckTimeout=\"61\"", "",
                     "ov_config_parser: handleServerGroupStart: HealthCheckTimeout value '61' is out of range (1 to "
                     "60)"},
        BadValueCase{"relative URI on a server", "", "HealthCheckURI=\"health\"",
                     "ov_config_parser: handleServerStart: HealthCheckURI value 'health' is not a path"},
        BadValueCase{"URI with a blank on a group", "HealthCheckURI=\"/a b\"", "",
                     "ov_config_parser: handleServerGroupStart: HealthCheckURI value '/a b' is not a path"}),
    ReadableName());

TEST(E2eHealthCheck, GoodValuesPassTheConfigurationTest) {
    E2eFarm farm;
    // Server "a" overrides the URI with one that has a query string and sets Rise to its lowest
    // allowed value; "b" has nothing of its own and falls back on the group's CHECKS.
    const std::string xml = probeConfigXml(
        {{"farm", {{"a", 8080, "HealthCheckURI=\"/a?probe=1\" HealthCheckRise=\"1\""}, {"b", 8081}}, CHECKS}}, "",
        farm.pluginLog);
    writeFile(farm.web.confPath, farm.web.configText(farm.hostSettings(FarmSettings{})));
    writeFile(farm.pluginCfg, xml);
    std::string console;
    // Nothing needs to listen on 8080 or 8081, because testing the configuration starts no
    // checker.
    EXPECT_EQ(runProgram({binaryPath("ap13d"), "-t", "-f", farm.web.confPath}, 10000, &console), 0) << console;
    EXPECT_NE(console.find("Syntax OK"), std::string::npos) << console;
}

}  // namespace
