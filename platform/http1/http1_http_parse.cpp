/*
 * Turns raw bytes into a MessageHead, or into an error carrying the HTTP status to answer, and
 * keeps no state between calls. parseHead does the shared work: it skips blank lines, gives the
 * first line to the request or status line parser it was handed, then splits header fields until
 * an empty line. An incomplete head is parsed again from its start once more bytes are there.
 * requestBodyFraming works on the finished head and decides how the body is delimited. The
 * case-insensitive comparison serves both that decision and the header look-ups.
 */
#include "http1_http_parse.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace http1 {

namespace {

// ASCII only, as the protocol's tokens are (and as the C locale, the only
// one these processes run in, has it): no locale lookup per character.
constexpr unsigned char asciiLower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

constexpr bool isAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool tcharByRule(unsigned char c) {
    if (isAsciiAlnum(c)) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

// Every method and field name is checked byte by byte: one look-up each.
struct TcharTable {
    bool is[256] = {};
    constexpr TcharTable() {
        for (int c = 0; c < 256; ++c) is[c] = tcharByRule(static_cast<unsigned char>(c));
    }
};
constexpr TcharTable tchars;

// The unsigned parameter keeps bytes from 0x80 upwards at indexes 128 to 255; a signed char would
// index before the table.
bool isTchar(unsigned char c) { return tchars.is[c]; }

bool isToken(std::string_view s) {
    // Without this an empty method, or a field line that starts with its colon, would pass as a
    // token.
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!isTchar(c)) return false;
    return true;
}

HeadResult fail(int status, const char* reason) {
    HeadResult r;
    r.status = HeadStatus::error;
    r.httpStatus = status;
    r.reason = reason;
    return r;
}

// One line from `pos`: its text without the line end, or npos when the line
// is not complete yet.
size_t lineEnd(std::string_view buf, size_t pos) { return buf.find('\n', pos); }

// Removes at most one '\r', so "a\r\r\n" still has one at its end, which the callers' own checks
// then refuse.
std::string_view lineText(std::string_view buf, size_t pos, size_t lf) {
    std::string_view line = buf.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Tabs and bytes from 0x80 upwards pass; a caller that forbids tabs has to look for them itself.
bool hasBadControl(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    return false;
}

bool parseVersion(std::string_view v, int& major, int& minor) {
    // The size is tested first, so the fixed indexes 5 to 7 are within the view. Both numbers are
    // single digits: "HTTP/1.1" fits, "HTTP/1.10" does not.
    if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || !std::isdigit(static_cast<unsigned char>(v[5])) || v[6] != '.' ||
        !std::isdigit(static_cast<unsigned char>(v[7])))
        return false;
    major = v[5] - '0';
    minor = v[7] - '0';
    return true;
}

using FirstLineParser = HeadResult (*)(std::string_view line, MessageHead& out);

HeadResult parseRequestLine(std::string_view line, MessageHead& out) {
    // Exactly two spaces must be present. "GET  / HTTP/1.1" has three and is refused rather than
    // read with an empty or shifted target.
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return fail(400, "malformed request line");
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!isToken(method) || target.empty() || hasBadControl(target) || target.find('\t') != std::string_view::npos)
        return fail(400, "malformed request line");
    if (!parseVersion(version, out.major, out.minor)) return fail(400, "malformed protocol version");
    // Tested after the syntax, so a well-formed "HTTP/2.0" gets 505 while garbage in its place
    // gets 400.
    if (out.major != 1) return fail(505, "unsupported protocol version");
    out.method = method;
    out.target = target;
    out.version = version;
    return HeadResult{HeadStatus::complete, 0, 0, ""};
}

HeadResult parseStatusLine(std::string_view line, MessageHead& out) {
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || !parseVersion(line.substr(0, sp1), out.major, out.minor))
        return fail(400, "malformed status line");
    std::string_view rest = line.substr(sp1 + 1);
    // Three digits must be followed by a space or by nothing, so "200" and "200 OK" pass and
    // "2000" fails.
    if (rest.size() < 3 || !std::isdigit(static_cast<unsigned char>(rest[0])) ||
        !std::isdigit(static_cast<unsigned char>(rest[1])) || !std::isdigit(static_cast<unsigned char>(rest[2])) ||
        (rest.size() > 3 && rest[3] != ' '))
        return fail(400, "malformed status line");
    out.version = line.substr(0, sp1);
    out.status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
    // With "200 " the size is 4 and the reason is empty; text can begin only at index 4.
    out.reason = rest.size() > 4 ? rest.substr(4) : std::string_view();
    return HeadResult{HeadStatus::complete, 0, 0, ""};
}

