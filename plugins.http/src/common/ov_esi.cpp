// ESI settings from the configuration's properties, the engine's
// initialisation at every load, and the choice of the request handler.
#include "ov_esi.h"

#include <strings.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "esiCallbacks.h"
#include "esiEngine.h"
#include "esiMonitor.h"
#include "esiResponse.h"
#include "ov_config.h"
#include "ov_esi_internal.h"
#include "ov_log.h"
#include "ov_property.h"

namespace {

// The initial values apply to properties the configuration does not name, so ESI is on unless it
// is switched off. maxCacheKib is in KiB and becomes bytes only in cacheBytes.
struct EsiSettings {
    bool enable = true;
    bool invalidationMonitor = false;
    std::string deviceName = "OV-ESI";
    int maxIncludeDepth = 10;
    int maxCacheKib = 1024;
    bool passCookies = false;
    bool cacheidFull = false;
    bool oldByPass = false;
};

// An empty result keeps a missing or unknown value apart from a real "false", so the caller can
// warn. Only the two words count, in any case: "1", "yes" and "on" are unknown.
std::optional<bool> parseBoolean(const char* value) {
    if (value && strcasecmp(value, "true") == 0) return true;
    if (value && strcasecmp(value, "false") == 0) return false;
    return std::nullopt;
}

void applyBoolean(const char* value, bool& setting, const char* warning) {
    const std::optional<bool> parsed = parseBoolean(value);
    // A bad value means false, not the default: esiEnable="yes" switches ESI off although it
    // starts as true.
    setting = parsed.value_or(false);
    if (!parsed) OV_LOG_WARN("%s", warning);
}

// name must not be null. Names are compared without regard to case, and unknown ones are passed
// over silently, because the list also holds properties for other modules, such as WLMLibrary.
void applyProperty(EsiSettings& settings, const char* name, const char* value) {
    if (strcasecmp(name, "esiEnable") == 0) {
        applyBoolean(value, settings.enable,
                     "ov_esi: esiInitialize: value for 'esiEnable' must be 'true' or 'false' ... ESI disabled");
    } else if (strcasecmp(name, "esiInvalidationMonitor") == 0) {
        applyBoolean(value, settings.invalidationMonitor,
                     "ov_esi: esiInitialize: value for 'esiInvalidationMonitor' must be 'true' or 'false' ... "
                     "disabling invalidation monitor");
    } else if (strcasecmp(name, "esiDeviceName") == 0) {
        // A std::string cannot be assigned from a null pointer, so a missing value becomes an
        // empty name.
        settings.deviceName = value ? value : "";
    } else if (strcasecmp(name, "esiMaxIncludeDepth") == 0) {
        // atoi stops at the first character that is not a digit: "5x" gives 5 and "x" gives 0,
        // without a message.
        settings.maxIncludeDepth = value ? std::atoi(value) : 0;
    } else if (strcasecmp(name, "esiMaxCacheSize") == 0) {
        // Text that is no number gives 0, which cacheBytes passes on just as it does a negative
        // size.
        settings.maxCacheKib = value ? std::atoi(value) : 0;
    } else if (strcasecmp(name, "esiEnableToPassCookies") == 0) {
        applyBoolean(value, settings.passCookies,
                     "ov_esi: esiInitialize: value for 'esiEnableToPassCookies' must be 'true' or 'false' ... "
                     "esiEnableToPassCookies defaulting to false");
    } else if (strcasecmp(name, "esiCacheidFull") == 0) {
        applyBoolean(value, settings.cacheidFull,
                     "ov_esi: esiInitialize: value for 'esiCacheidFull' must be 'true' or 'false' ... esiCacheidFull "
                     "defaulting to False");
        if (settings.cacheidFull) OV_LOG_TRACE("ov_esi: esiInitialize: setting esiCacheidFull to %d", 1);
    } else if (strcasecmp(name, "ESIOldByPass") == 0) {
        applyBoolean(value, settings.oldByPass,
                     "ov_esi: esiInitialize: value for 'esiOldByPass' must be 'true' or 'false' ... esiOldByPass "
                     "defaulting to false");
        if (settings.oldByPass) OV_LOG_TRACE("ov_esi: esiInitialize: setting esiOldByPass to %d", 1);
    }
}

// Properties are kept newest first, so the occurrence that stood first in
// the file is applied last and wins.
EsiSettings readSettings(Config* config) {
    EsiSettings settings;
    ListElement* iter = nullptr;
    for (Property* property = configGetFirstProperty(config, &iter); property;
         property = configGetNextProperty(config, &iter)) {
        const char* name = propertyGetName(property);
        // A property without a name is skipped, since applyProperty compares the name without
        // testing it.
        if (name) applyProperty(settings, name, propertyGetValue(property));
    }
    return settings;
}

// Turns the plugin's log level into the engine's: levels from LOG_ERROR to LOG_TRACE pass
// unchanged, LOG_NEVER gives 0, and LOG_PLUGIN gives 1, as does an unknown level after a warning.
int engineThreshold(int logLevel) {
    if (logLevel == static_cast<int>(LOG_PLUGIN)) return 1;
    if (logLevel >= static_cast<int>(LOG_ERROR) && logLevel <= static_cast<int>(LOG_TRACE)) return logLevel;
    if (logLevel == static_cast<int>(LOG_NEVER)) return 0;
    OV_LOG_WARN("ov_esi: esiInitialize: invalid log value ... assuming ERROR");
    return 1;
}

// Sizes of 2 GiB and more do not fit the engine's byte count: they mean as
// much as it can hold.  A negative size means no limit.
int32_t cacheBytes(int kib) {
    // Widened before multiplying, so the product cannot overflow. 2097151 KiB gives 2147482624 and
    // passes; 2097152 KiB gives 2147483648, one more than INT32_MAX, and is cut to it.
    const int64_t bytes = static_cast<int64_t>(kib) * 1024;
    return bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bytes < 0 ? 0 : bytes);
}

