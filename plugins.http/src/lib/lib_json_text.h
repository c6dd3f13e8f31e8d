// JSON string literals for the plug-in's machine-readable outputs (the
// status page, orvane-cfg --json).
#pragma once

#include <string>
#include <string_view>

// `text` as a JSON string, quotes included: `"` and `\` escaped, line
// feed, carriage return and tab by name, other control bytes as \u00XX;
// other bytes (UTF-8 included) as they are.
std::string jsonQuoted(std::string_view text);