HeadResult parseHead(std::string_view buf, const HeadLimits& limits, MessageHead& out, FirstLineParser first,
                     int lineTooLongStatus) {
    size_t pos = 0;
    // Empty lines before a request line are ignored, a few of them.
    for (int blanks = 0;; ++blanks) {
        if (pos < buf.size() && buf[pos] == '\n')
            pos += 1;
        else if (pos + 1 < buf.size() && buf[pos] == '\r' && buf[pos + 1] == '\n')
            pos += 2;
        else
            break;
        // The counter starts at 0 and is tested after a skip, so eight empty lines pass and the
        // ninth fails.
        if (blanks == 8) return fail(400, "too many empty lines");
    }
    size_t lf = lineEnd(buf, pos);
    if (lf == std::string_view::npos) {
        // The extra byte allows for a '\r' whose '\n' has not arrived: a line of exactly the
        // permitted length must not be refused while its end is still under way.
        if (buf.size() - pos > limits.firstLine + 1) return fail(lineTooLongStatus, "request line too long");
        return HeadResult{};
    }
    std::string_view line = lineText(buf, pos, lf);
    if (line.size() > limits.firstLine) return fail(lineTooLongStatus, "request line too long");
    // lineText has already taken the '\r' of the line end, so one found here stands inside the
    // line.
    if (line.find('\r') != std::string_view::npos) return fail(400, "stray carriage return");
    // Until the first line is complete, `out` keeps its former content. From here on an incomplete
    // or failed parse leaves it partly filled, so it is to be used only after a complete result.
    out.clear();
    out.firstLine = line;
    // Room for a browser's usual fields at once, rather than regrowing
    // (and moving every field) at the first, second, fourth and eighth.
    out.headers.reserve(std::min<size_t>(limits.fieldCount, 16));
    HeadResult fr = first(line, out);
    if (fr.status == HeadStatus::error) return fr;
    pos = lf + 1;
    for (;;) {
        lf = lineEnd(buf, pos);
        if (lf == std::string_view::npos) {
            if (buf.size() - pos > limits.fieldSize + 1) return fail(431, "header field too large");
            return HeadResult{};
        }
        line = lineText(buf, pos, lf);
        pos = lf + 1;
        // `pos` has already moved past this line, so the empty line counts as part of the head.
        if (line.empty()) break;
        if (line.size() > limits.fieldSize) return fail(431, "header field too large");
        // Tested before the field is added, so exactly fieldCount fields are accepted.
        if (out.headers.size() >= limits.fieldCount) return fail(400, "too many header fields");
        if (line[0] == ' ' || line[0] == '\t') return fail(400, "folded header line");
        size_t colon = line.find(':');
        // The token check covers the whole text before the colon, so "Host : a" is refused for its
        // space instead of being stored under an odd name.
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon)))
            return fail(400, "malformed header field");
        std::string_view value = trimOws(line.substr(colon + 1));
        // trimOws leaves '\r' alone, so a carriage return anywhere in the value is caught here, as
        // is a zero byte.
        for (unsigned char c : value)
            if ((c < 0x20 && c != '\t') || c == 0x7f) return fail(400, "control character in header field");
        out.headers.push_back(HeaderField{std::string(line.substr(0, colon)), std::string(value)});
    }
    HeadResult ok;
    ok.status = HeadStatus::complete;
    // Counted from the start of `buf`, skipped empty lines included, which makes it the offset of
    // the first byte after the head.
    ok.consumed = pos;
    return ok;
}

