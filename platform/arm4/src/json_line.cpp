/*
 * Builds a JSON object by appending to one string that starts with the opening brace. Each adding
 * method goes through key, which places the comma and the quoted name, then appends its value and
 * returns the object for chaining. Line breaks inside texts are escaped, so a record stays on one
 * line.
 */
#include "json_line.h"

#include <cstdio>

namespace arm4 {

std::string jsonQuoted(std::string_view value) {
    std::string out = "\"";
    // Unsigned matters: as a signed char, a UTF-8 byte such as 0xC3 would be negative and fall
    // into the control range below, instead of being copied as it is.
    for (unsigned char c : value) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

void JsonLine::key(std::string_view name) {
    // The body starts as a single brace, so a size above 1 means a member is already there.
    if (body_.size() > 1) body_ += ',';
    body_ += jsonQuoted(name);
    body_ += ':';
}

JsonLine& JsonLine::text(std::string_view name, std::string_view value) {
    key(name);
    body_ += jsonQuoted(value);
    return *this;
}

JsonLine& JsonLine::textOrNull(std::string_view name, const char* value) {
    return value ? text(name, value) : null(name);
}

JsonLine& JsonLine::number(std::string_view name, int64_t value) {
    key(name);
    body_ += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::null(std::string_view name) {
    key(name);
    body_ += "null";
    return *this;
}

JsonLine& JsonLine::pairs(std::string_view name, const std::vector<std::string>& names,
                          const std::vector<std::string>& values) {
    key(name);
    body_ += '{';
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) body_ += ',';
        // Names a, with values x and y, give {"a":"x","value2":"y"}. Names without a value are
        // left out.
        body_ += jsonQuoted(i < names.size() ? names[i] : "value" + std::to_string(i + 1));
        body_ += ':';
        body_ += jsonQuoted(values[i]);
    }
    body_ += '}';
    return *this;
}

JsonLine& JsonLine::list(std::string_view name, const std::vector<std::string>& values) {
    key(name);
    body_ += '[';
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) body_ += ',';
        body_ += jsonQuoted(values[i]);
    }
    body_ += ']';
    return *this;
}

}  // namespace arm4
