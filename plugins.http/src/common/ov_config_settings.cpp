// Global settings of the configuration object.
#include <cstdint>

#include "ov_config.h"
#include "ov_config_util.h"
#include "ov_log.h"

namespace {

// Stores the value exactly as given, with no range check, in the member that field points to. The
// result is 0 only for a null configuration, so the setters built on it report nothing about the
// value itself.
int setFlag(Config* config, int32_t Config::*field, int32_t value) {
    if (!config) return 0;
    config->*field = value;
    return 1;
}

// A null configuration reads as 0, which a caller cannot tell from a setting that is 0.
int32_t getFlag(const Config* config, int32_t Config::*field) { return config ? config->*field : 0; }

}  // namespace

int configSetHasCustomWLM(Config* config, int32_t flag) { return setFlag(config, &Config::hasCustomWLM, flag); }

int32_t configHasCustomWLM(const Config* config) { return getFlag(config, &Config::hasCustomWLM); }

int configSetMaximumHeaders(Config* config, int32_t n) {
    if (!config) return 0;
    if (n < CONFIG_MAX_HEADERS_LIMIT) {
        config->maximumHeaders = n;
        return 1;
    }
    // Too large a number is cut to the limit and logged, not refused: the caller still gets 1.
    // Smaller numbers, zero and negative ones included, are stored unchanged.
    config->maximumHeaders = CONFIG_MAX_HEADERS_LIMIT;
    OV_LOG_ERROR("ov_config: configSetMaximumHeaders: Maximum number of headers is %d", CONFIG_MAX_HEADERS_LIMIT);
    return 1;
}

int32_t configGetMaximumHeaders(const Config* config) { return getFlag(config, &Config::maximumHeaders); }

int configSetReqMetrics(Config* config, OVReqMetrics* reqMetrics) {
    if (!config) return 0;
    // Only the pointer is kept. Nothing is copied, and metrics set earlier are not released here.
    config->reqMetrics = reqMetrics;
    return 1;
}

OVReqMetrics* configGetReqMetrics(const Config* config) { return config ? config->reqMetrics : nullptr; }

int configSetResponseChunkSize(Config* config, int32_t kib) { return setFlag(config, &Config::responseChunkSize, kib); }

// The field holds KiB as the setter received it, while this getter answers in bytes: 64 is
// returned as 65536. The product has to fit an int32_t, which it does up to 2097151 KiB.
int32_t configGetResponseChunkSize(const Config* config) { return getFlag(config, &Config::responseChunkSize) * 1024; }

int32_t configGetAcceptAllContent(const Config* config) { return getFlag(config, &Config::acceptAllContent); }

int32_t configShouldDisableIISNagle(const Config* config) { return getFlag(config, &Config::iisDisableNagle); }

int32_t configShouldDisableASNagle(const Config* config) { return getFlag(config, &Config::asDisableNagle); }

int32_t configShouldDisableIISFlushFlag(const Config* config) { return getFlag(config, &Config::iisDisableFlushFlag); }

int configSetUsePhysicalPortForMatching(Config* config, int32_t flag) {
    return setFlag(config, &Config::usePhysicalPortForMatching, flag);
}

int32_t configUsePhysicalPortForMatching(const Config* config) {
    return getFlag(config, &Config::usePhysicalPortForMatching);
}

int configSetAppserverPortPref(Config* config, int32_t preference) {
    return setFlag(config, &Config::appServerPortPref, preference);
}

int32_t configGetAppserverPortPref(const Config* config) { return getFlag(config, &Config::appServerPortPref); }

int configSetIISPriority(Config* config, int32_t priority) { return setFlag(config, &Config::iisPriority, priority); }

int32_t configGetIISPriority(const Config* config) { return getFlag(config, &Config::iisPriority); }

int configSetTrustedProxyEnable(Config* config, int32_t flag) {
    return setFlag(config, &Config::trustedProxyEnable, flag);
}

int32_t configGetTrustedProxyEnable(const Config* config) { return getFlag(config, &Config::trustedProxyEnable); }

// handleServerGroupStart copies this value into each group it starts, so a change made after that
// does not reach the group through this setter.
int configSetFailoverToNext(Config* config, int32_t flag) {
    OV_LOG_TRACE("ov_config: configSetFailoverToNext: Setting failover to %d", flag);
    return setFlag(config, &Config::failoverToNext, flag);
}

int32_t configGetFailoverToNext(const Config* config) { return getFlag(config, &Config::failoverToNext); }

int configSetSSLConsolidation(Config* config, int32_t flag) { return setFlag(config, &Config::sslConsolidate, flag); }

int32_t configGetSSLConsolidation(const Config* config) { return getFlag(config, &Config::sslConsolidate); }

int configSetStrictSecurity(Config* config, int32_t flag) { return setFlag(config, &Config::strictSecurity, flag); }

// Returns the stored number as it is, unlike the getters for autoSecurity and certValidate, which
// reduce it to 0 or 1.
int32_t configGetStrictSecurity(const Config* config) { return getFlag(config, &Config::strictSecurity); }

int configSetAutoSecurity(Config* config, int32_t flag) { return setFlag(config, &Config::autoSecurity, flag); }

// Only a stored 1 counts as on: 2 or -1 was accepted by the setter but reads as 0 here.
int32_t configGetAutoSecurity(const Config* config) { return getFlag(config, &Config::autoSecurity) == 1 ? 1 : 0; }

int configSetCertValidate(Config* config, int32_t flag) { return setFlag(config, &Config::certValidate, flag); }

// Same rule as configGetAutoSecurity: any stored value other than 1 reads as off.
int32_t configGetCertValidate(const Config* config) { return getFlag(config, &Config::certValidate) == 1 ? 1 : 0; }

int configSetPKCSDriver(Config* config, const char* driver) {
    // The null test must stand first, since the field is reached through config. 0 means either no
    // configuration or a copy that ran out of memory, in which case the earlier text remains. A
    // null driver unsets the field and counts as success.
    return config && configStoreText(config->pkcsDriver, driver) ? 1 : 0;
}

int configSetPKCSPassword(Config* config, const char* password) {
    return config && configStoreText(config->pkcsPassword, password) ? 1 : 0;
}

const char* configGetPKCSDriver(const Config* config) {
    // The pointer leads into the configuration's own string, so it is good only until the driver
    // is set again or the configuration is destroyed.
    return config ? configTextOrNull(config->pkcsDriver) : nullptr;
}

const char* configGetPKCSPassword(const Config* config) {
    // Null means unset, while a password set to an empty text comes back as an empty string. The
    // lifetime is that of configGetPKCSDriver's result.
    return config ? configTextOrNull(config->pkcsPassword) : nullptr;
}

int configSetZR900ConvertQueryStringToJobCCSID(Config* config, int32_t flag) {
    OV_LOG_TRACE(
        "ov_config: configSetZR900ConvertQueryStringToJobCCSID: Setting "
        "ZR900ConvertQueryStringToJobCCSID to %d",
        flag);
    return setFlag(config, &Config::zr900ConvertQueryString, flag);
}

int32_t configGetZR900ConvertQueryStringToJobCCSID(const Config* config) {
    return getFlag(config, &Config::zr900ConvertQueryString);
}

// Reaches the server groups the same way as failoverToNext, by a copy at each group's start.
int configSetBusyDown(Config* config, int32_t flag) { return setFlag(config, &Config::busyDown, flag); }

int32_t configGetBusyDown(const Config* config) { return getFlag(config, &Config::busyDown); }
