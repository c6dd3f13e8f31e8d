// One JSON object written as one line: the agent's record format.  Keys are
// written in the order they are added.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace arm4 {

class JsonLine {
public:
    JsonLine& text(std::string_view key, std::string_view value);
    // A text that may be missing: null when absent.
    JsonLine& textOrNull(std::string_view key, const char* value);
    JsonLine& number(std::string_view key, int64_t value);
    JsonLine& null(std::string_view key);
    // Names with their values as one object; values beyond the names are
    // kept under generated names so that nothing a caller passed is lost.
    JsonLine& pairs(std::string_view key, const std::vector<std::string>& names,
                    const std::vector<std::string>& values);
    JsonLine& list(std::string_view key, const std::vector<std::string>& values);
    // The finished line, with its line end.
    std::string finish() const { return body_ + "}\n"; }

private:
    void key(std::string_view name);
    std::string body_ = "{";
};

// value as a JSON string literal, quotes included.
std::string jsonQuoted(std::string_view value);

}  // namespace arm4
