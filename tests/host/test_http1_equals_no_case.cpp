// The HTTP library's caseless compare against a byte-at-a-time reference:
// every length up to past two words, a difference at every position, and
// the byte pairs that a careless fold would take for one letter.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http1_http_parse.h"

namespace {

bool referenceEqualsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Pairs of bytes that differ by 0x20 (or only in the high bit) without
// being one letter in two cases, and pairs that are.
const std::vector<std::pair<char, char>> bytePairs = {
    {'a', 'A'},    {'z', 'Z'},       {'m', 'M'},       {'@', '`'},       {'[', '{'},       {'\\', '|'},
    {']', '}'},    {'^', '~'},       {'_', '\x7f'},    {'\r', '-'},      {'\0', ' '},      {'0', '\x10'},
    {'A', '\xc1'}, {'a', '\xe1'},    {'\xc1', '\xe1'}, {'\xda', '\xfa'}, {'Z', '\xfa'},    {'-', '-'},
    {'a', 'b'},    {'\xff', '\xdf'}, {'\x80', '\xa0'}, {'{', '['},       {'\x60', '\x40'}, {'z', '\x5a'},
};

TEST(Http1EqualsNoCase, AgreesWithTheByteAtATimeCompareAtEveryLengthAndPosition) {
    const std::string letters = "Content-Type: Keep-Alive/x";
    for (size_t length = 0; length <= 20; ++length) {
        const std::string base = letters.substr(0, length);
        EXPECT_TRUE(http1::equalsNoCase(base, base)) << "length " << length;
        for (size_t at = 0; at < length; ++at) {
            for (const auto& [x, y] : bytePairs) {
                std::string a = base, b = base;
                a[at] = x;
                b[at] = y;
                EXPECT_EQ(http1::equalsNoCase(a, b), referenceEqualsNoCase(a, b))
                    << "length " << length << ", position " << at << ", bytes " << int(static_cast<unsigned char>(x))
                    << " and " << int(static_cast<unsigned char>(y));
            }
        }
    }
}

TEST(Http1EqualsNoCase, TellsTextsOfDifferentLengthsApart) {
    EXPECT_FALSE(http1::equalsNoCase("Connection", "Connectio"));
    EXPECT_FALSE(http1::equalsNoCase("", "a"));
    EXPECT_TRUE(http1::equalsNoCase("TRANSFER-ENCODING", "transfer-encoding"));
    // A view into a longer text compares only its own bytes.
    const std::string text = "Content-Length: 12";
    EXPECT_TRUE(http1::equalsNoCase(std::string_view(text).substr(0, 14), "content-length"));
}

}  // namespace
