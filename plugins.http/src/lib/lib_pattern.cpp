#include "lib_pattern.h"

#include <strings.h>
#include <cstring>
#include <new>
#include <string>

#include "lib_util.h"

Pattern* pat_new(int32_t starBefore, const char* text, Pattern* previous) {
    Pattern* segment = new (std::nothrow) Pattern{starBefore, {}, 0, nullptr};
    if (!segment) return nullptr;
    if (text) {
        try {
            segment->text = text;
        } catch (const std::bad_alloc&) {
            delete segment;
            return nullptr;
        }
        segment->length = static_cast<int32_t>(segment->text.size());
    }
    if (previous) previous->next = segment;
    return segment;
}

Pattern* patternCreate(const char* text, int* score, int* exact) {
    if (!text) return nullptr;

    std::string buffer;
    bool starSeen = false;
    Pattern* first = nullptr;
    Pattern* last = nullptr;
    int addedScore = 0;
    int addedExact = 0;

    // Closes the current buffer into a segment behind the last one.
    auto emit = [&]() -> bool {
        Pattern* segment = pat_new(starSeen ? 1 : 0, buffer.c_str(), last);
        if (!segment) return false;
        if (!first) first = segment;
        last = segment;
        return true;
    };

    for (const char* p = text; *p; ++p) {
        if (*p == '\\') {
            if (p[1] == '\0') {
                // A trailing backslash stands for a line feed, scoring nothing.
                buffer += '\n';
                break;
            }
            ++p;
            buffer += *p;
            ++addedScore;
        } else if (*p == '*') {
            if (!buffer.empty() && !emit()) {
                patternDestroy(first);
                return nullptr;
            }
            starSeen = true;
            buffer.clear();
        } else {
            buffer += *p;
            ++addedScore;
            if (!starSeen) ++addedExact;
        }
    }
    if ((starSeen || !buffer.empty()) && !emit()) {
        patternDestroy(first);
        return nullptr;
    }
    if (!first) return nullptr;
    *score += addedScore;
    *exact += addedExact;
    return first;
}

namespace {

const char* findText(const char* subject, const char* text, bool caseSensitive) {
    return caseSensitive ? std::strstr(subject, text) : PLG_strcasestr(subject, text);
}

bool startsWith(const char* subject, const Pattern* segment, bool caseSensitive) {
    const size_t length = static_cast<size_t>(segment->length);
    return caseSensitive ? std::strncmp(subject, segment->text.c_str(), length) == 0
                         : strncasecmp(subject, segment->text.c_str(), length) == 0;
}

// Matches the whole subject.  With '*' as the only wildcard, taking each
// floating segment at its leftmost occurrence never loses a match, and only
// the last segment (when the pattern does not end in '*') has to sit at the
// very end of the subject.  That keeps matching linear in the subject for
// any pattern, without backtracking.
bool match(const Pattern* segment, const char* subject, bool caseSensitive) {
    if (!subject) subject = "";
    if (segment && segment->starBefore == 0) {
        if (!startsWith(subject, segment, caseSensitive)) return false;
        subject += segment->length;
        segment = segment->next;
    }
    for (; segment; segment = segment->next) {
        if (segment->length == 0) return true;  // trailing '*'
        if (!segment->next) {
            const size_t rest = std::strlen(subject);
            const size_t length = static_cast<size_t>(segment->length);
            return rest >= length && startsWith(subject + rest - length, segment, caseSensitive);
        }
        const char* found = findText(subject, segment->text.c_str(), caseSensitive);
        if (!found) return false;
        subject = found + segment->length;
    }
    return *subject == '\0';
}

}  // namespace

const char* patternMatch(const Pattern* pattern, const char* subject) {
    if (!pattern || !subject) return nullptr;
    return match(pattern, subject, true) ? subject : nullptr;
}

const char* patternCaseMatch(const Pattern* pattern, const char* subject) {
    if (!pattern || !subject) return nullptr;
    return match(pattern, subject, false) ? subject : nullptr;
}

int patternDestroy(Pattern* pattern) {
    while (pattern) {
        Pattern* next = pattern->next;
        delete pattern;
        pattern = next;
    }
    return 1;
}
