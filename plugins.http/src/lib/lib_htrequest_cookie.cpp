// Cookie headers of the outgoing request: replacing one cookie, finding the
// header that carries a cookie, and collecting every value of a cookie.
#include <cstring>

#include "lib_htrequest.h"
#include "lib_mpool.h"
#include "lib_util.h"
#include "ov_list.h"
#include "ov_log.h"

namespace {

// Every header of the request is asked this, several times per request: the
// name key sorts out the others without a look at their names.
constexpr uint32_t COOKIE_KEY = htheaderNameKey("Cookie", 6);

bool isCookieHeader(const HTHeader* h) {
    // A key of 0 is unknown, so the name itself decides. An equal key is not proof either, as it
    // covers only the length, the first and the last two characters: "Custie" has the same key as
    // "Cookie".
    return h && h->name && (!h->nameKey || h->nameKey == COOKIE_KEY) && htheaderNameIs(h->name, "Cookie");
}

// A comma ends a value too, so "a=1,2" gives a the value "1".
bool isCookieSeparator(char c) { return c == ';' || c == ','; }

// Appends every value of cookie name found in one Cookie header value to
// *values (created at the first match); false when the list cannot be made.
bool collectValues(const HTRequest* request, const char* text, const char* name, List** values) {
    const size_t nameLength = std::strlen(name);
    const char* p = text;
    for (;;) {
        // Each round handles one part of the text: for name a, "a=1; b=2; a=3" yields "1" and then
        // "3".
        p = skipWS(p);
        if (!*p) return true;
        const char* start = p;
        while (*p && *p != '=' && !isCookieSeparator(*p)) ++p;
        if (!*p) return true;
        // A part without '=' is passed over, as "flag" is in "flag; a=1".
        if (isCookieSeparator(*p)) {
            ++p;
            continue;
        }
        // Length and bytes must both agree, case included, so "a" does not match "ab=1".
        const bool matches = static_cast<size_t>(p - start) == nameLength && std::strncmp(start, name, nameLength) == 0;
        // Steps past the first '='; later ones belong to the value, so "a=b=c" gives "b=c".
        const char* valueStart = ++p;
        while (*p && !isCookieSeparator(*p)) ++p;
        if (matches) {
            const size_t length = static_cast<size_t>(p - valueStart);
            char* copy = static_cast<char*>(mpoolAlloc(request->pool, static_cast<int32_t>(length + 1)));
            // Made only at a match, so that a list still null at the end means the cookie was not
            // found.
            if (!*values) *values = listCreate();
            if (!*values || !copy) {
                OV_LOG_ERROR("lib_htrequest: htrequestGetCookieValue: failed to create list for %s cookie", name);
                return false;
            }
            std::memcpy(copy, valueStart, length);
            copy[length] = '\0';
            OV_LOG_DEBUG("lib_htrequest: htrequestGetCookieValue: name='%s', value='%s'", name, copy);
            listAddToTail(*values, copy);
        }
        // Steps over the separator but stays on the terminating null, which ends the next round.
        if (*p) ++p;
    }
}

}  // namespace

int htrequestSetCookie(HTRequest* request, const char* text) {
    if (!request || !text) return 0;
    OV_LOG_DEBUG("lib_htrequest: htrequestSetCookie: setting cookie header to |%s|", text);
    // A new header is built rather than the old one edited, because requests made by htrequestDup
    // share header objects and must keep their own value.
    HTHeader* cookie = htheaderCreate("Cookie", text, request->pool);
    if (!cookie) return 0;
    const char* equals = std::strchr(text, '=');
    if (!equals) {
        OV_LOG_ERROR("lib_htrequest: htrequestSetCookie: no '=' in cookie: |%s|", text);
        return 0;
    }
    // The '=' is part of the prefix: "id=5" gives length 3 and compares "id=", which "idx=1" does
    // not match.
    const size_t prefixLength = static_cast<size_t>(equals - text) + 1;
    int32_t i = 0;
    for (; i < request->maxHeaders && request->headers[i]; ++i) {
        HTHeader* h = request->headers[i];
        if (isCookieHeader(h) && h->value && std::strncmp(h->value, text, prefixLength) == 0) {
            OV_LOG_DEBUG("lib_htrequest: htrequestSetCookie: replacing |%s| with |%s|", h->value, text);
            // The slot already held a Cookie header, so neither the count nor the name filter
            // changes.
            request->headers[i] = cookie;
            return 1;
        }
    }
    if (i >= request->maxHeaders) {
        OV_LOG_ERROR("lib_htrequest: htrequestSetCookie: too many headers");
        return 0;
    }
    OV_LOG_DEBUG("lib_htrequest: htrequestSetCookie: adding new cookie");
    // Slot i is the first empty one, so the table's add puts it there.
    if (!htheaderTableAdd(request->headers, request->maxHeaders, &request->numHeaders, cookie)) return 0;
    // Without this the loops of the two cookie getters could end at once, taking the request to
    // have no Cookie header.
    htnameFilterAdd(request->headerNames, cookie->nameKey);
    return 1;
}

const char* htrequestGetCookie(const HTRequest* request, const char* name) {
    if (!request || !name) return nullptr;
    OV_LOG_DEBUG("lib_htrequest: htrequestGetCookie: Looking for cookie: '%s'", name);
    // The filter test ends the loop before its first round when no Cookie header was ever added.
    for (int32_t i = 0; i < request->numHeaders && htrequestMayHaveName(request, COOKIE_KEY); ++i) {
        const HTHeader* h = request->headers[i];
        // Matches the text anywhere, even inside a longer name: "id" finds "sid=3". The result is
        // the whole header value, not the value of one cookie.
        if (isCookieHeader(h) && h->value && std::strstr(h->value, name)) {
            OV_LOG_DEBUG("lib_htrequest: htrequestGetCookie: Returning cookie value: '%s'", h->value);
            return h->value;
        }
    }
    OV_LOG_DEBUG("lib_htrequest: htrequestGetCookie: No cookie found for: '%s'", name);
    return nullptr;
}

List* htrequestGetCookieValue(const HTRequest* request, const char* name) {
    if (!request || !name) return nullptr;
    OV_LOG_DEBUG("lib_htrequest: htrequestGetCookieValue: Looking for cookie: '%s'", name);
    List* values = nullptr;
    for (int32_t i = 0; i < request->numHeaders && htrequestMayHaveName(request, COOKIE_KEY); ++i) {
        const HTHeader* h = request->headers[i];
        if (!isCookieHeader(h) || !h->value) continue;
        if (!collectValues(request, h->value, name, &values)) {
            // Values found so far are dropped with the list, so the caller gets a complete list or
            // null, never a partial one. The copied texts stay in the pool.
            if (values) listDestroy(values);
            return nullptr;
        }
    }
    if (!values) OV_LOG_DEBUG("lib_htrequest: htrequestGetCookieValue: No cookie found for: '%s'", name);
    return values;
}
