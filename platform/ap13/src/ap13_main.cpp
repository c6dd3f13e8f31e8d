// ap13d: the parent process.  Reads the configuration twice at first start
// (the preliminary pass and the real one), runs module initializers, opens
// the listeners, forks StartServers children (or serves itself with -X) and
// restarts on SIGUSR1 (graceful) and SIGHUP, stops on SIGTERM.  With -t it
// only reads the configuration (modules see ap_configtestonly set) and
// leaves the log files alone: what modules say goes to the console.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ap13_child.h"
#include "ap13_host.h"
#include "ap13_log.h"
#include "ap13_modules.h"

extern "C" {
int ap_configtestonly = 0;
}

namespace ap13 {

HostState& hostState() {
    // Never destroyed: detached threads and exit handlers may still use it.
    static HostState* state = new HostState;
    return *state;
}

namespace {

struct Options {
    std::string configFile = "httpd.conf";
    bool testOnly = false;
    bool single = false;
};

// What the parent remembers of a child: its slot passes to a replacement, its generation decides
// whether it gets one, and its start time shows whether it died at once.
struct Child {
    int generation;
    int slot;
    std::chrono::steady_clock::time_point started;
};

// The original standard error, duplicated before openLogs points descriptor 2 at the error log.
int savedStderr = -1;
// Cleared once the listeners are open or the configuration test has passed; until then the exit
// notice may speak and the pid file is still to be written.
bool startingUp = true;
bool stderrIsErrorLog = false;
std::vector<Listener> listeners;
// Keyed by pid. Children of earlier generations stay in it until they are reaped, so stopChildren
// reaches them too.
std::map<pid_t, Child> children;

void usage(FILE* out) {
    std::fputs(
        "Usage: ap13d [-f FILE] [-t] [-X]\n"
        "  -f FILE  configuration file (httpd.conf subset); default ./httpd.conf\n"
        "  -t       check the configuration (modules initialised) and exit 0 or 1\n"
        "  -X       serve from this one process (debugging)\n"
        "Signals: TERM stops, USR1 restarts gracefully, HUP restarts.\n",
        out);
}

// The host's own fatal messages go to the terminal and to the error log.
void fatal(const std::string& message) {
    std::string line = message + "\n";
    ssize_t ignored = write(savedStderr >= 0 ? savedStderr : STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    // Before the redirection standard error is still the terminal, and the message would appear
    // there twice.
    if (stderrIsErrorLog) ap_log_error(APLOG_MARK, APLOG_ERR | APLOG_NOERRNO, nullptr, "%s", message.c_str());
}

// Runs from atexit, so it also covers a module that calls exit inside its initializer: its message
// went to the error log, and without this line the terminal would show nothing. Forked children
// leave through _exit and do not run it.
void startupExitNotice() {
    const HostConfig& cfg = hostState().config;
    if (startingUp && savedStderr >= 0 && stderrIsErrorLog) {
        std::string line = "ap13d: exited during start-up; see " + cfg.errorLog + "\n";
        ssize_t ignored = write(savedStderr, line.data(), line.size());
        (void)ignored;
    }
}

// Called in each pass except with -t, so a restart opens both files afresh and lets go of logs
// that were renamed meanwhile.
bool openLogs(HostState& hs, std::string& error) {
    const HostConfig& cfg = hs.config;
    if (!cfg.errorLog.empty()) {
        int fd = open(cfg.errorLog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            error = "ap13d: could not open error log file " + cfg.errorLog + ": " + std::strerror(errno);
            return false;
        }
        // The copy on descriptor 2 does not carry close-on-exec, so programs started later can
        // still write to the log.
        dup2(fd, STDERR_FILENO);
        close(fd);
        stderrIsErrorLog = true;
    }
    if (hs.transferLogFd >= 0) close(hs.transferLogFd);
    hs.transferLogFd = -1;
    if (!cfg.transferLog.empty()) {
        hs.transferLogFd = open(cfg.transferLog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (hs.transferLogFd < 0) {
            error = "ap13d: could not open transfer log file " + cfg.transferLog + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// One pass over the configuration. The logs are opened before the initializers run, so that what
// modules write to standard error lands in the error log. If reading or opening fails, no
// initializer runs and `error` holds the message. ptemp lives only for the reading.
bool configure(HostState& hs, const Options& opt, std::string& error) {
    pool* ptemp = ap_make_sub_pool(hs.pconf);
    bool ok = readConfiguration(opt.configFile, hs.pconf, ptemp, hs.config, &hs.server, error) &&
              (opt.testOnly || openLogs(hs, error));
    ap_destroy_pool(ptemp);
    if (ok) runInitializers(hs.server, hs.pconf);
    return ok;
}

// A fixed port is compared by value, however the address was written. With port 0 the texts must
// agree as well.
bool sameAddress(const ListenAddress& a, const ListenAddress& b) {
    return a.addr.s_addr == b.addr.s_addr && a.port == b.port && a.tls == b.tls && (a.port != 0 || a.text == b.text);
}

// Builds the listener set for a new configuration, taking over open sockets whose address is
// unchanged, so that connections waiting in their queues survive a restart. After a failure the
// sockets already taken over are closed with the new ones, so the caller has to end the process,
// as hostMain does.
bool setupListeners(const HostConfig& cfg, std::string& error) {
    if (cfg.listens.empty()) {
        error = "ap13d: no Listen directive; no listening sockets available, shutting down";
        return false;
    }
    std::vector<Listener> next;
    for (const auto& where : cfg.listens) {
        bool reused = false;
        for (auto& old : listeners) {
            if (old.fd >= 0 && sameAddress(old.where, where)) {
                next.push_back(old);
                // Marks the socket as taken: a second equal Listen cannot claim it, and the
                // closing loop at the end passes over it.
                old.fd = -1;
                reused = true;
                break;
            }
        }
        if (reused) continue;
        Listener l;
        l.where = where;
        l.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        // Lets a newly started host bind while old connections on the port are still in TIME_WAIT.
        setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr = where.addr;
        addr.sin_port = htons(where.port);
        socklen_t len = sizeof l.bound;
        // getsockname comes last to learn the port the kernel picked when the configured one is 0.
        if (l.fd < 0 || bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(l.fd, 511) != 0 ||
            getsockname(l.fd, reinterpret_cast<sockaddr*>(&l.bound), &len) != 0) {
            error = "ap13d: could not bind to address " + where.text + ": " + std::strerror(errno) +
                    "; no listening sockets available, shutting down";
            if (l.fd >= 0) close(l.fd);
            for (auto& n : next) close(n.fd);
            return false;
        }
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &l.bound.sin_addr, ip, sizeof ip);
        std::printf("ap13d: listening on %s:%u%s\n", ip, ntohs(l.bound.sin_port), where.tls ? " (TLS)" : "");
        // Flushed before any fork; otherwise each child would inherit the buffered line and print
        // it again in its own fflush.
        std::fflush(stdout);
        next.push_back(l);
    }
    // What still has a descriptor here is not listed in the new configuration.
    for (auto& old : listeners)
        if (old.fd >= 0) close(old.fd);
    listeners = next;
    // The record gets the port really bound: with port 0 configured and 40123 chosen by the
    // kernel, modules see 40123.
    if (hostState().server && !listeners.empty()) hostState().server->port = ntohs(listeners.front().bound.sin_port);
    return true;
}

// A failure is logged but does not keep the host from serving.
void writePidFile(const HostConfig& cfg) {
    if (cfg.pidFile.empty()) return;
    FILE* f = std::fopen(cfg.pidFile.c_str(), "w");
    if (!f) {
        ap_log_error(APLOG_MARK, APLOG_ERR, nullptr, "ap13d: could not write the pid file %s", cfg.pidFile.c_str());
        return;
    }
    std::fprintf(f, "%ld\n", static_cast<long>(getpid()));
    std::fclose(f);
}

// Returns in the parent only; the child serves and then exits here.
void spawnChild(int slot) {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        ap_log_error(APLOG_MARK, APLOG_ERR, nullptr, "ap13d: fork: unable to fork new process");
        return;
    }
    if (pid == 0) {
        // Asks the kernel for a SIGTERM when the parent dies. Had the parent died between the fork
        // and this call, no signal would come, so the parent's pid is compared afterwards.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(0);
        runServingProcess(listeners, slot, false);
        // _exit skips the atexit handlers inherited from the parent, but also stdio's flushing,
        // which is therefore done by hand.
        std::fflush(nullptr);
        _exit(0);
    }
    children[pid] = Child{ap_my_generation, slot, std::chrono::steady_clock::now()};
}

// Collects every child that has ended, without waiting for the others. It loops because several
// pending SIGCHLDs merge into one. A replacement is started only with `respawn` set and for a
// child of the current generation; older ones are meant to end.
void reap(bool respawn) {
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        auto it = children.find(pid);
        if (it == children.end()) continue;
        Child c = it->second;
        children.erase(it);
        if (!respawn || c.generation != ap_my_generation) continue;
        if (WIFSIGNALED(status))
            ap_log_error(APLOG_MARK, APLOG_ERR | APLOG_NOERRNO, nullptr, "ap13d: child pid %ld exit signal %d",
                         static_cast<long>(pid), WTERMSIG(status));
        // A child that dies at once is not restarted in a tight loop.
        if (std::chrono::steady_clock::now() - c.started < std::chrono::seconds(1))
            std::this_thread::sleep_for(std::chrono::seconds(1));
        // The slot number is reused, so the running children keep the numbers 0 to StartServers -
        // 1.
        spawnChild(c.slot);
    }
}

// Starts the children and keeps their number up until a signal asks for a stop or a restart, and
// returns that signal. The signals must be blocked beforehand, as hostMain does, or their default
// action would strike before sigtimedwait could take them.
int monitorChildren(int count) {
    for (int i = 0; i < count; ++i) spawnChild(i);
    sigset_t wanted;
    sigemptyset(&wanted);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGCHLD}) sigaddset(&wanted, s);
    for (;;) {
        // Wakes at least once a second, so ended children are collected even if no SIGCHLD is
        // seen.
        timespec wait{1, 0};
        int sig = sigtimedwait(&wanted, nullptr, &wait);
        if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGUSR1) return sig;
        reap(true);
    }
}

void signalChildren(int sig) {
    for (const auto& [pid, c] : children) kill(pid, sig);
}

// Asks first and forces later: children get SIGTERM and about five seconds, polled every 20 ms,
// and those left are killed. Nothing is respawned meanwhile.
void stopChildren() {
    signalChildren(SIGTERM);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!children.empty() && std::chrono::steady_clock::now() < until) {
        reap(false);
        if (!children.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const auto& [pid, c] : children) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    children.clear();
}

// False for an unknown option or a -f without a file name.
bool parseOptions(int argc, char** argv, Options& opt) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-f" && i + 1 < argc)
            opt.configFile = argv[++i];
        else if (a == "-t")
            opt.testOnly = true;
        else if (a == "-X")
            opt.single = true;
        else if (a == "-h") {
            usage(stdout);
            std::exit(0);
        } else
            return false;
    }
    // With /srv as the working directory the default becomes /srv/httpd.conf; if the directory
    // cannot be read the path stays relative.
    if (!opt.configFile.empty() && opt.configFile[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) opt.configFile = std::string(cwd) + "/" + opt.configFile;
    }
    return true;
}

}  // namespace

