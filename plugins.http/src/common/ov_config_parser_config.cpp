// The Config element (global settings) and the Log element.
#include <cerrno>
#include <cstdio>

#include "ov_config.h"
#include "ov_config_parser.h"
#include "ov_config_parser_internal.h"
#include "ov_config_parser_number.h"
#include "ov_log.h"

namespace {

using FlagSetter = int (*)(Config*, int32_t);

struct BooleanSetting {
    const char* attribute;
    FlagSetter set;
};

// Boolean attributes of Config that go straight into the object.
const BooleanSetting BOOLEAN_SETTINGS[] = {
    {"VHostMatchingCompat", configSetUsePhysicalPortForMatching},
    {"ASDisableNagle", [](Config* c, int32_t v) { c->asDisableNagle = v; return 1; }},
    {"IISDisableFlushFlag", [](Config* c, int32_t v) { c->iisDisableFlushFlag = v; return 1; }},
    {"IISDisableNagle", [](Config* c, int32_t v) { c->iisDisableNagle = v; return 1; }},
    {"AcceptAllContent", [](Config* c, int32_t v) { c->acceptAllContent = v; return 1; }},
    {"ChunkedResponse", [](Config* c, int32_t v) { c->chunkedResponse = v; return 1; }},
    {"FailoverToNext", configSetFailoverToNext},
    {"TrustedProxyEnable", configSetTrustedProxyEnable},
    {"MarkBusyDown", configSetBusyDown},
    {"SSLConsolidate", configSetSSLConsolidation},
    {"StrictSecurity", configSetStrictSecurity},
    {"AutoSecurity", configSetAutoSecurity},
    {"certificate_validation_strict_rfc5280", configSetCertValidate},
    {"ZR900ConvertQueryStringToJobCCSID", configSetZR900ConvertQueryStringToJobCCSID},
};

bool applyBooleanSetting(Config* config, const char* name, const char* value) {
    for (const BooleanSetting& setting : BOOLEAN_SETTINGS) {
        if (attributeIs(name, setting.attribute)) {
            setting.set(config, stringToBoolean(value) ? 1 : 0);
            return true;
        }
    }
    return false;
}

// The numbers of Config never fail the load: each has a default.
int32_t configNumber(const NumericAttribute& attribute, const char* value) {
    return static_cast<int32_t>(
        numericAttributeValue(attribute, value).value_or(attribute.fallback));
}

// Gives false when a text could not be stored.
bool applyConfigAttribute(ConfigParser* loader, const char* name, const char* value) {
    Config* config = loader->config;
    if (applyBooleanSetting(config, name, value)) return true;
    if (attributeIs(name, "RefreshInterval")) {
        configSetRefreshInterval(config, configNumber(numeric::REFRESH_INTERVAL, value));
    } else if (attributeIs(name, "IgnoreDNSFailures")) {
        loader->ignoreDNSFailures = stringToBoolean(value) ? 1 : 0;
    } else if (attributeIs(name, "ResponseChunkSize")) {
        configSetResponseChunkSize(config, configNumber(numeric::RESPONSE_CHUNK_SIZE, value));
    } else if (attributeIs(name, "KillWebServerStartUpOnParseErr")) {
        configSetShouldKillWebServerStartUp(stringToBoolean(value) ? 1 : 0);
    } else if (attributeIs(name, "AppServerPortPreference")) {
        configSetAppserverPortPref(config, stringToPortSwitch(value));
    } else if (attributeIs(name, "IISPluginPriority")) {
        configSetIISPriority(config, stringToIISPriority(value));
    } else if (attributeIs(name, "FIPSEnable")) {
        fipsEnable = stringToBoolean(value) ? 1 : 0;
    } else if (attributeIs(name, "HTTPMaxHeaders")) {
        configSetMaximumHeaders(config, configNumber(numeric::HTTP_MAX_HEADERS, value));
    } else if (attributeIs(name, "SSLPKCSdriver")) {
        return configSetPKCSDriver(config, value) == 1;
    } else if (attributeIs(name, "SSLPKCSpassword")) {
        return configSetPKCSPassword(config, value) == 1;
    } else if (logEnabled(ovLog, LOG_WARNING)) {
        logWarn(ovLog, "ov_config_parser: handleConfigStart: Unknown property %s.  It will be ignored.",
                name);
    }
    return true;
}

struct LogLevelName {
    const char* name;
    uint32_t level;
};

const LogLevelName LOG_LEVELS[] = {
    {"Trace", LOG_TRACE}, {"Debug", LOG_DEBUG}, {"Detail", LOG_DETAIL},
    {"Stats", LOG_STATS}, {"Warn", LOG_WARNING}, {"Error", LOG_ERROR},
};

}  // namespace

int handleConfigStart(ConfigParser* loader, List* attributes) {
    // A second Config element would replace the configuration being built
    // and lose everything attached to it.
    if (loader->config) {
        OV_LOG_ERROR("ov_config_parser: handleConfigStart: The Config element may occur only once");
        return configParserFail(loader, CONFIG_PARSER_STATUS_INVALID);
    }
    loader->config = configCreate();
    if (!loader->config) return configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
    bool stored = forEachAttribute(attributes, [loader](const char* name, const char* value) {
        return applyConfigAttribute(loader, name, value);
    });
    return stored ? 1 : configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
}

int handleLogStart(ConfigParser* loader, List* attributes) {
    if (configParserRejectNested(loader, loader->newLog.pending, "handleLogStart", "Log")) return 0;
    Log* log = logCreate();
    if (!log) return configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
    loader->newLog.start(log);
    bool stored = forEachAttribute(attributes, [log](const char* name, const char* value) {
        if (attributeIs(name, "Name")) return logSetFilename(log, value) == 1;
        if (attributeIs(name, "LogLevel")) {
            for (const LogLevelName& level : LOG_LEVELS)
                if (attributeIs(value, level.name)) logSetLevel(log, level.level);
        }
        return true;
    });
    return stored ? 1 : configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
}

// The log in use before is not closed: requests on other threads may be
// writing to it while a configuration is reloaded.
int handleLogEnd(ConfigParser* loader) {
    Log* log = loader->newLog.current;
    if (!loader->newLog.pending) return 1;
    loader->newLog.attached();
    loader->newLog.current = nullptr;
    if (loader->keepLog || logsAreEquivalent(log, ovLog)) {
        logClose(log);
        return 1;
    }
    if (logOpen(log)) {
        ovLog = log;
        loader->log = log;
        return 1;
    }
    int error = errno;
    const char* fileName = logGetFilename(log) ? logGetFilename(log) : "";
    OV_LOG_ERROR("ov_config_parser: handleLogEnd: Failed to open log file: '%s', OS Err: %d",
                 fileName, error);
    std::fprintf(stdout, "ov_config_parser: handleLogEnd: Failed to open log file: '%s', OS Err: %d",
                 fileName, error);
    std::fprintf(stderr, "ov_config_parser: handleLogEnd: Failed to open log file: '%s', OS Err: %d",
                 fileName, error);
    logClose(log);
    return 1;
}
