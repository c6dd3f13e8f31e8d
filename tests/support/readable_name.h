// Names of parameterised test cases taken from the cases' own descriptions,
// so that a test's name and its failure line say which case it is.  Every
// parameter type prints itself (a PrintTo next to it); ReadableName turns
// that text into the identifier GoogleTest needs.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

// "Content-Length, then chunked" -> "ContentLengthThenChunked": letters and
// digits kept, every word begun in capitals, everything else a word break.
// A name that would start with a digit, or be empty, gets a leading "Case".
inline std::string readableName(std::string_view label) {
    std::string name;
    bool wordStart = true;
    for (const char c : label) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) || u >= 0x80) {
            wordStart = true;
            continue;
        }
        name += wordStart ? static_cast<char>(std::toupper(u)) : c;
        wordStart = false;
    }
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) name.insert(0, "Case");
    return name;
}

// Name generator for INSTANTIATE_TEST_SUITE_P: the parameter as it prints.
struct ReadableName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
        return readableName(::testing::PrintToString(info.param));
    }
};
