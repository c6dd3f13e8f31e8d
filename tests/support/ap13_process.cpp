/*
 * Runs programs for tests as child processes and reads their output, with small helpers for files
 * and build paths. TestProcess::start forks the child into its own process group and keeps the
 * read end of a pipe from its standard output; waitForLine takes lines from that pipe, and
 * waitExit or stop collects the child. A pid_ above 0 means a child not yet collected, and signal
 * and stop act only then. runProgram joins these steps for a program that runs to its end.
 */
#include "ap13_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ap13test {

namespace {

using Clock = std::chrono::steady_clock;

// Negative once the time has passed. The steady clock keeps a change of the system time from
// moving the limit.
long msLeft(Clock::time_point until) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
}

}  // namespace

std::string makeTempDir() {
    char tmpl[] = "/tmp/ap13test.XXXXXX";
    const char* dir = mkdtemp(tmpl);
    return dir ? dir : "/tmp";
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string binaryPath(const std::string& name) { return std::string(ORV_BINARY_DIR) + "/bin/" + name; }

std::string modulePath(const std::string& name) { return std::string(ORV_BINARY_DIR) + "/lib/" + name; }

size_t countLines(const std::string& text, const std::string& needle) {
    size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
}

bool TestProcess::start(const std::vector<std::string>& argv, const std::string& stderrFile) {
    int fds[2];
    // Both ends close by themselves at exec. The copy that dup2 makes does not inherit the flag,
    // so standard output stays open in the program.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        setpgid(0, 0);
        dup2(fds[1], STDOUT_FILENO);
        int err = open(stderrFile.empty() ? "/dev/null" : stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (err >= 0) dup2(err, STDERR_FILENO);
        sigset_t none;
        // The signal mask survives exec, so signals blocked in the test would stay blocked in the
        // program.
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit skips the exit handlers and buffers copied from the
        // test process.
        _exit(127);
    }
    // Done in the child as well: whichever runs first, the group exists before the parent goes on
    // and may signal it.
    setpgid(pid_, pid_);
    // While the parent held the write end, read would never report the end of the output.
    close(fds[1]);
    out_ = fds[0];
    return true;
}

std::optional<std::string> TestProcess::waitForLine(const std::string& needle, int timeoutMs) {
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t nl;
        // Lines passed over are dropped, so a later call cannot find them. An unfinished line
        // stays in pending_ for the next read.
        while ((nl = pending_.find('\n')) != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            if (line.find(needle) != std::string::npos) return line;
        }
        long left = msLeft(until);
        if (left <= 0 || out_ < 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

int TestProcess::waitExit(int timeoutMs) {
    if (pid_ < 0) return status_;
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int st;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Death by a signal is reported as in a shell: SIGKILL, 9, gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // The rest of the group (children of a server) goes with it.
            kill(-pid_, SIGKILL);
            pid_ = -1;
            return status_;
        }
        if (msLeft(until) <= 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void TestProcess::signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

void TestProcess::stop() {
    if (pid_ > 0) {
        // SIGTERM goes to the process alone; the whole group is killed only if it has not ended
        // after 8 seconds.
        kill(pid_, SIGTERM);
        if (waitExit(8000) < 0) {
            kill(-pid_, SIGKILL);
            waitExit(5000);
        }
    }
    if (out_ >= 0) {
        close(out_);
        out_ = -1;
    }
}

int runProgram(const std::vector<std::string>& argv, int timeoutMs, std::string* errors) {
    std::string dir = makeTempDir();
    std::string errFile = dir + "/stderr";
    int status;
    {
        // The inner block ends the object's life, and with it a program still running, before the
        // error file is read.
        TestProcess p;
        if (!p.start(argv, errFile)) return -1;
        status = p.waitExit(timeoutMs);
    }
    if (errors) *errors = readFile(errFile);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}

}  // namespace ap13test