bool parseDecimal(std::string_view s, uint64_t& out) {
    // Eighteen digits give at most 10^18 - 1, which fits in 64 bits, so the loop cannot overflow.
    // Leading zeros count towards the eighteen.
    if (s.empty() || s.size() > 18) return false;
    uint64_t v = 0;
    for (unsigned char c : s) {
        if (!std::isdigit(c)) return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// Eight bytes at once, their ASCII capitals made small: header names are
// compared many times per message, and most are longer than a word.
uint64_t lowerWord(uint64_t x) {
    constexpr uint64_t high = 0x8080808080808080ULL;
    const uint64_t seven = x & ~high;                         // each byte below 0x80, so no carries
    const uint64_t atLeastA = seven + 0x3f3f3f3f3f3f3f3fULL;  // high bit where the byte >= 'A'
    const uint64_t aboveZ = seven + 0x2525252525252525ULL;    // high bit where the byte > 'Z'
    // For 'A', 0x41 + 0x3f = 0x80 sets the high bit and 0x41 + 0x25 = 0x66 does not, so it counts
    // as a capital. For '[', 0x5b + 0x25 = 0x80 sets both and rules it out. The ~x term leaves
    // bytes from 0x80 upwards unchanged.
    const uint64_t capital = atLeastA & ~aboveZ & ~x & high;
    return x | (capital >> 2);  // 0x80 >> 2 is the 0x20 between the cases
}

// memcpy because `p` may have any alignment. The byte order does not matter, since words are only
// compared with words loaded the same way.
uint64_t loadWord(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

uint64_t loadHalf(const char* p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

}  // namespace

bool equalsNoCase(std::string_view a, std::string_view b) {
    const size_t n = a.size();
    if (n != b.size()) return false;
    const char* p = a.data();
    const char* q = b.data();
    // The last word (or half word) may overlap the one before: equal bytes
    // compared twice are still equal.
    if (n >= 8) {
        // The strict comparison leaves the last word to the return below. With n = 16 the loop
        // compares bytes 0 to 7 and the tail 8 to 15; with n = 12 the tail compares 4 to 11.
        for (size_t i = 0; i + 8 < n; i += 8)
            if (lowerWord(loadWord(p + i)) != lowerWord(loadWord(q + i))) return false;
        return lowerWord(loadWord(p + n - 8)) == lowerWord(loadWord(q + n - 8));
    }
    // Lengths 4 to 7 take two halves: for n = 5 these are bytes 0 to 3 and 1 to 4. Neither load
    // goes past the end.
    if (n >= 4)
        return lowerWord(loadHalf(p)) == lowerWord(loadHalf(q)) &&
               lowerWord(loadHalf(p + n - 4)) == lowerWord(loadHalf(q + n - 4));
    for (size_t i = 0; i < n; ++i)
        if (asciiLower(static_cast<unsigned char>(p[i])) != asciiLower(static_cast<unsigned char>(q[i]))) return false;
    return true;
}

// The result views the same memory as `s`, so it lives no longer than that. Text of nothing but
// blanks becomes empty.
std::string_view trimOws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool containsTokenNoCase(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        // Whole elements are compared, so "close" is not found in "closed, x". Without a comma,
        // substr takes all that is left.
        if (equalsNoCase(trimOws(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// The pointer refers into `headers` and is no longer valid once that vector is cleared or grows.
const std::string* MessageHead::find(std::string_view name) const {
    for (const auto& h : headers)
        if (equalsNoCase(h.name, name)) return &h.value;
    return nullptr;
}

size_t MessageHead::count(std::string_view name) const {
    size_t n = 0;
    for (const auto& h : headers) n += equalsNoCase(h.name, name) ? 1 : 0;
    return n;
}

HeadResult parseRequestHead(std::string_view buf, const HeadLimits& limits, MessageHead& out) {
    return parseHead(buf, limits, out, parseRequestLine, 414);
}

HeadResult parseResponseHead(std::string_view buf, const HeadLimits& limits, MessageHead& out) {
    return parseHead(buf, limits, out, parseStatusLine, 400);
}

// Errors leave `kind` at noBody, so a caller must look at httpStatus before it trusts the kind.
BodyFraming requestBodyFraming(const MessageHead& head) {
    BodyFraming f;
    bool haveLength = false;
    bool haveCoding = false;
    std::string coding;
    for (const auto& h : head.headers) {
        if (equalsNoCase(h.name, "Transfer-Encoding")) {
            // Repeated fields are joined as one list, so "gzip" and "chunked" in separate fields
            // become "gzip,chunked" and are refused below like the same list in one field.
            if (haveCoding) coding += ",";
            coding += h.value;
            haveCoding = true;
        } else if (equalsNoCase(h.name, "Content-Length")) {
            std::string_view list = h.value;
            // Each element must be a number: "5, 5" gives 5, "5, 6" conflicts, and "5," fails on
            // the empty text after its comma. f.length carries over from field to field, so
            // repeated fields are compared as well.
            for (;;) {
                size_t comma = list.find(',');
                uint64_t n = 0;
                if (!parseDecimal(trimOws(list.substr(0, comma)), n)) {
                    f.httpStatus = 400;
                    f.reason = "malformed Content-Length";
                    return f;
                }
                if (haveLength && n != f.length) {
                    f.httpStatus = 400;
                    f.reason = "conflicting Content-Length values";
                    return f;
                }
                haveLength = true;
                f.length = n;
                if (comma == std::string_view::npos) break;
                list.remove_prefix(comma + 1);
            }
        }
    }
    if (haveCoding) {
        // haveLength is tested rather than the length, so even "Content-Length: 0" conflicts with
        // a transfer coding.
        if (haveLength) {
            f.httpStatus = 400;
            f.reason = "both Content-Length and Transfer-Encoding";
            return f;
        }
        if (head.major == 1 && head.minor == 0) {
            f.httpStatus = 400;
            f.reason = "Transfer-Encoding in an HTTP/1.0 request";
            return f;
        }
        if (!equalsNoCase(trimOws(coding), "chunked")) {
            f.httpStatus = 501;
            f.reason = "unsupported Transfer-Encoding";
            return f;
        }
        f.kind = BodyFraming::chunked;
        return f;
    }
    // A length of 0 and no length at all both end as noBody, so byLength implies at least one byte
    // to read.
    f.kind = haveLength && f.length > 0 ? BodyFraming::byLength : BodyFraming::noBody;
    return f;
}

}  // namespace http1
