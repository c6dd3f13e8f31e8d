// The numeric attributes of the configuration file with their ranges, and
// the one conversion every handler uses for them.
#include "ov_config_parser_number.h"

#include <climits>
#include <cstdlib>

#include "ov_config_parser_report.h"
#include "ov_log.h"

namespace {

// Time-outs in seconds end up as poll() milliseconds in a 32-bit int
// (about 24 days).
constexpr int64_t MAX_WAIT = INT32_MAX / 1000;
// KiB values that are stored in bytes in 32 bits.
constexpr int64_t MIN_KIB = INT32_MIN / 1024;
constexpr int64_t MAX_KIB = INT32_MAX / 1024;

// strtoll saturates a number too large for 64 bits, and every range
// treats the saturated value as outside.
int64_t attributeDecimal(const char* text) { return text ? static_cast<int64_t>(std::strtoll(text, nullptr, 10)) : 0; }

OutOfRange reactionTo(const NumericAttribute& attribute, int64_t value) {
    return value < attribute.min ? attribute.belowMin : attribute.aboveMax;
}

void reportStandard(const NumericAttribute& attribute, const char* text, int64_t value) {
    const long long min = attribute.min;
    const long long max = attribute.max;
    if (reactionTo(attribute, value) == OutOfRange::failLoad) {
        CONFIG_LOG_ERROR("ov_config_parser: %s: %s value '%s' is out of range (%lld to %lld)", attribute.handler,
                         attribute.name, text, min, max);
        return;
    }
    CONFIG_LOG_WARN(
        "ov_config_parser: %s: %s value '%s' is out of range (%lld to %lld), using the "
        "default %lld",
        attribute.handler, attribute.name, text, min, max, static_cast<long long>(attribute.fallback));
}

void reportResponseChunkSize(const NumericAttribute&, const char*, int64_t) {
    CONFIG_LOG_ERROR(
        "ov_config_parser: handleConfigStart: ResponseSizeChunk invalid, using default "
        "value of 64k.");
}

// A negative weight keeps its long-standing message; one too large for the
// weight arithmetic gets the standard warning.
void reportLoadBalanceWeight(const NumericAttribute& attribute, const char* text, int64_t value) {
    if (value >= attribute.min) {
        reportStandard(attribute, text, value);
        return;
    }
    const int32_t shown = value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value);
    CONFIG_LOG_ERROR("ov_config_parser: handleServerStart: %s must be a positive integer: %d", attribute.name, shown);
}

constexpr OutOfRange DEFAULT = OutOfRange::useDefault;
constexpr OutOfRange FAIL = OutOfRange::failLoad;
constexpr int64_t MIN32 = INT32_MIN;
constexpr int64_t MAX32 = INT32_MAX;
constexpr const char* CONFIG = "handleConfigStart";
constexpr const char* GROUP = "handleServerGroupStart";
constexpr const char* SERVER = "handleServerStart";
constexpr const char* TRANSPORT = "handleTransportStart";

}  // namespace

namespace numeric {

// clang-format off
//                           handler    attribute               min        max       below    above    default  report
const NumericAttribute
    REFRESH_INTERVAL        {CONFIG,    "RefreshInterval",      -1,        MAX32,    DEFAULT, DEFAULT, 60},
    RESPONSE_CHUNK_SIZE     {CONFIG,    "ResponseChunkSize",    1,         2000000,  DEFAULT, DEFAULT, 64,  reportResponseChunkSize},
    // Above 4000 configSetMaximumHeaders caps it with its own message.
    HTTP_MAX_HEADERS        {CONFIG,    "HTTPMaxHeaders",       MIN32,     MAX32,    DEFAULT, DEFAULT, 300},
    RETRY_INTERVAL          {GROUP,     "RetryInterval",        0,         MAX32,    DEFAULT, DEFAULT, 60},
    SERVER_IO_TIMEOUT_RETRY {GROUP,     "ServerIOTimeoutRetry", -1,        MAX32,    DEFAULT, DEFAULT, -1},
    // Seconds; 0: a server that comes up takes its full share at once.
    SLOW_START              {GROUP,     "SlowStart",            0,         MAX32,    DEFAULT, DEFAULT, 0},
    // KiB, stored in bytes; 0 or less is kept as given (no limit).
    POST_SIZE_LIMIT         {GROUP,     "PostSizeLimit",        MIN32,     MAX_KIB,  DEFAULT, DEFAULT, -1},
    POST_BUFFER_SIZE        {GROUP,     "PostBufferSize",       MIN_KIB,   MAX_KIB,  DEFAULT, DEFAULT, 64},
    LOAD_BALANCE_WEIGHT     {SERVER,    "LoadBalanceWeight",    0,         MAX32,    FAIL,    DEFAULT, 1,   reportLoadBalanceWeight},
    CONNECT_TIMEOUT         {SERVER,    "ConnectTimeout",       0,         MAX_WAIT, DEFAULT, DEFAULT, 0},
    // Negative: a time-out also marks the server down.
    SERVER_IO_TIMEOUT       {SERVER,    "ServerIOTimeout",      -MAX_WAIT, MAX_WAIT, DEFAULT, DEFAULT, 900},
    // 0 or less: no limit.
    MAX_CONNECTIONS         {SERVER,    "MaxConnections",       MIN32,     MAX32,    DEFAULT, DEFAULT, 0},
    // There is no default port, so a wrong one cannot be mended.
    TRANSPORT_PORT          {TRANSPORT, "Port",                 1,         65535,    FAIL,    FAIL,    0},
    // 0 or less: pooled connections never expire.
    CONNECTION_TTL          {TRANSPORT, "ConnectionTTL",        MIN32,     MAX32,    DEFAULT, DEFAULT, 28},
    // Servers the shared table holds, all groups together.
    SHARED_STATE_SLOTS      {CONFIG,    "SharedStateSlots",     1,         65536,    DEFAULT, DEFAULT, 256};
// clang-format on

}  // namespace numeric

std::optional<int64_t> numericAttributeValue(const NumericAttribute& attribute, const char* text) {
    const int64_t value = attributeDecimal(text);
    if (value >= attribute.min && value <= attribute.max) return value;
    (attribute.report ? attribute.report : reportStandard)(attribute, text ? text : "", value);
    if (reactionTo(attribute, value) == OutOfRange::failLoad) return std::nullopt;
    return attribute.fallback;
}
