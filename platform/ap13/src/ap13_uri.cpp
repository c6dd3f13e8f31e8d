/*
 * Breaks a request target into host, path and query, and checks and normalizes paths and Host
 * values. splitTarget leaves the path encoded; unescapePath decodes it, and removeDotSegments
 * belongs after that, since a ".." written as "%2e%2e" is a segment only once decoded. The
 * functions share no state and report refusal through their result, as an HTTP status or as false.
 */
#include "ap13_uri.h"

#include <cctype>
#include <string_view>
#include <vector>

namespace ap13 {

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Host names are ASCII; the C locale's classes, without a call per byte.
bool isAsciiAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Expects a fresh out: host, query and hasQuery are written only when the target has them.
int splitTarget(const std::string& target, TargetParts& out) {
    std::string_view rest = target;
    if (target.find('#') != std::string::npos) return 400;
    // Declared at this level because rest may become a view into it and is read until the end.
    std::string rooted;  // an absolute URI's "?query" without a path, as "/?query"
    if (rest.empty() || rest[0] != '/') {
        size_t scheme = rest.find("://");
        if (scheme == std::string_view::npos) return 400;
        std::string s(rest.substr(0, scheme));
        for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (s != "http" && s != "https") return 400;
        size_t pathStart = rest.find_first_of("/?", scheme + 3);
        out.host = rest.substr(scheme + 3, pathStart == std::string_view::npos ? std::string_view::npos
                                                                                : pathStart - scheme - 3);
        if (out.host.empty() || out.host.find('@') != std::string::npos) return 400;
        rest = pathStart == std::string_view::npos ? std::string_view("/") : rest.substr(pathStart);
        if (rest[0] == '?') {
            rooted = "/" + std::string(rest);
            rest = rooted;
        }
    }
    // A bare "?" still sets hasQuery, with an empty query.
    size_t q = rest.find('?');
    out.path = rest.substr(0, q);
    if (q != std::string_view::npos) {
        out.hasQuery = true;
        out.query = rest.substr(q + 1);
    }
    return 0;
}

int unescapePath(const std::string& in, std::string& out) {
    if (in.find('%') == std::string::npos) {  // the usual path: nothing to decode
        out = in;
        return 0;
    }
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // Both digits must lie inside the string: "%4" is refused, while "%41" gives 4 * 16 + 1 =
        // 65, "A".
        if (i + 2 >= in.size() || hex(in[i + 1]) < 0 || hex(in[i + 2]) < 0) return 400;
        char c = static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
        // A decoded slash would pass for a separator, and a NUL would cut the path short where it
        // is used as a C string.
        if (c == '/' || c == '\0') return 404;
        // Decoding happens once: "%2541" comes out as "%41" and stays so.
        out += c;
        i += 2;
    }
    return 0;
}

// "/a/./b/../c" becomes "/a/c" and "/a/b/.." becomes "/a/". On false the path is unchanged.
bool removeDotSegments(std::string& path) {
    // Without a segment that begins with a dot the path stays as it is.
    if (!path.empty() && path[0] == '/' && path.find("/.") == std::string::npos) return true;
    std::vector<std::string> kept;
    bool endsInDir = false;
    size_t i = 1;
    for (;;) {
        size_t next = path.find('/', i);
        std::string seg = path.substr(i, next == std::string::npos ? std::string::npos : next - i);
        endsInDir = false;
        if (seg == "..") {
            if (kept.empty()) return false;
            kept.pop_back();
            endsInDir = true;
        } else if (seg == ".") {
            endsInDir = true;
        } else {
            // Empty segments are kept too, so double slashes survive and a final slash comes back
            // through the last, empty segment.
            kept.push_back(seg);
        }
        if (next == std::string::npos) break;
        i = next + 1;
    }
    std::string out;
    for (const auto& seg : kept) out += "/" + seg;
    if (out.empty() || (endsInDir && out.back() != '/')) out += "/";
    path = out;
    return true;
}

// The port is checked but not returned, and host is written only on success. Trailing dots are
// dropped, so "Example.com.:80" gives "example.com".
bool parseHostHeader(const std::string& value, std::string& host) {
    std::string_view v = value;
    if (v.empty()) return false;
    std::string_view name = v, port;
    // Colons inside brackets belong to an IPv6 address: "[::1]:8080" splits into "[::1]" and
    // "8080".
    if (v[0] == '[') {
        size_t close = v.find(']');
        if (close == std::string_view::npos) return false;
        name = v.substr(0, close + 1);
        port = v.substr(close + 1);
        if (!port.empty() && port[0] != ':') return false;
        if (!port.empty()) port.remove_prefix(1);
    } else {
        // Splitting at the first colon puts a second one into the port, where the digit check
        // refuses it.
        size_t colon = v.find(':');
        if (colon != std::string_view::npos) {
            name = v.substr(0, colon);
            port = v.substr(colon + 1);
        }
        for (unsigned char c : name)
            if (!isAsciiAlnum(c) && c != '-' && c != '.' && c != '_') return false;
    }
    // Five digits keep the sum at 99999 or less, within an int. An empty port, as in "host:",
    // passes.
    if (port.size() > 5) return false;
    int portNumber = 0;
    for (unsigned char c : port) {
        if (c < '0' || c > '9') return false;
        portNumber = portNumber * 10 + (c - '0');
    }
    // Modules read the port into 16 bits: a larger one must not wrap.
    if (portNumber > 65535) return false;
    if (name.empty()) return false;
    while (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
    host.assign(name);
    for (char& ch : host)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
    return true;
}

}  // namespace ap13
