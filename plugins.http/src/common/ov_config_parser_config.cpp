// The Config element (global settings) and the Log element.
#include <cerrno>
#include <cstdio>

#include "ov_config.h"
#include "ov_config_parser.h"
#include "ov_config_parser_attribute.h"
#include "ov_config_parser_internal.h"
#include "ov_config_parser_number.h"
#include "ov_log.h"

namespace {

// Process-wide settings that the Config element also carries.
int setKillWebServerStartUp(Config*, int32_t flag) { return configSetShouldKillWebServerStartUp(flag); }

// Writes a process-wide variable, not the configuration. The unnamed Config parameter is there
// because attribute::flag takes the target type from the setter's signature.
int setFipsEnable(Config*, int32_t flag) {
    fipsEnable = flag;
    return 1;
}

// A list that does not parse fails the load: a status page open to more
// clients than meant is worse than none.
AttributeResult statusAllowFrom(Config* config, const char* value) {
    // A refusal is reported as invalid, so the load ends with CONFIG_PARSER_STATUS_INVALID.
    // attribute::text would have turned it into notStored and so into the out-of-memory status.
    return configSetStatusAllowFrom(config, value) ? AttributeResult::applied : AttributeResult::invalid;
}

using attribute::converted;
using attribute::flag;
using attribute::number;
using attribute::text;

// The numbers of Config never fail the load: each has a default.
const AttributeRule<Config> CONFIG_ATTRIBUTES[] = {
    {"RefreshInterval", number<configSetRefreshInterval, numeric::REFRESH_INTERVAL>},
    {"IgnoreDNSFailures", attribute::readByHandler<Config>},  // the loader's own flag
    {"VHostMatchingCompat", flag<configSetUsePhysicalPortForMatching>},
    {"ResponseChunkSize", number<configSetResponseChunkSize, numeric::RESPONSE_CHUNK_SIZE>},
    {"ASDisableNagle", flag<&Config::asDisableNagle>},
    {"IISDisableFlushFlag", flag<&Config::iisDisableFlushFlag>},
    {"KillWebServerStartUpOnParseErr", flag<setKillWebServerStartUp>},
    {"IISDisableNagle", flag<&Config::iisDisableNagle>},
    {"AcceptAllContent", flag<&Config::acceptAllContent>},
    {"ChunkedResponse", flag<&Config::chunkedResponse>},
    {"AppServerPortPreference", converted<configSetAppserverPortPref, stringToPortSwitch>},
    {"IISPluginPriority", converted<configSetIISPriority, stringToIISPriority>},
    {"FIPSEnable", flag<setFipsEnable>},
    {"HTTPMaxHeaders", number<configSetMaximumHeaders, numeric::HTTP_MAX_HEADERS>},
    {"FailoverToNext", flag<configSetFailoverToNext>},
    {"TrustedProxyEnable", flag<configSetTrustedProxyEnable>},
    {"MarkBusyDown", flag<configSetBusyDown>},
    {"SSLConsolidate", flag<configSetSSLConsolidation>},
    {"StrictSecurity", flag<configSetStrictSecurity>},
    {"AutoSecurity", flag<configSetAutoSecurity>},
    {"certificate_validation_strict_rfc5280", flag<configSetCertValidate>},
    {"SSLPKCSdriver", text<configSetPKCSDriver>},
    {"SSLPKCSpassword", text<configSetPKCSPassword>},
    {"ZR900ConvertQueryStringToJobCCSID", flag<configSetZR900ConvertQueryStringToJobCCSID>},
    {"SharedState", attribute::unlessFalse<&Config::sharedState>},
    {"SharedStateSlots", number<&Config::sharedStateSlots, numeric::SHARED_STATE_SLOTS>},
    {"StatusPath", text<configSetStatusPath>},
    {"StatusAllowFrom", statusAllowFrom},
};

// A misspelled attribute of Config costs a warning and the load goes on. notStored keeps its
// default, so a text that cannot be stored still stops the load with the out-of-memory status.
const AttributeErrors CONFIG_ERRORS{.handler = "handleConfigStart", .unknown = UnknownAttribute::warned};

// Used through attribute::oneOf: a LogLevel that is not listed here leaves the level logCreate
// gave the log, without a message.
const NamedValue<uint32_t> LOG_LEVELS[] = {
    {"Trace", LOG_TRACE}, {"Debug", LOG_DEBUG},  {"Detail", LOG_DETAIL},
    {"Stats", LOG_STATS}, {"Warn", LOG_WARNING}, {"Error", LOG_ERROR},
};

const AttributeRule<Log> LOG_ATTRIBUTES[] = {
    {"Name", text<logSetFilename>},
    {"LogLevel", attribute::oneOf<logSetLevel, LOG_LEVELS>},
};

using OwnedLog = Owned<Log, logClose>;

}  // namespace

