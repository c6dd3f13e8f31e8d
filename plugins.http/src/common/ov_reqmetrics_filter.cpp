// Filter sets: which requests are measured, by URI and by client address.
#include <strings.h>

#include <cstring>
#include <new>

#include "ov_log.h"
#include "ov_reqmetrics.h"
#include "ov_request_info.h"

namespace {

// reqMetricsAddFilterConfig compares these names in any case, reqMetricsGetFilters exactly.
constexpr const char* URI_TYPE = "URI";
constexpr const char* SOURCE_IP_TYPE = "SOURCE_IP";

// A set counts only when it exists and is enabled.
bool counts(const OVReqMetricsFilterConfig* set) { return set && set->enable; }

// The set must not be null, which counts has ruled out. One enabled matching value is enough, so
// an enabled set without enabled values lets nothing through, and neither does a null subject.
bool passes(const OVReqMetricsFilterConfig* set, const char* subject) {
    for (const OVReqMetricsFilterValue* value = set->values; value; value = value->next)
        if (value->enable && isStrMatched(value->value.c_str(), subject)) return true;
    return false;
}

// Installs set in slot, destroying the set it replaces.
void replace(OVReqMetricsFilterConfig*& slot, OVReqMetricsFilterConfig* set) {
    // Without this test, installing the set already in the slot would free it and leave the slot
    // pointing at released memory.
    if (slot != set) reqMetricsFilterConfigDestroy(slot);
    slot = set;
}

}  // namespace

// The caller owns the set until reqMetricsAddFilterConfig takes it.
OVReqMetricsFilterConfig* reqMetricsFilterConfigCreate() { return new (std::nothrow) OVReqMetricsFilterConfig; }

int reqMetricsFilterConfigDestroy(OVReqMetricsFilterConfig* set) {
    if (!set) return 1;
    reqMetricsFilterValueDestroy(set->values);
    delete set;
    return 1;
}

OVReqMetricsFilterValue* reqMetricsFilterValueCreate(std::string text, int32_t enable) {
    OVReqMetricsFilterValue* value = new (std::nothrow) OVReqMetricsFilterValue;
    if (!value) return nullptr;
    value->value = std::move(text);
    value->enable = enable;
    return value;
}

// A loop, not recursion: a long chain must not run the stack out.
int reqMetricsFilterValueDestroy(OVReqMetricsFilterValue* chain) {
    while (chain) {
        // The link is read before the delete, since it lives in the node being freed.
        OVReqMetricsFilterValue* next = chain->next;
        delete chain;
        chain = next;
    }
    return 1;
}

// Any text is accepted here; whether the type is known is decided when the set is added to the
// record.
int reqMetricsSetFiltersType(OVReqMetricsFilterConfig* set, const char* type) {
    if (!set || !type) return 0;
    set->type = type;
    return 1;
}

int reqMetricsSetFiltersEnable(OVReqMetricsFilterConfig* set, const char* enable) {
    if (!set || !enable) {
        OV_LOG_ERROR("ov_reqmetrics: reqMetricsSetFiltersEnable: fconfig or enableStr is null");
        return 0;
    }
    set->enable = strcasecmp(enable, "true") == 0 ? 1 : 0;
    return 1;
}

int reqMetricsAddFilterValue(OVReqMetricsFilterConfig* set, const char* value, int32_t enable) {
    if (!set || !value) return 0;
    OVReqMetricsFilterValue* added = reqMetricsFilterValueCreate(value, enable ? 1 : 0);
    if (!added) return 0;
    // Pushing at the front needs no walk along the chain. Order does not affect the outcome,
    // because passes accepts any match.
    added->next = set->values;
    set->values = added;
    return 1;
}

int reqMetricsAddFilterConfig(OVReqMetrics* rm, OVReqMetricsFilterConfig* set) {
    if (!rm || !set) {
        // The set is taken even when the call fails, so the caller must not free or use it
        // afterwards.
        reqMetricsFilterConfigDestroy(set);
        return 0;
    }
    // The type must be set before this call, as a set without one is destroyed. The pointer refers
    // to text inside the set and is valid only while the set lives.
    const char* type = reqMetricsFilterConfigGetType(set);
    if (type && strcasecmp(type, URI_TYPE) == 0)
        replace(rm->uriFilters, set);
    else if (type && strcasecmp(type, SOURCE_IP_TYPE) == 0)
        replace(rm->ipFilters, set);
    else
        reqMetricsFilterConfigDestroy(set);
    return 1;
}

const char* reqMetricsFilterConfigGetType(const OVReqMetricsFilterConfig* set) {
    return set && set->type ? set->type->c_str() : nullptr;
}

int32_t reqMetricsFilterConfigIsEnable(const OVReqMetricsFilterConfig* set) { return set ? set->enable : 0; }

OVReqMetricsFilterConfig* reqMetricsGetFilters(const OVReqMetrics* rm, const char* type) {
    if (!rm || !type) return nullptr;
    if (std::strcmp(type, URI_TYPE) == 0) return rm->uriFilters;
    if (std::strcmp(type, SOURCE_IP_TYPE) == 0) return rm->ipFilters;
    return nullptr;
}

int32_t reqMetricsIsInFilters(const OVReqMetrics* rm, const RequestInfo* info) {
    if (!rm || !info) {
        OV_LOG_WARN("ov_reqmetrics: reqMetricsIsInFilters: reqmetrics config or requestInfo is NULL");
        return 0;
    }
    if (counts(rm->ipFilters) && !passes(rm->ipFilters, info->extRequestInfo.remoteAddr)) return 0;
    if (counts(rm->uriFilters) && !passes(rm->uriFilters, info->uri)) return 0;
    return 1;
}

// Exact, or up to the first '*' of value when it has one.
int32_t isStrMatched(const char* value, const char* subject) {
    if (!value || !subject) return 0;
    const char* star = std::strchr(value, '*');
    if (!star) return std::strcmp(value, subject) == 0 ? 1 : 0;
    size_t prefix = static_cast<size_t>(star - value);
    return std::strncmp(value, subject, prefix) == 0 ? 1 : 0;
}
