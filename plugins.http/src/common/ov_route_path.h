// The request path as URI patterns see it, prepared once per request and
// shared by every URI group it is matched against.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

// Path parameters (";jsessionid=...") take no part in matching, while the
// length that bounds a group's walk stays the whole text's.
struct MatchPath {
    explicit MatchPath(const char* uri) : whole(uri), length(uri ? std::strlen(uri) : 0) {
        const size_t cut = uri ? std::strcspn(uri, ";") : 0;
        textLength = cut;
        if (uri && cut < length) {
            withoutParameters.assign(uri, cut);
            text = withoutParameters.c_str();
        } else {
            text = uri;
        }
    }
    MatchPath(const MatchPath&) = delete;
    MatchPath& operator=(const MatchPath&) = delete;

    const char* whole;
    size_t length;               // of the whole text
    const char* text = nullptr;  // null when there is no URI
    size_t textLength = 0;
    std::string withoutParameters;
};
