// Programs started by tests: ap13d and appserver-sim in their own process
// group, with their standard output readable line by line; stopped (and
// killed when they do not stop) when the object goes away.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ap13test {

std::string makeTempDir();
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
std::string binaryPath(const std::string& name);  // build/bin/NAME
std::string modulePath(const std::string& name);  // build/lib/NAME
size_t countLines(const std::string& text, const std::string& needle);

class TestProcess {
public:
    TestProcess() = default;
    ~TestProcess() { stop(); }
    TestProcess(const TestProcess&) = delete;
    TestProcess& operator=(const TestProcess&) = delete;

    // Standard error goes to `stderrFile` (or is dropped when empty).
    bool start(const std::vector<std::string>& argv, const std::string& stderrFile = "");
    // The next standard-output line containing `needle`, within the time.
    std::optional<std::string> waitForLine(const std::string& needle, int timeoutMs);
    // Exit status, or -1 when the process is still running after the time.
    int waitExit(int timeoutMs);
    void signal(int sig);
    // SIGTERM, then SIGKILL to the whole group after a few seconds.
    void stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
    int status_ = -1;
};

// Runs a program to its end (bounded); its exit status and what it wrote
// to standard error.
int runProgram(const std::vector<std::string>& argv, int timeoutMs, std::string* errors);

}  // namespace ap13test
