// Strict parsing of HTTP/1.x message heads and request-body framing, shared
// by the host, the sample application server and the tests' client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http1 {

struct HeaderField {
    std::string name;
    std::string value;
};

struct MessageHead {
    std::string firstLine;
    // Request: method, target, version.  Response: version, status, reason.
    std::string method, target, version;
    int status = 0;
    std::string reason;
    int major = 1, minor = 1;
    std::vector<HeaderField> headers;

    // Empties the head for the next parse, keeping what its texts and its
    // header list have room for.
    void clear() {
        firstLine.clear();
        method.clear();
        target.clear();
        version.clear();
        status = 0;
        reason.clear();
        major = minor = 1;
        headers.clear();
    }
    const std::string* find(std::string_view name) const;  // first, any case
    size_t count(std::string_view name) const;
};

struct HeadLimits {
    size_t firstLine = 8190;  // LimitRequestLine
    size_t fieldCount = 100;  // LimitRequestFields
    size_t fieldSize = 8190;  // LimitRequestFieldsize
};

enum class HeadStatus { complete, incomplete, error };

struct HeadResult {
    HeadStatus status = HeadStatus::incomplete;
    size_t consumed = 0;  // bytes of the head, with its empty line
    int httpStatus = 0;   // for errors: 400, 414, 431, 505
    const char* reason = "";
};

HeadResult parseRequestHead(std::string_view buf, const HeadLimits& limits, MessageHead& out);
HeadResult parseResponseHead(std::string_view buf, const HeadLimits& limits, MessageHead& out);

struct BodyFraming {
    enum Kind { noBody, byLength, chunked } kind = noBody;
    uint64_t length = 0;
    int httpStatus = 0;  // non-zero: the request is refused (400, 501)
    const char* reason = "";
};

// How a request's body is delimited.  Refuses what could be read two ways:
// Content-Length together with Transfer-Encoding, differing Content-Lengths,
// malformed lengths, and transfer codings other than "chunked".
BodyFraming requestBodyFraming(const MessageHead& head);

bool equalsNoCase(std::string_view a, std::string_view b);
bool containsTokenNoCase(std::string_view list, std::string_view token);  // comma list
std::string_view trimOws(std::string_view s);

}  // namespace http1
