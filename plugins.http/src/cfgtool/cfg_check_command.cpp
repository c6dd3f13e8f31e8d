/*
 * Loads a configuration file through ConfigCheck, prints each diagnostic it gathered, and adds an
 * OK line only when it loaded.
 */
#include "cfg_check_command.h"

#include "ov_config_parser_check.h"

int runCheckCommand(const char* fileName, FILE* out) {
    ConfigCheck check(fileName);
    const bool loaded = check.run();
    for (const Diagnostic& diagnostic : check.diagnostics())
        std::fprintf(out, "%s\n", formatDiagnostic(check.fileName(), diagnostic).c_str());
    if (loaded) std::fprintf(out, "%s: OK\n", fileName);
    return loaded ? 0 : 1;
}
