// Numeric attributes of plugin-cfg.xml.  Each has the range of values that
// the code using it can honour and what an out-of-range value gets
// instead, so that a typing error never turns silently into some other
// number.  Not for use outside the loader.
#pragma once

#include <cstdint>
#include <optional>

enum class OutOfRange : uint8_t {
    useDefault,  // warning, then the attribute's documented default
    failLoad,    // error, and the element fails the load
};

struct NumericAttribute;

// Writes the message for a value outside the range; null for the standard
// warning or error.
using OutOfRangeReport = void (*)(const NumericAttribute& attribute, const char* text, int64_t value);

struct NumericAttribute {
    const char* handler;  // start handler named in the messages
    const char* name;
    int64_t min;
    int64_t max;
    OutOfRange belowMin;
    OutOfRange aboveMax;
    int64_t fallback;                   // the documented default, for useDefault
    OutOfRangeReport report = nullptr;  // null: the standard message
};

// One row per attribute; defined with the table in ov_config_parser_number.cpp.
namespace numeric {
extern const NumericAttribute REFRESH_INTERVAL;
extern const NumericAttribute RESPONSE_CHUNK_SIZE;
extern const NumericAttribute HTTP_MAX_HEADERS;
extern const NumericAttribute RETRY_INTERVAL;
extern const NumericAttribute SERVER_IO_TIMEOUT_RETRY;
extern const NumericAttribute SLOW_START;
extern const NumericAttribute POST_SIZE_LIMIT;
extern const NumericAttribute POST_BUFFER_SIZE;
extern const NumericAttribute LOAD_BALANCE_WEIGHT;
extern const NumericAttribute CONNECT_TIMEOUT;
extern const NumericAttribute SERVER_IO_TIMEOUT;
extern const NumericAttribute MAX_CONNECTIONS;
extern const NumericAttribute TRANSPORT_PORT;
extern const NumericAttribute CONNECTION_TTL;
extern const NumericAttribute SHARED_STATE_SLOTS;
}  // namespace numeric

// The attribute's value: the number in text, read as atoi reads it
// (leading blanks, a sign, the digits up to the first other character; 0
// when there are none) but never wrapped, when it lies in the range; else
// the fallback (after a warning), or nothing (after an error) when such a
// value fails the load.
std::optional<int64_t> numericAttributeValue(const NumericAttribute& attribute, const char* text);