// Creates the configuration the rest of the load fills in, then applies the tag's attributes to
// it. Returns 1, or 0 with the loader's status set.
int handleConfigStart(ConfigParser* loader, List* attributes) {
    // A second Config element would replace the configuration being built
    // and lose everything attached to it.
    if (loader->config) {
        CONFIG_LOG_ERROR("ov_config_parser: handleConfigStart: The Config element may occur only once");
        return configParserFail(loader, CONFIG_PARSER_STATUS_INVALID);
    }
    // The loader holds the configuration before any attribute is applied, so when one fails, the
    // partial object is still reachable for configParserDestroy.
    loader->config = configCreate();
    if (!loader->config) return configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
    // This flag belongs to the loader, not to Config, so it is read here. Its row in
    // CONFIG_ATTRIBUTES does nothing except keep the apply loop from warning about an unknown
    // property.
    loader->ignoreDNSFailures = stringToBoolean(findAttribute(attributes, "IgnoreDNSFailures")) ? 1 : 0;
    return applyAttributes(loader, attributes, loader->config, CONFIG_ATTRIBUTES, CONFIG_ERRORS);
}

int handleLogStart(ConfigParser* loader, List* attributes) {
    if (configParserRejectNested(loader, loader->newLog.pending, "handleLogStart", "Log")) return 0;
    Log* log = logCreate();
    if (!log) return configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
    // From here the loader holds the log, also when an attribute below fails; handleLogEnd takes
    // it back out of newLog.
    loader->newLog.start(log);
    // No AttributeErrors are passed, so the defaults apply: an unknown attribute of Log is ignored
    // silently, unlike one of Config.
    return applyAttributes(loader, attributes, log, LOG_ATTRIBUTES);
}

// The log in use before is not closed: requests on other threads may be
// writing to it while a configuration is reloaded.
int handleLogEnd(ConfigParser* loader) {
    if (!loader->newLog.pending) return 1;
    // Takes ownership, so each return below closes the new log unless it was released first.
    // Clearing newLog.current then leaves the loader no second pointer to a log that may be closed
    // here.
    OwnedLog log(loader->newLog.current);
    loader->newLog.attached();
    loader->newLog.current = nullptr;
    // With keepLog set, or when the new log is equivalent to the one in use, the new one is closed
    // without being opened; ovLog and loader->log stay as they were.
    if (loader->keepLog || logsAreEquivalent(log.get(), ovLog)) return 1;
    if (logOpen(log.get())) {
        // release() has to come before the return, or OwnedLog would close the log that ovLog now
        // points to. loader->log is what configParserGetLog hands out.
        loader->log = log.release();
        ovLog = loader->log;
        return 1;
    }
    // Read errno before anything else is called, since later calls may overwrite it.
    int error = errno;
    // A Log element without a Name may have no file name, and a null must not reach %s.
    const char* fileName = logGetFilename(log.get()) ? logGetFilename(log.get()) : "";
    CONFIG_LOG_ERROR("ov_config_parser: handleLogEnd: Failed to open log file: '%s', OS Err: %d", fileName, error);
    std::fprintf(stdout, "ov_config_parser: handleLogEnd: Failed to open log file: '%s', OS Err: %d", fileName, error);
    std::fprintf(stderr, "ov_config_parser: handleLogEnd: Failed to open log file: '%s', OS Err: %d", fileName, error);
    // A log file that cannot be opened does not fail the load: the previous process log stays in
    // use, and the new one is closed on return.
    return 1;
}
