/*
 * Turns a parsed request into an Answer without doing any I/O. buildAnswer first handles the two
 * plug-in paths, which ignore the switches; other requests go through readSwitches, whose values
 * choose the status, framing, headers and body. Session affinity is kept in the cookie itself, as
 * an id followed by clone ids, so no session table is needed here. The head is built without its
 * closing blank line, so more header lines can still be appended.
 */
#include <random>
#include <string>
#include <vector>

#include "appserver_sim.h"

namespace appsim {

namespace {

std::string queryOf(const std::string& target) {
    size_t q = target.find('?');
    return q == std::string::npos ? "" : target.substr(q + 1);
}

// sim_NAME from the query, overridden by the header X-Sim-NAME.
std::string switchValue(const http1::MessageHead& head, const std::string& name) {
    // A header that is present wins even when its value is empty, and its value is taken as it
    // stands; query values are percent-decoded.
    std::string headerName = "X-Sim-" + name;
    if (const std::string* v = head.find(headerName)) return *v;
    std::string query = queryOf(head.target), key = "sim_" + name + "=";
    for (size_t pos = 0; pos <= query.size();) {
        size_t amp = query.find('&', pos);
        std::string item = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        // The key includes the equals sign, so sim_pt does not match sim_ptver. The first match
        // wins.
        if (item.compare(0, key.size(), key) == 0) return percentDecode(item.substr(key.size()));
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return "";
}

// Empty, non-numeric or out-of-range text gives the fallback. std::stol stops at the first
// non-digit, so "12ab" gives 12.
long number(const std::string& s, long fallback) {
    try {
        return s.empty() ? fallback : std::stol(s);
    } catch (...) {
        return fallback;
    }
}

// Four zeros and 19 random characters, 23 in all. The alphabet has 64 characters (sizeof also
// counts the terminating NUL) and lacks the default clone separator, which would otherwise split
// the id. The generator is per thread, so concurrent requests need no lock.
std::string newSessionId() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string id = "0000";
    for (int i = 0; i < 19; ++i) id += alphabet[rng() % (sizeof alphabet - 1)];
    return id;
}

// The value of the session cookie, when the request has one.
std::string sessionCookie(const http1::MessageHead& head, const std::string& name) {
    for (const auto& h : head.headers) {
        if (!http1::equalsNoCase(h.name, "Cookie")) continue;
        std::string v = h.value;
        for (size_t pos = 0; pos < v.size();) {
            size_t semi = v.find(';', pos);
            std::string item(http1::trimOws(v.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos)));
            // Comparing the name together with "=" keeps a longer cookie name with the same prefix
            // from matching.
            if (item.compare(0, name.size() + 1, name + "=") == 0) return item.substr(name.size() + 1);
            if (semi == std::string::npos) break;
            pos = semi + 1;
        }
    }
    return "";
}

// A Set-Cookie value when this server must (re)claim the session: no
// session yet, or one whose clone ids do not name this server.
std::string sessionCookieToSet(const http1::MessageHead& head, const Options& opt, const Switches& sw) {
    // Without a clone id there is no affinity to express, and "0" turns the cookie off for this
    // request.
    if (opt.cloneId.empty() || sw.cookie == "0") return "";
    std::string current = sessionCookie(head, opt.cookieName);
    std::string id;
    // Splits the value at the separator: with ':' the cookie "0000abc:s1:s2" gives the id
    // "0000abc" and the clones "s1" and "s2". Server s2 finds itself and sets nothing; server s3
    // answers "0000abc:s3", keeping the id but replacing the clone list.
    if (!current.empty() && sw.cookie != "new") {
        std::vector<std::string> parts;
        size_t pos = 0;
        for (;;) {
            size_t sep = current.find(opt.cloneSeparator, pos);
            parts.push_back(current.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos));
            if (sep == std::string::npos) break;
            pos = sep + 1;
        }
        // Starts at 1 because part 0 is the session id, which must not be taken for a clone id.
        for (size_t i = 1; i < parts.size(); ++i)
            if (parts[i] == opt.cloneId) return "";
        id = parts[0];
    }
    // Still empty when there was no cookie, when a new session was asked for, or when the value
    // began with the separator.
    if (id.empty()) id = newSessionId();
    return opt.cookieName + "=" + id + opt.cloneSeparator + opt.cloneId + "; Path=/";
}

}  // namespace

// Decodes %XX and turns '+' into a space. A '%' without two hex digits after it is copied
// unchanged, so "100%" stays "100%" and std::stoi sees valid digits only.
std::string percentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