int handleRequest(OVRequest* request) { return esiHandleRequest(request); }
// The cast is not checked at run time: it relies on the engine handing back only requests that
// began as an OVRequest, as those passed in by handleRequest did.
int replyToBrowser(EsiCoreRequest* request) { return orvaneReplyToBrowser(static_cast<OVRequest*>(request)); }

}  // namespace

// Returns the handler for requests, or null when ESI is switched off or the engine could not be
// started; callers must test for null.
RequestHandlerFunc esiInitialize(Config* config, int logLevel) {
    OV_LOG_TRACE("ov_esi: esiInitialize");
    const EsiSettings settings = readSettings(config);
    if (!settings.enable) {
        OV_LOG_DEBUG("ov_esi: esiInitialize: ESI processor disabled");
        // An earlier load may have had ESI enabled, so the engine is cleaned up before it is left
        // unused.
        esiClean();
        return nullptr;
    }
    const int threshold = engineThreshold(logLevel);
    // Both callbacks are installed before esiInit, so they are in place as soon as the engine
    // starts to work.
    esiResponseSetReplyToBrowser(replyToBrowser);
    esiMonitorSetWaker(ovEsiWakeMonitor);
    const int rc = esiInit(settings.deviceName.c_str(), settings.maxIncludeDepth, cacheBytes(settings.maxCacheKib),
                           settings.invalidationMonitor, threshold, settings.passCookies, &esiCallBacks,
                           settings.cacheidFull, settings.oldByPass);
    if (rc != 0) {
        OV_LOG_WARN("ov_esi: esiInitialize: failed to initialize ESI processor ... ESI disabled");
        return nullptr;
    }
    OV_LOG_DEBUG("ov_esi: esiInitialize: ESI processor enabled");
    return handleRequest;
}

void esiTerminate() {
    // The monitors are told to end before the engine is cleaned up; the reverse order would clean
    // it while they are still running.
    if (!esiMonitorShutdown()) OV_LOG_WARN("ov_esi: esiTerminate: an invalidation monitor did not end in time");
    esiClean();
}
