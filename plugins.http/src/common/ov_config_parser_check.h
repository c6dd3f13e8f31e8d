// A configuration check: the file loaded exactly as the plug-in loads it,
// every error and warning of the load collected with the place in the file
// it is about, and neither the process log nor the Log element's file
// touched.  For operators' tools and for a web server's configuration
// test.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "lib_sxp.h"

struct Config;
struct OrvaneInitArgs;

class ConfigCheck {
public:
    explicit ConfigCheck(std::string fileName);
    ~ConfigCheck();
    ConfigCheck(const ConfigCheck&) = delete;
    ConfigCheck& operator=(const ConfigCheck&) = delete;

    // Loads the file once; true when it loaded (warnings allowed).
    bool run();
    const std::string& fileName() const { return fileName_; }
    const std::vector<Diagnostic>& diagnostics() const { return diagnostics_; }
    // The configuration the load built (null when it failed); stays the
    // check's, destroyed with it.
    Config* config() const { return config_; }

private:
    std::string fileName_;
    std::vector<Diagnostic> diagnostics_;
    Config* config_ = nullptr;
};

// "FILE:LINE:COLUMN: error: TEXT" ("FILE: warning: TEXT" for a message
// about the file as a whole).
std::string formatDiagnostic(const std::string& fileName, const Diagnostic& diagnostic);

// A web server's configuration test in one call: checks fileName and
// writes every message, formatted, one a line to out.  1 when the file
// loads, 0 when it does not.
int orvaneConfigTestReport(const char* fileName, FILE* out);

// orvaneInit for a host adapter.  In a configuration test of the web
// server (args->configCheckOnly) the file is checked first and the check's
// messages, with their positions, go to standard error; the load that
// follows then judges the file as always, its own log lines left out since
// they would only repeat the check's.  Otherwise exactly orvaneInit.
int orvaneInitWithConfigTest(const OrvaneInitArgs* args);