// Other codes get a neutral phrase, since a test may ask for any status from 100 to 999.
const char* reasonFor(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// Each switch that is missing or unreadable falls back to the server's option or to the default in
// Switches, so a plain request gets the configured behaviour.
Switches readSwitches(const http1::MessageHead& head, const Options& opt) {
    Switches sw;
    sw.delayMs = static_cast<int>(number(switchValue(head, "delay"), opt.delayMs));
    sw.status = static_cast<int>(number(switchValue(head, "status"), opt.status));
    // The status line needs a three-digit code; 99 or 1000 falls back to the configured status.
    if (sw.status < 100 || sw.status > 999) sw.status = opt.status;
    sw.closeAfter = number(switchValue(head, "close"), -1);
    std::string framing = switchValue(head, "framing");
    // An unknown word leaves the default, "length".
    if (framing == "chunked" || framing == "close" || framing == "length") sw.framing = framing;
    if (framing.empty() && head.major == 1 && head.minor == 0) sw.framing = "length";
    sw.size = number(switchValue(head, "size"), 0);
    sw.partitionTable = switchValue(head, "pt");
    sw.tableVersion = switchValue(head, "ptver");
    sw.cookie = switchValue(head, "cookie");
    sw.extraHeader = switchValue(head, "header");
    sw.body = switchValue(head, "body");
    std::string type = switchValue(head, "type");
    if (!type.empty()) sw.contentType = type;
    return sw;
}

Answer buildAnswer(const http1::MessageHead& head, const std::string& body, const Options& opt, long count) {
    Answer a;
    // Without a '?' find returns npos and substr keeps the whole target.
    std::string path = head.target.substr(0, head.target.find('?'));
    a.headOnly = head.method == "HEAD";
    // The plug-in's extended handshake.
    if (head.method == "HEAD" && path == "/_OV/EH") {
        // The handshake status is set apart from the ordinary one, so a server can refuse
        // handshakes while still answering requests, or the reverse.
        a.status = opt.handshakeStatus;
        a.head = "HTTP/1.1 " + std::to_string(a.status) + " " + reasonFor(a.status) + "\r\n";
        return a;
    }
    // The plug-in's partition-table request.
    if (path == "/_OV/PT") {
        // A server without a partition table answers 404 and sends no table headers.
        a.status = opt.partitionTable.empty() ? 404 : 200;
        a.head = "HTTP/1.1 " + std::to_string(a.status) + " " + reasonFor(a.status) + "\r\n";
        if (!opt.partitionTable.empty())
            a.head += "$OVPT: " + opt.partitionTable + "\r\n_OV_HAPRT_WLMVERSION: " + opt.tableVersion + "\r\n";
        return a;
    }
    Switches sw = readSwitches(head, opt);
    a.status = sw.status;
    a.framing = sw.framing;
    a.closeAfter = sw.closeAfter;
    a.delayMs = sw.delayMs;
    a.head = "HTTP/1.1 " + std::to_string(a.status) + " " + reasonFor(a.status) + "\r\n";
    a.head += "Content-Type: " + sw.contentType + "\r\nX-Server-Name: " + opt.name + "\r\n";
    if (!opt.cloneId.empty()) a.head += "X-Clone-Id: " + opt.cloneId + "\r\n";
    // Empty when the request's cookie already names this server, so a settled session gets no
    // further Set-Cookie.
    std::string cookie = sessionCookieToSet(head, opt, sw);
    if (!cookie.empty()) a.head += "Set-Cookie: " + cookie + "\r\n";
    // A table when asked for, or when the plug-in's stored version differs.
    std::string table = sw.partitionTable, version = sw.tableVersion;
    // A request without this header gets no unasked table. With version "2" configured, a request
    // carrying "1" gets the table and one carrying "2" does not. A table named by the pt switch
    // takes precedence.
    const std::string* theirs = head.find("_OV_HAPRT_WLMVERSION");
    if (table.empty() && !opt.partitionTable.empty() && theirs && *theirs != opt.tableVersion) {
        table = opt.partitionTable;
        version = opt.tableVersion;
    }
    if (!table.empty())
        a.head +=
            "$OVPT: " + table + "\r\n_OV_HAPRT_WLMVERSION: " + (version.empty() ? opt.tableVersion : version) + "\r\n";
    // A value containing a line break is dropped whole, because it would add further header lines
    // or end the head early.
    if (!sw.extraHeader.empty() && sw.extraHeader.find_first_of("\r\n") == std::string::npos)
        a.head += sw.extraHeader + "\r\n";
    if (!sw.body.empty()) {
        a.body = sw.body;
    } else {
        // The echo shows the test what reached this server: the request line, each header in
        // order, and the body after an empty line.
        a.body = "server=" + opt.name + "\nclone=" + opt.cloneId + "\ncount=" + std::to_string(count) +
                 "\nrequest=" + head.firstLine + "\n";
        for (const auto& h : head.headers) a.body += "header=" + h.name + ": " + h.value + "\n";
        a.body += "body-length=" + std::to_string(body.size()) + "\n\n" + body;
    }
    // Only lengthens: a 40-byte body with size 100 gets 60 'x' bytes, while a smaller or negative
    // size leaves it alone. The signed comparison keeps a negative size from becoming a huge
    // unsigned one.
    if (sw.size > static_cast<long>(a.body.size())) a.body.append(static_cast<size_t>(sw.size) - a.body.size(), 'x');
    return a;
}

}  // namespace appsim
