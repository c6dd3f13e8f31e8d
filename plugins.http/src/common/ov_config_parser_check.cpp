#include "ov_config_parser_check.h"

#include <cstdarg>
#include <new>
#include <utility>

#include "ov_common.h"
#include "ov_config.h"
#include "ov_config_parser.h"
#include "ov_log.h"

namespace {

class CollectingSink final : public DiagnosticSink {
public:
    explicit CollectingSink(std::vector<Diagnostic>& into) : into_(into) {}
    void report(const Diagnostic& diagnostic) override {
        try {
            into_.push_back(diagnostic);
        } catch (const std::bad_alloc&) {}
    }

private:
    std::vector<Diagnostic>& into_;
};

// What the modules the loader calls write into the process log while the
// check runs is the load's too: it is taken, with the place the loader is
// at, instead of being written.  The log function has no argument of its
// own, hence one check at a time per process (a check runs before any
// request thread).
struct Capture {
    ConfigParser* loader = nullptr;
    DiagnosticSink* sink = nullptr;
};
Capture capture;

void captureLine(int level, const char* format, va_list args) {
    if (level != LOG_ERROR && level != LOG_WARNING) return;
    char text[8192];
    std::vsnprintf(text, sizeof text, format, args);
    if (!capture.sink) return;
    Diagnostic diagnostic;
    diagnostic.severity = level == LOG_WARNING ? DiagnosticSeverity::warning : DiagnosticSeverity::error;
    diagnostic.position = configParserGetPosition(capture.loader);
    try {
        diagnostic.text = text;
    } catch (const std::bad_alloc&) {
        return;
    }
    capture.sink->report(diagnostic);
}

// Swaps the process log for the capture for its lifetime.
class CapturedLog {
public:
    CapturedLog(ConfigParser* loader, DiagnosticSink* sink) : previous_(ovLog.load()), saved_(capture) {
        log_.level = LOG_WARNING;
        log_.logFunc = captureLine;
        capture = {loader, sink};
        ovLog.store(&log_, std::memory_order_release);
    }
    ~CapturedLog() {
        ovLog.store(previous_, std::memory_order_release);
        capture = saved_;
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

private:
    Log log_;
    Log* previous_;
    Capture saved_;
};

}  // namespace

ConfigCheck::ConfigCheck(std::string fileName) : fileName_(std::move(fileName)) {}

ConfigCheck::~ConfigCheck() { configDestroy(config_); }

bool ConfigCheck::run() {
    CollectingSink sink(diagnostics_);
    ConfigParser* loader = configParserCreate(fileName_.c_str());
    if (!loader) {
        sink.report({DiagnosticSeverity::error, {}, "out of memory"});
        return false;
    }
    configParserSetKeepLog(loader, 1);
    configParserSetDiagnosticSink(loader, &sink);
    bool loaded = false;
    {
        const CapturedLog captured(loader, &sink);
        loaded = configParserParse(loader) != 0;
    }
    if (loaded) config_ = configParserGetConfig(loader);
    configParserDestroy(loader, loaded ? 0 : 1);
    return loaded;
}

std::string formatDiagnostic(const std::string& fileName, const Diagnostic& diagnostic) {
    std::string line = fileName;
    if (diagnostic.position.line > 0) {
        line += ':' + std::to_string(diagnostic.position.line);
        line += ':' + std::to_string(diagnostic.position.column);
    }
    line += diagnostic.severity == DiagnosticSeverity::warning ? ": warning: " : ": error: ";
    line += diagnostic.text;
    return line;
}

int orvaneConfigTestReport(const char* fileName, FILE* out) {
    if (!fileName) return 0;
    try {
        ConfigCheck check(fileName);
        const bool loaded = check.run();
        for (const Diagnostic& diagnostic : check.diagnostics())
            std::fprintf(out, "%s\n", formatDiagnostic(check.fileName(), diagnostic).c_str());
        std::fflush(out);
        return loaded ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

int orvaneInitWithConfigTest(const OrvaneInitArgs* args) {
    if (!args || !args->configCheckOnly || !args->configFilename) return orvaneInit(args);
    orvaneConfigTestReport(args->configFilename, stderr);
    Log quiet;
    quiet.level = LOG_PLUGIN;
    Log* previous = ovLog.exchange(&quiet);
    const int rc = orvaneInit(args);
    // A configuration test never makes the Log element's log the process
    // log; whatever the load left there is put back as it was.
    ovLog.store(previous);
    return rc;
}
