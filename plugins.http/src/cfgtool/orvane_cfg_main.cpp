// orvane-cfg: checks a plugin-cfg.xml with the plug-in's own loader and
// explains what the plug-in would do with a request under it.
//
//     orvane-cfg check FILE
//     orvane-cfg explain FILE --host HOST[:PORT] [options] URI
//
// Exit status 0 (loads / explained), 1 (the file does not load), 2 (usage).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cfg_check_command.h"
#include "cfg_explain_command.h"
#include "cfg_explain_options.h"
#include "ov_log.h"

namespace {

constexpr int USAGE = 2;

const char USAGE_TEXT[] =
    "usage: orvane-cfg check FILE\n"
    "       orvane-cfg explain FILE --host HOST[:PORT] [--method M] [--cookie NAME=VALUE]...\n"
    "                  [--header 'NAME: VALUE']... [--down SERVER]... [--partition-table TEXT]\n"
    "                  [--https] [--json] URI\n";

int usage(const std::string& problem) {
    if (!problem.empty()) std::fprintf(stderr, "orvane-cfg: %s\n", problem.c_str());
    std::fputs(USAGE_TEXT, stderr);
    return USAGE;
}

}  // namespace

int main(int argc, char** argv) {
    // The plug-in's modules write to the process log; this command reports
    // what matters itself, so the log goes nowhere.
    static Log quiet;
    quiet.level = LOG_PLUGIN;
    ovLog.store(&quiet);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage("");
    const std::string command = args[0];
    if (command == "-h" || command == "--help") {
        std::fputs(USAGE_TEXT, stdout);
        return 0;
    }
    if (command == "check") {
        if (args.size() != 2) return usage("check takes one file");
        return runCheckCommand(args[1].c_str(), stdout);
    }
    if (command == "explain") {
        ExplainOptions options;
        std::string problem;
        if (!parseExplainOptions(std::vector<std::string>(args.begin() + 1, args.end()), options, problem))
            return usage(problem);
        return runExplainCommand(options, stdout, stderr);
    }
    return usage("unknown command '" + command + "'");
}
