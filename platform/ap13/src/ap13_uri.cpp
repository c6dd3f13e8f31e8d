#include "ap13_uri.h"

#include <cctype>
#include <vector>

namespace ap13 {

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

int splitTarget(const std::string& target, TargetParts& out) {
    std::string rest = target;
    if (target.find('#') != std::string::npos) return 400;
    if (rest[0] != '/') {
        size_t scheme = rest.find("://");
        if (scheme == std::string::npos) return 400;
        std::string s = rest.substr(0, scheme);
        for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (s != "http" && s != "https") return 400;
        size_t pathStart = rest.find_first_of("/?", scheme + 3);
        out.host = rest.substr(scheme + 3, pathStart == std::string::npos ? std::string::npos : pathStart - scheme - 3);
        if (out.host.empty() || out.host.find('@') != std::string::npos) return 400;
        rest = pathStart == std::string::npos ? "/" : rest.substr(pathStart);
        if (rest[0] == '?') rest = "/" + rest;
    }
    size_t q = rest.find('?');
    out.path = rest.substr(0, q);
    if (q != std::string::npos) {
        out.hasQuery = true;
        out.query = rest.substr(q + 1);
    }
    return 0;
}

int unescapePath(const std::string& in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        if (i + 2 >= in.size() || hex(in[i + 1]) < 0 || hex(in[i + 2]) < 0) return 400;
        char c = static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
        if (c == '/' || c == '\0') return 404;
        out += c;
        i += 2;
    }
    return 0;
}

bool removeDotSegments(std::string& path) {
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

bool parseHostHeader(const std::string& value, std::string& host) {
    std::string v = value;
    if (v.empty()) return false;
    std::string name = v, port;
    if (v[0] == '[') {
        size_t close = v.find(']');
        if (close == std::string::npos) return false;
        name = v.substr(0, close + 1);
        port = v.substr(close + 1);
        if (!port.empty() && port[0] != ':') return false;
        if (!port.empty()) port = port.substr(1);
    } else {
        size_t colon = v.find(':');
        if (colon != std::string::npos) {
            name = v.substr(0, colon);
            port = v.substr(colon + 1);
        }
        for (char ch : name) {
            unsigned char c = static_cast<unsigned char>(ch);
            if (!std::isalnum(c) && c != '-' && c != '.' && c != '_') return false;
        }
    }
    for (char ch : port)
        if (!std::isdigit(static_cast<unsigned char>(ch)) || port.size() > 5) return false;
    // Modules read the port into 16 bits: a larger one must not wrap.
    if (!port.empty() && std::stol(port) > 65535) return false;
    if (name.empty()) return false;
    while (name.size() > 1 && name.back() == '.') name.pop_back();
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    host = name;
    return true;
}

}  // namespace ap13
