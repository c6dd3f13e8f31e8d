// The request-metrics elements: RequestMetrics (switches and trace level),
// filters (a filter set by URI or by client address) and filterValues (one
// value of a set).
#include <strings.h>

#include <cstring>

#include "ov_config.h"
#include "ov_config_parser.h"
#include "ov_config_parser_attribute.h"
#include "ov_config_parser_internal.h"
#include "ov_log.h"
#include "ov_reqmetrics.h"

namespace {

// The setters refuse only a missing record or text; that fails the load.
template <auto set>
AttributeResult setting(attribute::detail::Target<set>* target, const char* text) {
    return set(target, text) ? AttributeResult::applied : AttributeResult::invalid;
}

const char* const TRACE_LEVEL_NAMES[] = {"NONE", "HOPS", "PERF_DEBUG", "DEBUG", "0", "1", "2", "3"};

// A level the setter does not know leaves the level alone; the operator
// hears of it.
AttributeResult traceLevel(OVReqMetrics* rm, const char* text) {
    // The comparison ignores case, so "hops" is known, while "verbose" or "4" matches none of the
    // names and draws the warning. The text goes to the setter in either case, and the setter's
    // result alone decides whether the attribute counts as applied. The level in the warning is
    // read before that call.
    bool known = false;
    for (const char* name : TRACE_LEVEL_NAMES) known = known || strcasecmp(text, name) == 0;
    if (!known)
        CONFIG_LOG_WARN(
            "ov_config_parser: handleReqMetricsStart: traceLevel '%s' is not one of NONE, HOPS, PERF_DEBUG, DEBUG "
            "or 0 to 3; the trace level stays %d",
            text, reqMetricsGetTraceLevel(rm));
    return setting<reqMetricsSetTraceLevel>(rm, text);
}

const AttributeRule<OVReqMetrics> REQ_METRICS_ATTRIBUTES[] = {
    {"rmEnabled", setting<reqMetricsSetRmEnabled>},
    {"armEnabled", setting<reqMetricsSetArmEnabled>},
    {"loggingEnabled", setting<reqMetricsSetLogEnabled>},
    {"traceLevel", traceLevel},
};

const AttributeRule<OVReqMetricsFilterConfig> FILTERS_ATTRIBUTES[] = {
    {"type", setting<reqMetricsSetFiltersType>},
    {"enable", setting<reqMetricsSetFiltersEnable>},
};

const AttributeErrors REQ_METRICS_ERRORS{.handler = "handleReqMetricsStart", .notStored = CONFIG_PARSER_STATUS_INVALID};
const AttributeErrors FILTERS_ERRORS{.handler = "handleRmFiltersStart", .notStored = CONFIG_PARSER_STATUS_INVALID};

int failElement(ConfigParser* loader, const char* message) {
    // The message is passed as an argument, so a percent sign in it is not read as a format.
    CONFIG_LOG_ERROR("%s", message);
    return configParserFail(loader, CONFIG_PARSER_STATUS_INVALID);
}

}  // namespace

int handleReqMetricsStart(ConfigParser* loader, List* attributes) {
    // This check comes before the create call because start() would overwrite the pointer to a
    // record that is still pending.
    if (configParserRejectNested(loader, loader->reqMetrics.pending, "handleReqMetricsStart", "RequestMetrics"))
        return 0;
    OVReqMetrics* rm = reqMetricsCreate();
    if (!rm) return configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
    // The slot takes the record before the attributes are applied, so when one of them fails the
    // load the record already has an owner.
    loader->reqMetrics.start(rm);
    return applyAttributes(loader, attributes, rm, REQ_METRICS_ATTRIBUTES, REQ_METRICS_ERRORS);
}

// A second RequestMetrics element replaces the first.
int handleReqMetricsEnd(ConfigParser* loader) {
    if (!loader->reqMetrics.pending) return 1;
    OVReqMetrics* rm = loader->reqMetrics.current;
    // The old record must be fetched before the new one is set, or nothing would point to it any
    // more. The comparison below keeps the record just installed from being destroyed when both
    // are the same.
    OVReqMetrics* previous = configGetReqMetrics(loader->config);
    configSetReqMetrics(loader->config, rm);
    if (previous != rm) reqMetricsDestroy(previous);
    loader->reqMetrics.attached();
    reqMetricsPrintConfig(rm);
    return 1;
}

int handleRmFiltersStart(ConfigParser* loader, List* attributes) {
    if (configParserRejectNested(loader, loader->rmFilters.pending, "handleRmFiltersStart", "filters")) return 0;
    OVReqMetricsFilterConfig* set = reqMetricsFilterConfigCreate();
    if (!set) return configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
    loader->rmFilters.start(set);
    return applyAttributes(loader, attributes, set, FILTERS_ATTRIBUTES, FILTERS_ERRORS);
}

// A set of type URI or SOURCE_IP goes to the record (and stays current for
// a stray filterValues); any other is dropped.
int handleRmFiltersEnd(ConfigParser* loader) {
    if (!loader->rmFilters.pending) return 1;
    OVReqMetricsFilterConfig* set = loader->rmFilters.current;
    // This tests current, not pending, so a filters element that follows a closed RequestMetrics
    // still goes to that record.
    OVReqMetrics* rm = loader->reqMetrics.current;
    // From here on the set is either destroyed below or handed to the record, so the slot gives up
    // ownership first; otherwise a later discard could destroy it a second time.
    loader->rmFilters.attached();
    if (!rm) {
        reqMetricsFilterConfigDestroy(set);
        loader->rmFilters.current = nullptr;
        return failElement(loader,
                           "ov_config_parser: handleRmFiltersEnd: The filters element stands outside any "
                           "RequestMetrics element");
    }
    reqMetricsAddFilterConfig(rm, set);
    // Only the addresses are compared; the set itself is not read after the hand-over. If the
    // record holds it in neither place, current is cleared, and a following filterValues fails as
    // standing outside any filters element instead of using a stale pointer.
    if (rm->uriFilters != set && rm->ipFilters != set) loader->rmFilters.current = nullptr;
    return 1;
}

int handleRmFilterValueStart(ConfigParser* loader, List* attributes) {
    ListElement* iter = nullptr;
    // A tag without attributes is accepted and ignored, even outside a filters element, because
    // this test comes before the others.
    if (!attributes || !listGetHead(attributes, &iter)) return 1;
    const char* value = findAttribute(attributes, "value");
    const char* enable = findAttribute(attributes, "enable");
    if (!loader->rmFilters.current)
        return failElement(loader,
                           "ov_config_parser: handleRmFilterValueStart: The filterValues element stands outside any "
                           "filters element");
    if (!value)
        return failElement(loader, "ov_config_parser: handleRmFilterValueStart: The filterValues element has no value");
    // Only "true", in any case, enables the value. A missing enable, "yes" or "1" gives 0, and the
    // value is still added, as a disabled one.
    int32_t enabled = enable && strcasecmp(enable, "true") == 0 ? 1 : 0;
    // The value goes straight into the current set, with no slot of its own and nothing left
    // pending. That works even after the filters element has closed, as long as its set stayed
    // current.
    if (!reqMetricsAddFilterValue(loader->rmFilters.current, value, enabled))
        return configParserFail(loader, CONFIG_PARSER_STATUS_INVALID);
    return 1;
}
