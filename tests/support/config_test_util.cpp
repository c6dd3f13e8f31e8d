/*
 * Runs one configuration file through the parser in the constructor, keeping status, log and
 * configuration after the parser is gone, and undoes the load in the destructor.
 */
#include "config_test_util.h"

#include "ov_config.h"
#include "ov_config_parser.h"
#include "ov_log.h"

LoadedConfig::LoadedConfig(const std::string& path) : previousLog_(ovLog) {
    ConfigParser* loader = configParserCreate(path.c_str());
    if (!loader) return;
    ok_ = configParserParse(loader) == 1;
    status_ = configParserGetStatus(loader);
    log_ = configParserGetLog(loader);
    // Fetched only after a successful parse, so config_ stays null otherwise; the flag passed to
    // the destroy call below also depends on the outcome.
    if (ok_) config_ = configParserGetConfig(loader);
    configParserDestroy(loader, ok_ ? 0 : 1);
}

LoadedConfig::~LoadedConfig() {
    configDestroy(config_);
    if (log_) {
        // Put back before the log is closed, so ovLog does not point to a closed log. If something
        // else has replaced ovLog since, it is left alone.
        if (ovLog == log_) ovLog = previousLog_;
        logClose(log_);
    }
}
