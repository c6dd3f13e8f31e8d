// Conversions of attribute texts to the configuration's booleans and
// enumerations.  Unknown texts fall back to the first value with a warning.
#include <cstdint>
#include <strings.h>

#include "ov_config.h"
#include "ov_log.h"

bool stringToBoolean(const char* text) { return text && strcasecmp(text, "True") == 0; }

int32_t stringToPortSwitch(const char* text) {
    if (!text) return 0;
    if (strcasecmp(text, "hostheader") == 0) return 0;
    if (strcasecmp(text, "webserverport") == 0) return 1;
    OV_LOG_WARN("ov_config_parser: '%s' is not a recognized %s, defaulting to 'HostHeader'",
                text, "AppServerPortPreference");
    return 0;
}

int32_t stringToIISPriority(const char* text) {
    if (!text) return 0;
    if (strcasecmp(text, "high") == 0) return 0;
    if (strcasecmp(text, "medium") == 0) return 1;
    if (strcasecmp(text, "low") == 0) return 2;
    OV_LOG_WARN("ov_config_parser: '%s' is not a recognized IISPluginPriority level, defaulting to "
                "'HIGH'",
                text);
    return 0;
}
