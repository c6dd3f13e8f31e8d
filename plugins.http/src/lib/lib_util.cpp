/*
 * Small text helpers for header lines, request paths and Host headers, plus a string hash.
 * encodeURI and uriTrimQuery take memory from the caller's pool, so their results last no longer
 * than the pool's memory, and they log a failure and return null. parseHostHeader writes into
 * caller buffers and falls back on the given host, the given port or the scheme's usual port.
 * skipWS, trim and isempty need a non-null string, while PLG_strcasestr and textHash accept null.
 */
#include "lib_util.h"

#include <strings.h>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "lib_mpool.h"
#include "ov_log.h"

namespace {

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes that travel percent-encoded in a request path.
bool needsEncoding(unsigned char c) {
    // Control bytes, the space, DEL and all bytes above it. This test also catches NUL, which
    // strchr below would otherwise match at the end of its list.
    if (c <= 0x20 || c >= 0x7F) return true;
    return std::strchr("\"#%<>?[\\]^`{|}", c) != nullptr;
}

}  // namespace

const char* skipWS(const char* text) {
    while (*text && isWhite(*text)) ++text;
    return text;
}

// Cuts at the last LF and then at the last CR, wherever they stand: "abc\r\n" becomes "abc", and
// "a\nb" becomes "a". Spaces and tabs stay.
int trim(char* text) {
    if (char* lf = std::strrchr(text, '\n')) *lf = '\0';
    if (char* cr = std::strrchr(text, '\r')) *cr = '\0';
    return 1;
}

int isempty(const char* text) { return *skipWS(text) == '\0' ? 1 : 0; }

// An empty needle matches at the start of any non-empty haystack, but an empty haystack gives null
// whatever the needle.
const char* PLG_strcasestr(const char* haystack, const char* needle) {
    if (!haystack || !needle || !*haystack) return nullptr;
    const size_t length = std::strlen(needle);
    for (const char* p = haystack; *p; ++p) {
        if (strncasecmp(p, needle, length) == 0) return p;
    }
    return nullptr;
}

// Percent signs are encoded too, so "%20" turns into "%2520"; the input must not be encoded
// already. A "?" becomes "%3F", so a query has to be kept out of it.
char* encodeURI(MPool* pool, const char* uri) {
    if (!pool || !uri) {
        OV_LOG_ERROR("lib_util: encodeURI: Null memory pool or uri (%p, %p)", static_cast<void*>(pool),
                     static_cast<const void*>(uri));
        return nullptr;
    }
    const size_t length = std::strlen(uri);
    char* encoded = nullptr;
    // Each byte may grow to three, plus the NUL. The limit keeps that sum within int32_t: the
    // longest accepted length, 715827881, needs 2147483644 bytes.
    if (length < (static_cast<size_t>(INT32_MAX) - 1) / 3)
        encoded = static_cast<char*>(mpoolAlloc(pool, static_cast<int32_t>(length * 3 + 1)));
    if (!encoded) {
        OV_LOG_ERROR("lib_util: encodeURI: Failed to allocate memory for encoded URI.");
        return nullptr;
    }
    static const char hex[] = "0123456789ABCDEF";
    char* out = encoded;
    // Read as unsigned so that bytes from 0x80 up give valid table indexes: 0xE9 becomes "%E9".
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(uri); *p; ++p) {
        if (needsEncoding(*p)) {
            *out++ = '%';
            *out++ = hex[*p >> 4];
            *out++ = hex[*p & 0x0F];
        } else {
            *out++ = static_cast<char>(*p);
        }
    }
    *out = '\0';
    return encoded;
}

// Without a "?" the argument itself is returned, otherwise a pool copy, so the result may share
// the caller's memory. "/a/b?x=1" gives "/a/b"; "?x=1" gives null because nothing would remain.
const char* uriTrimQuery(MPool* pool, const char* uri) {
    if (!pool) {
        OV_LOG_ERROR("lib_util: uriTrimQuery: Null pool.");
        return nullptr;
    }
    if (!uri) {
        OV_LOG_ERROR("lib_util: uriTrimQuery: Null uri.");
        return nullptr;
    }
    const char* question = std::strchr(uri, '?');
    if (!question) {
        OV_LOG_DEBUG("lib_util: uriTrimQuery: No query in '%s' to be trimmed.", uri);
        return uri;
    }
    if (question == uri) {
        OV_LOG_ERROR("lib_util: uriTrimQuery: Zero length uri.");
        return nullptr;
    }
    const size_t length = static_cast<size_t>(question - uri);
    char* trimmed = nullptr;
    if (length < static_cast<size_t>(INT32_MAX))
        trimmed = static_cast<char*>(mpoolAlloc(pool, static_cast<int32_t>(length + 1)));
    if (!trimmed) {
        OV_LOG_ERROR("lib_util: uriTrimQuery: Failed to allocate memory");
        return nullptr;
    }
    std::memcpy(trimmed, uri, length);
    trimmed[length] = '\0';
    OV_LOG_DEBUG("lib_util: uriTrimQuery: '%s' trimmed to '%s'.", uri, trimmed);
    return trimmed;
}

