/*
 * Compares jsonQuoted with the complete text expected for each input, surrounding quotes included.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib_json_text.h"

namespace {

TEST(JsonText, EscapesWhatAJsonStringMayNotHoldAndKeepsTheRest) {
    // The NUL is appended by length, because a string built from a plain literal would end before
    // it.
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"plain text", "\"plain text\""},
        {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
        {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
        {std::string("\x01\x1f", 2) + std::string(1, '\0'), "\"\\u0001\\u001f\\u0000\""},
        {"caf\xc3\xa9 \x7f", "\"caf\xc3\xa9 \x7f\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(jsonQuoted(in), out) << in;
}

}  // namespace
