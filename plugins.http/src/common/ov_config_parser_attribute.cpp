// The apply loop's messages and the conversions of attribute texts to the
// configuration's booleans and enumerations.
#include "ov_config_parser_attribute.h"

#include <cstdint>

#include "ov_config.h"
#include "ov_config_parser_report.h"
#include "ov_log.h"

namespace {

// The loader compares these names without regard to case. The value 0 also serves as the fallback
// in the two conversions below, so the first name of each table has to keep it.
const NamedValue<int32_t> PORT_SWITCHES[] = {{"hostheader", 0}, {"webserverport", 1}};
const NamedValue<int32_t> IIS_PRIORITIES[] = {{"high", 0}, {"medium", 1}, {"low", 2}};

}  // namespace

// The returned status decides whether applyAttributes goes on: OK continues with the next
// attribute, while INVALID ends the loop and fails the element.
int32_t reportUnknownAttribute(const AttributeErrors& errors, const char* name) {
    switch (errors.unknown) {
        case UnknownAttribute::ignored:
            break;
        case UnknownAttribute::warned:
            CONFIG_LOG_WARN("ov_config_parser: %s: Unknown property %s.  It will be ignored.", errors.handler, name);
            break;
        case UnknownAttribute::rejected:
            CONFIG_LOG_ERROR("ov_config_parser: %s: Unknown attribute: %s", errors.handler, name);
            return CONFIG_PARSER_STATUS_INVALID;
    }
    return CONFIG_PARSER_STATUS_OK;
}

const char* findAttribute(List* attributes, const char* name) {
    const char* found = nullptr;
    // The callback keeps returning true so that the walk reaches the end and a later match
    // overwrites an earlier one. That picks the same occurrence that wins in applyAttributes.
    forEachAttribute(attributes, [&found, name](const char* attribute, const char* value) {
        if (attributeIs(attribute, name)) found = value;
        return true;
    });
    return found;
}

bool stringToBoolean(const char* text) { return attributeIs(text, "True"); }

// An unknown text of an enumeration falls back to its first value with a
// warning.
int32_t stringToPortSwitch(const char* text) {
    if (!text) return 0;
    // The test is on the optional, not on the number, so "HostHeader" counts as found although its
    // value is 0. "WebServerPort" gives 1.
    if (auto preference = namedValue(PORT_SWITCHES, text)) return *preference;
    CONFIG_LOG_WARN("ov_config_parser: '%s' is not a recognized %s, defaulting to 'HostHeader'", text,
                    "AppServerPortPreference");
    return 0;
}

int32_t stringToIISPriority(const char* text) {
    if (!text) return 0;
    if (auto priority = namedValue(IIS_PRIORITIES, text)) return *priority;
    CONFIG_LOG_WARN(
        "ov_config_parser: '%s' is not a recognized IISPluginPriority level, defaulting to "
        "'HIGH'",
        text);
    return 0;
}
