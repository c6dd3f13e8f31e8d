// Just enough JSON to read the agent's record lines back: objects, arrays,
// texts, integers, true, false and null.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arm4dump {

struct JsonValue {
    enum class Kind { null, boolean, number, text, array, object } kind = Kind::null;
    bool boolean = false;
    int64_t number = 0;
    std::string text;
    std::vector<JsonValue> array;
    std::map<std::string, JsonValue> object;

    // Member access for objects; null for anything missing.
    const JsonValue* member(const std::string& name) const;
    std::optional<int64_t> numberAt(const std::string& name) const;
    std::optional<std::string> textAt(const std::string& name) const;
};

// The value the whole input holds, or nothing when it is not one JSON value.
std::optional<JsonValue> parseJson(std::string_view input);

}  // namespace arm4dump