namespace {

// The port after the separator.  Anything that is not a number from 1 to
// 65535 gives 0, which the caller replaces by the default port; atoi would
// overflow on long digit runs.
int parsePort(const char* text) {
    long value = 0;
    const char* p = skipWS(text);
    if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        value = value * 10 + (*p - '0');
        // Tested after each digit, so the value cannot overflow: "70000" is refused at its fifth
        // digit. Reading stops at the first non-digit, so "8080 " gives 8080.
        if (value > 65535) return 0;
    }
    return static_cast<int>(value);
}

int defaultPortFor(const char* scheme) {
    OV_LOG_DEBUG("lib_util: parseHostHeader: Defaulting port for scheme '%s'", scheme);
    if (strcasecmp(scheme, "http") == 0) return 80;
    if (strcasecmp(scheme, "https") == 0) return 443;
    OV_LOG_WARN("lib_util: parseHostHeader: Unrecognized scheme '%s'", scheme);
    return 80;
}

// Copies what of text fits in size - 1 bytes and ends the copy: strncpy
// would also fill the rest of the buffer with NULs, lines nobody reads.
void copyTruncated(char* to, const char* text, size_t size) {
    // The size must be at least 1, or size - 1 would wrap around; parseHostHeader rejects a zero
    // hostOutSize for this reason.
    const size_t length = strnlen(text, size - 1);
    std::memcpy(to, text, length);
    to[length] = '\0';
}

}  // namespace

// "[::1]:8443" gives "::1" and 8443. "a.example" with scheme https gives 443, but "a.example:x"
// gives defaultPort, as an unusable port does not consult the scheme. A null header gives
// defaultHost and defaultPort. When 0 is returned the outputs have not been written.
int parseHostHeader(const char* hostHeader, const char* scheme, char* hostOut, size_t hostOutSize, int* portOut,
                    const char* defaultHost, int defaultPort) {
    if (!scheme || !hostOut || !defaultHost || !portOut || hostOutSize == 0) {
        OV_LOG_ERROR("lib_util: parseHostHeader: Null pointer (%p, %p, %p, %p)", static_cast<const void*>(scheme),
                     static_cast<void*>(hostOut), static_cast<const void*>(defaultHost), static_cast<void*>(portOut));
        return 0;
    }

    char copy[512];
    const char* host = defaultHost;
    int port = defaultPort;
    if (hostHeader) {
        copyTruncated(copy, hostHeader, sizeof copy);
        char* separator = nullptr;
        host = copy;
        if (copy[0] == '[') {
            char* close = std::strchr(copy, ']');
            if (!close) {
                OV_LOG_ERROR("lib_util: parseHostHeader: invalid IPv6 format |%s|", copy);
                return 0;
            }
            *close = '\0';
            host = copy + 1;
            // The search starts after the bracket because the address itself contains colons.
            separator = std::strchr(close + 1, ':');
        } else {
            separator = std::strchr(copy, ':');
            if (separator) *separator = '\0';
        }
        if (separator) {
            port = parsePort(separator + 1);
            if (port < 1) port = defaultPort;
        } else {
            port = defaultPortFor(scheme);
        }
    }

    copyTruncated(hostOut, host, hostOutSize);
    *portOut = port;
    OV_LOG_DEBUG("lib_util: parseHostHeader: Host: '%s', port %d", hostOut, port);
    return 1;
}

// Multiplies by 33 and adds each byte, wrapping at 32 bits: "ab" gives 97 * 33 + 98 = 3299. Null
// and the empty string both give 0, and case matters. Unsigned bytes keep the result independent
// of whether char is signed.
uint32_t textHash(const char* text) {
    uint32_t hash = 0;
    if (!text) return hash;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) hash = hash * 33u + *p;
    return hash;
}
