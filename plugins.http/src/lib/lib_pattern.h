// Wildcard patterns: '*' matches any run of characters, a backslash makes
// the next character literal; anchored at both ends.
#pragma once

#include <cstdint>
#include <string>

// One literal segment of a compiled pattern.
struct Pattern {
    int32_t starBefore;  // 0: anchored at the start of the subject
    std::string text;    // literal characters, escapes removed
    int32_t length;      // byte length of text
    Pattern* next;
};

// Compiles text; adds the literal count to *score and the unescaped literal
// count before the first '*' to *exact.  Null for a null or empty text.
Pattern* patternCreate(const char* text, int* score, int* exact);
Pattern* pat_new(int32_t starBefore, const char* text, Pattern* previous);
const char* patternMatch(const Pattern* pattern, const char* subject);
const char* patternCaseMatch(const Pattern* pattern, const char* subject);
int patternDestroy(Pattern* pattern);
