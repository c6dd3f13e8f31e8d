// Reading the health-check attributes and completing a server's settings.
#include "ov_health_check_config.h"

#include <cstring>
#include <type_traits>

#include "ov_config_parser_number.h"
#include "ov_config_parser_report.h"
#include "ov_config_util.h"
#include "ov_health_check_settings.h"
#include "ov_log.h"
#include "ov_server.h"
#include "ov_server_group.h"

namespace {

// A check that waits longer holds the one checker of the web server back
// from the other servers, and a stopping process waits for it.
constexpr int64_t MAX_TIMEOUT = 60;
// One day in seconds. The largest of the upper bounds, so what passes the tables below fits the
// int32_t fields of HealthCheckSettings.
constexpr int64_t MAX_INTERVAL = 86400;
constexpr int64_t MAX_COUNT = 1000;
// Stands in both the below and the above column, so a number past either bound fails the load.
constexpr OutOfRange FAIL = OutOfRange::failLoad;
constexpr const char* GROUP = "handleServerGroupStart";
constexpr const char* SERVER = "handleServerStart";
constexpr int64_t INTERVAL = HEALTH_CHECK_DEFAULT_INTERVAL;
constexpr int64_t RISE = HEALTH_CHECK_DEFAULT_RISE;
constexpr int64_t FALL = HEALTH_CHECK_DEFAULT_FALL;
constexpr int64_t TIMEOUT = HEALTH_CHECK_DEFAULT_TIMEOUT;

// clang-format off
//                                     handler  attribute              min  max           below above default
const NumericAttribute GROUP_INTERVAL {GROUP,  "HealthCheckInterval", 1,   MAX_INTERVAL, FAIL, FAIL, INTERVAL};
const NumericAttribute GROUP_RISE     {GROUP,  "HealthCheckRise",     1,   MAX_COUNT,    FAIL, FAIL, RISE};
const NumericAttribute GROUP_FALL     {GROUP,  "HealthCheckFall",     1,   MAX_COUNT,    FAIL, FAIL, FALL};
const NumericAttribute GROUP_TIMEOUT  {GROUP,  "HealthCheckTimeout",  1,   MAX_TIMEOUT,  FAIL, FAIL, TIMEOUT};
const NumericAttribute SERVER_INTERVAL{SERVER, "HealthCheckInterval", 1,   MAX_INTERVAL, FAIL, FAIL, INTERVAL};
const NumericAttribute SERVER_RISE    {SERVER, "HealthCheckRise",     1,   MAX_COUNT,    FAIL, FAIL, RISE};
const NumericAttribute SERVER_FALL    {SERVER, "HealthCheckFall",     1,   MAX_COUNT,    FAIL, FAIL, FALL};
const NumericAttribute SERVER_TIMEOUT {SERVER, "HealthCheckTimeout",  1,   MAX_TIMEOUT,  FAIL, FAIL, TIMEOUT};
// clang-format on

template <class T>
constexpr bool IS_GROUP = std::is_same_v<T, ServerGroup>;

// The element's handler name for messages, the same text that the number rows of that element
// carry.
template <class T>
const char* handlerOf() {
    return IS_GROUP<T> ? GROUP : SERVER;
}

// Writes the field only for an accepted value; a refused one leaves it as it was. The ranges begin
// at 1 because a field of 0 means "not given": an accepted 0 would be overwritten by the group's
// value or the default in healthCheckResolve.
AttributeResult applyNumber(int32_t& field, const NumericAttribute& range, const char* text) {
    const std::optional<int64_t> value = numericAttributeValue(range, text);
    if (!value) return AttributeResult::invalid;
    field = static_cast<int32_t>(*value);
    return AttributeResult::applied;
}

// The path (and query) the check asks for goes into the request line as
// written: it must be one token of visible characters.
bool isRequestTarget(const char* text) {
    // Null is refused here before anything reads it, which lets healthCheckURIAttribute pass its
    // text on untested.
    if (!text || text[0] != '/') return false;
    // A blank would end the target early and a line break would end the request line that
    // requestFor builds. Bytes from 0x7f up are refused as well, so other characters must come
    // percent-encoded: "/a?b=1" passes, "/a b" does not.
    for (const char* c = text; *c; ++c)
        if (static_cast<unsigned char>(*c) <= ' ' || static_cast<unsigned char>(*c) >= 0x7f) return false;
    return true;
}

}  // namespace