// Each turn of the loop below is one generation: configure, open listeners, serve until a signal
// arrives, then leave or clear the pool and go round again. Returns 0 after a stop or a passed
// test, 1 for bad options or a failed configuration or listener.
int hostMain(int argc, char** argv) {
    Options opt;
    if (!parseOptions(argc, argv, opt)) {
        usage(stderr);
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGCHLD}) sigaddset(&blocked, s);
    // Done before any module is loaded, so that threads modules start inherit the mask and the
    // signals stay pending for the code that waits for them.
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    // The minimum of 3 keeps the copy clear of the standard descriptors.
    savedStderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    std::atexit(startupExitNotice);

    HostState& hs = hostState();
    hs.singleProcess = opt.single;
    ap_configtestonly = opt.testOnly ? 1 : 0;
    hs.pconf = ap_make_sub_pool(nullptr);
    std::string error;
    // The preliminary pass: modules see their initializer once before the
    // real configuration.
    if (!configure(hs, opt, error)) {
        fatal(error);
        return 1;
    }
    // Undoes the preliminary pass: the cleanups take its modules off the active list, without
    // which loading them again would fail as "already loaded".
    ap_clear_pool(hs.pconf);
    for (;;) {
        if (!configure(hs, opt, error)) {
            fatal(error);
            stopChildren();
            return 1;
        }
        if (opt.testOnly) {
            ap_clear_pool(hs.pconf);
            startingUp = false;
            std::fputs("Syntax OK\n", stderr);
            return 0;
        }
        if (!setupListeners(hs.config, error)) {
            fatal(error);
            stopChildren();
            return 1;
        }
        // Only the first time, since the parent keeps its pid through restarts.
        if (startingUp) writePidFile(hs.config);
        startingUp = false;
        ap_log_error(APLOG_MARK, APLOG_NOTICE | APLOG_NOERRNO, hs.server, "%s configured -- resuming normal operations",
                     ap_get_server_version());
        // Either way the result is the signal that ended this generation.
        int sig = opt.single ? runServingProcess(listeners, 0, true) : monitorChildren(hs.config.startServers);
        if (sig == SIGTERM || sig == SIGINT) {
            ap_log_error(APLOG_MARK, APLOG_NOTICE | APLOG_NOERRNO, hs.server, "caught SIGTERM, shutting down");
            stopChildren();
            std::string pidFile = hs.config.pidFile;
            ap_clear_pool(hs.pconf);
            if (!pidFile.empty()) unlink(pidFile.c_str());
            return 0;
        }
        // Either way the old children stop accepting at once and answer what
        // they have accepted while new ones start; after SIGHUP they are cut
        // off once Timeout has passed.
        if (sig == SIGHUP) {
            ap_log_error(APLOG_MARK, APLOG_NOTICE | APLOG_NOERRNO, hs.server,
                         "SIGHUP received.  Attempting to restart");
        } else {
            ap_log_error(APLOG_MARK, APLOG_NOTICE | APLOG_NOERRNO, hs.server,
                         "SIGUSR1 received.  Doing graceful restart");
        }
        signalChildren(sig);
        // Forked children work on their own copy of this memory, so those still answering requests
        // lose nothing.
        ap_clear_pool(hs.pconf);
        // The record lay in the pool just cleared; with null, mainLogLevel falls back to its
        // default instead of reading it.
        hs.server = nullptr;
        // From now on the children signalled above count as old, and reap lets them go without
        // replacement.
        ap_my_generation = ap_my_generation + 1;
    }
}

}  // namespace ap13

int main(int argc, char** argv) { return ap13::hostMain(argc, argv); }
