// Request-target handling: split, percent-decoding, dot-segment removal and
// Host validation.
#pragma once

#include <string>

namespace ap13 {

struct TargetParts {
    std::string host;  // from an absolute URI
    std::string path;  // still encoded
    std::string query;
    bool hasQuery = false;
};

// 0, or the HTTP status that refuses the target.
int splitTarget(const std::string& target, TargetParts& out);
// Decodes %XX; 400 for a malformed escape, 404 for an encoded "/" or NUL.
int unescapePath(const std::string& in, std::string& out);
// Removes "." and ".." segments; false when ".." climbs above the root.
bool removeDotSegments(std::string& path);
// Lower-cased host name without port; false when malformed.
bool parseHostHeader(const std::string& value, std::string& host);

}  // namespace ap13
