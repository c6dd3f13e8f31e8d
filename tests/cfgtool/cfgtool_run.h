// Runs bin/orvane-cfg on a file the test writes, with its output and exit
// status.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ap13_process.h"

// Runs the tool through the shell with each argument quoted on its own, sends its output to files
// in the caller's directory and reads them back beside the exit status.
struct CfgToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    // A quote can't be escaped inside single quotes, so each one closes the string, adds \' and
    // reopens it: it's becomes 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

inline CfgToolRun runCfgTool(const std::vector<std::string>& args, const std::string& dir) {
    std::string command = shellQuoted(ap13test::binaryPath("orvane-cfg"));
    for (const std::string& arg : args) command += " " + shellQuoted(arg);
    command += " >" + shellQuoted(dir + "/out") + " 2>" + shellQuoted(dir + "/err") + " </dev/null";
    CfgToolRun run;
    const int raw = std::system(command.c_str());
    // -1 stands for a failed std::system or a shell that did not exit normally; real exit statuses
    // are 0 to 255.
    run.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = ap13test::readFile(dir + "/out");
    run.err = ap13test::readFile(dir + "/err");
    return run;
}
