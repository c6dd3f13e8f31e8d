// Texts of the protocol (header names, methods, schemes, tokens) compared
// without regard to ASCII case, which is what strcasecmp does in the C
// locale these processes run in; inline and without a locale look-up, for
// the request path's many compares with a literal.
#pragma once

inline bool asciiEqualsNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const unsigned char x = static_cast<unsigned char>(*a);
        const unsigned char y = static_cast<unsigned char>(*b);
        if (x != y) {
            // Only letters differ by the one bit between their cases.
            const unsigned lower = x | 0x20u;
            if (lower != (y | 0x20u) || lower < 'a' || lower > 'z') return false;
        }
        if (!x) return true;
    }
}