template <class T>
AttributeResult healthCheckURIAttribute(T* owner, const char* text) {
    if (!isRequestTarget(text)) {
        CONFIG_LOG_ERROR(
            "ov_config_parser: %s: HealthCheckURI value '%s' is not a path beginning with '/' without blanks or "
            "control characters",
            handlerOf<T>(), text ? text : "");
        return AttributeResult::invalid;
    }
    // A good path that could not be stored is told apart from a bad one.
    return configStoreText(owner->healthCheck.uri, text) ? AttributeResult::applied : AttributeResult::notStored;
}

template <class T>
AttributeResult healthCheckIntervalAttribute(T* owner, const char* text) {
    // The type picks the row at compile time. Both rows have the same range and default and differ
    // in the handler name, so a change to one bound belongs in both.
    return applyNumber(owner->healthCheck.interval, IS_GROUP<T> ? GROUP_INTERVAL : SERVER_INTERVAL, text);
}

template <class T>
AttributeResult healthCheckRiseAttribute(T* owner, const char* text) {
    return applyNumber(owner->healthCheck.rise, IS_GROUP<T> ? GROUP_RISE : SERVER_RISE, text);
}

template <class T>
AttributeResult healthCheckFallAttribute(T* owner, const char* text) {
    return applyNumber(owner->healthCheck.fall, IS_GROUP<T> ? GROUP_FALL : SERVER_FALL, text);
}

template <class T>
AttributeResult healthCheckTimeoutAttribute(T* owner, const char* text) {
    return applyNumber(owner->healthCheck.timeout, IS_GROUP<T> ? GROUP_TIMEOUT : SERVER_TIMEOUT, text);
}

// The header only declares the templates, so other source files link against these instances. A
// new attribute needs one line for each of the two types.
template AttributeResult healthCheckURIAttribute<Server>(Server*, const char*);
template AttributeResult healthCheckURIAttribute<ServerGroup>(ServerGroup*, const char*);
template AttributeResult healthCheckIntervalAttribute<Server>(Server*, const char*);
template AttributeResult healthCheckIntervalAttribute<ServerGroup>(ServerGroup*, const char*);
template AttributeResult healthCheckRiseAttribute<Server>(Server*, const char*);
template AttributeResult healthCheckRiseAttribute<ServerGroup>(ServerGroup*, const char*);
template AttributeResult healthCheckFallAttribute<Server>(Server*, const char*);
template AttributeResult healthCheckFallAttribute<ServerGroup>(ServerGroup*, const char*);
template AttributeResult healthCheckTimeoutAttribute<Server>(Server*, const char*);
template AttributeResult healthCheckTimeoutAttribute<ServerGroup>(ServerGroup*, const char*);

// Fills the gaps of the server's settings in place, field by field, and leaves the group's alone.
// With fall 4 on the server, interval 10 on the group and nothing else given, the result is
// interval 10, rise 2, fall 4, time-out 2.
void healthCheckResolve(HealthCheckSettings& server, const HealthCheckSettings& group) {
    // The server's own path wins. Without one it gets a copy of the group's, so a group with a
    // path has all its servers checked.
    if (!server.uri && group.uri) server.uri = group.uri;
    auto complete = [](int32_t& own, int32_t groups, int32_t fallback) {
        if (own == 0) own = groups != 0 ? groups : fallback;
    };
    complete(server.interval, group.interval, HEALTH_CHECK_DEFAULT_INTERVAL);
    complete(server.rise, group.rise, HEALTH_CHECK_DEFAULT_RISE);
    complete(server.fall, group.fall, HEALTH_CHECK_DEFAULT_FALL);
    complete(server.timeout, group.timeout, HEALTH_CHECK_DEFAULT_TIMEOUT);
    // Must follow the merge of the path above, or a server with only its group's path would stay
    // unchecked.
    server.enabled = server.uri ? 1 : 0;
}

// A null group is a server outside any group: the empty settings stand in for it, and missing
// numbers go straight to the defaults.
void healthCheckResolveServer(Server* server, const ServerGroup* group) {
    static const HealthCheckSettings none;
    healthCheckResolve(server->healthCheck, group ? group->healthCheck : none);
    // Enabled implies a path, so the dereference of uri in the message has a value.
    if (server->healthCheck.enabled)
        OV_LOG_DEBUG(
            "ov_config_parser: handleServerEnd: server %s is checked with GET %s every %d s (rise %d, fall %d, "
            "time-out %d s)",
            serverLogName(server), server->healthCheck.uri->c_str(), server->healthCheck.interval,
            server->healthCheck.rise, server->healthCheck.fall, server->healthCheck.timeout);
}
