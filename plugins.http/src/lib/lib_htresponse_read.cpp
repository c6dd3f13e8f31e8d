// Reading the head of the back end's answer: status line and headers, with
// continuation lines and values longer than one line buffer.
//
// A head that has arrived whole in the connection's read buffer (the usual
// case: a back end writes its head at once, and it fits in one read) is
// copied into the pool in one piece and parsed there in one pass: the
// texts of the answer are NUL-terminated in place and the header table
// points into that copy.  Anything else (a head arriving in pieces, one
// larger than the buffer, one holding a NUL byte) goes through the line
// reader, which gives the same answer line by line.
#include <strings.h>
#include <cstring>
#include <string>

#include "lib_ascii.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_rio.h"
#include "lib_stream.h"
#include "lib_util.h"
#include "ov_log.h"

namespace {

constexpr int LINE_SIZE = 8192;  // lines of at most 8191 characters
constexpr size_t LONG_HEADER_BUFFER = 409603;
constexpr size_t LONG_HEADER_LIMIT = 409600;

// Every line of a head held whole in the read buffer fits in a line buffer,
// so the one-pass parser never meets the long-line rules of the line reader.
static_assert(RIO_BUFFER_SIZE < LINE_SIZE - 2, "a buffered head line must fit a line buffer");

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One line of the head as read from the stream.
struct HeadLine {
    char text[LINE_SIZE];
    int length = 0;
    bool present = false;

    // A line without its line feed that filled the buffer: the physical
    // line goes on.
    bool isPartial() const { return length >= LINE_SIZE - 2 && text[length - 1] != '\n'; }
    // NUL bytes would make the header mean different things to different
    // readers; such a line is refused.
    bool hasNul() const { return std::strlen(text) != static_cast<size_t>(length); }
};

bool readHeadLine(Stream* stream, HeadLine& line) {
    line.present = readLineLength(stream, line.text, LINE_SIZE, &line.length) != nullptr;
    if (!line.present) line.length = 0;
    return line.present;
}

// Cuts the text at its last line feed, then at its last carriage return.
void trimValue(std::string& value) {
    size_t lf = value.rfind('\n');
    if (lf != std::string::npos) value.resize(lf);
    size_t cr = value.rfind('\r');
    if (cr != std::string::npos) value.resize(cr);
}

// The same cut on a text of length bytes ending where its last line feed
// was: only the carriage return is left to find.
void cutAtLastCarriageReturn(char* text, size_t length) {
    for (size_t i = length; i > 0; --i) {
        if (text[i - 1] == '\r') {
            text[i - 1] = '\0';
            return;
        }
    }
}

int failHead(HTResponse* response, Stream* stream, int32_t kind, const char* text, int line) {
    htresponseSetError(response, kind, text, line);
    // Whatever is left of the answer is unread: the connection cannot carry
    // another request.
    setStreamIsClosing(stream, 1);
    return 0;
}

int invalidFormat(HTResponse* response, Stream* stream, int line) {
    return failHead(response, stream, HT_INVALID_FORMAT, "INVALID_FORMAT", line);
}

// Appends the rest of a physical line longer than the line buffer; false when
// the value grows beyond the limit or the line has a NUL byte.
bool readRestOfLine(Stream* stream, HeadLine& line, std::string& value, size_t limit) {
    while (line.isPartial()) {
        if (!readHeadLine(stream, line)) return true;
        if (line.hasNul() || value.size() + static_cast<size_t>(line.length) > limit) return false;
        OV_LOG_DETAIL("             %s", line.text);
        value.append(line.text, static_cast<size_t>(line.length));
    }
    return true;
}

// A Content-Length value: decimal digits only, within 63 bits.
bool parseContentLength(const char* text, int64_t* length) {
    size_t end = std::strlen(text);
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    if (end == 0) return false;
    int64_t value = 0;
    for (size_t i = 0; i < end; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        const int digit = c - '0';
        if (value > (INT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *length = value;
    return true;
}

// Whether a header name of length bytes is the given one, in any case (the
// length settles most comparisons at once).
template <size_t N>
bool isNamed(const char* name, size_t length, const char (&wanted)[N]) {
    return length == N - 1 && strncasecmp(name, wanted, N - 1) == 0;
}

// What the head has said so far about how its body is delimited.
struct BodyFraming {
    bool lengthSeen = false;
    bool transferEncodingSeen = false;
};

// A Content-Length header; 1 to go on.  Two different lengths, or a length
// that is not a plain number, would let this reader and the next hop see
// different ends of the body (and so different answers on a pooled
// connection).
int applyContentLength(HTResponse* response, Stream* stream, char* name, char* value, BodyFraming& framing) {
    // A 304 has no body; its length describes another answer.
    if (response->returnCode == 304) return 1;
    int64_t length = 0;
    if (!parseContentLength(value, &length)) {
        OV_LOG_ERROR("lib_htresponse: htresponseRead: Invalid Content-Length |%s|", value);
        return invalidFormat(response, stream, __LINE__);
    }
    if (framing.lengthSeen) {
        if (length == response->contentLength) return 1;
        OV_LOG_ERROR("lib_htresponse: htresponseRead: Conflicting Content-Length values |%lld| and |%s|",
                     static_cast<long long>(response->contentLength), value);
        return invalidFormat(response, stream, __LINE__);
    }
    framing.lengthSeen = true;
    htresponseAdoptHeader(response, name, value);
    htresponseSetContentLength(response, length);
    return 1;
}

// Stores one header (name of nameLength bytes and trimmed value, texts of
// the response's pool kept as they are) and applies what it means for the
// framing; 1 to go on.
int applyHeader(HTResponse* response, Stream* stream, char* name, size_t nameLength, char* value,
                BodyFraming& framing) {
    if (isNamed(name, nameLength, "Connection")) {
        if (asciiEqualsNoCase(value, "Close")) setStreamIsClosing(stream, 1);
        return 1;
    }
    if (isNamed(name, nameLength, "Content-Length")) return applyContentLength(response, stream, name, value, framing);
    htresponseAdoptHeader(response, name, value);
    if (isNamed(name, nameLength, "Transfer-Encoding")) {
        framing.transferEncodingSeen = true;
        response->chunked = asciiEqualsNoCase(value, "chunked") ? 1 : 0;
    }
    return 1;
}

// A body announced both by length and by transfer coding can be read two
// ways; such an answer is refused rather than guessed at.
int checkFraming(HTResponse* response, Stream* stream, const BodyFraming& framing) {
    if (!framing.lengthSeen || !framing.transferEncodingSeen) return 1;
    OV_LOG_ERROR("lib_htresponse: htresponseRead: Both Content-Length and Transfer-Encoding received");
    return invalidFormat(response, stream, __LINE__);
}

// Takes the status line, a pool text already trimmed, apart in place: the
// protocol and the reason phrase stay in it.  1 when it is a status line.
int applyStatusLine(HTResponse* response, Stream* stream, char* text) {
    OV_LOG_DETAIL("   %s", text);
    int32_t code = 0;
    const char* reason = nullptr;
    const int fields = htParseStatusLine(text, &code, &reason);
    if (fields < 3 || code < 100 || code > 999) {
        OV_LOG_ERROR("lib_htresponse: htresponseRead: Response code %d received. Error occured in reading response %d.",
                     code, fields);
        return invalidFormat(response, stream, __LINE__);
    }
    char* message = const_cast<char*>(reason);
    // The line has been trimmed already; the phrase is cut once more the
    // same way (a carriage return inside it ends it).
    if (char* lf = std::strrchr(message, '\n')) *lf = '\0';
    if (char* cr = std::strrchr(message, '\r')) *cr = '\0';
    // Fields were found, so a blank ends the protocol before the reason.
    text[std::strcspn(text, " \t")] = '\0';
    response->protocol = text;
    response->message = message;
    OV_LOG_DEBUG("lib_htresponse: htresponseSetProtocol: Setting the Protocol |%s|", text);
    OV_LOG_DEBUG("lib_htresponse: htresponseSetMessage: Setting the Message |%s|", message);
    htresponseSetReturnCode(response, code);
    return 1;
}

// --- the line reader ---------------------------------------------------------

char* poolCopy(HTResponse* response, const char* text, size_t length) {
    if (length >= static_cast<size_t>(INT32_MAX)) return nullptr;
    auto* copy = static_cast<char*>(mpoolAlloc(response->pool, static_cast<int32_t>(length + 1)));
    if (!copy) return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// One header the line reader has gathered; 1 to go on.  A header whose
// texts cannot be kept is dropped, as one beyond a full table is.
int applyGatheredHeader(HTResponse* response, Stream* stream, const std::string& name, std::string& value,
                        BodyFraming& framing) {
    trimValue(value);
    char* keptName = poolCopy(response, name.data(), name.size());
    char* keptValue = keptName ? poolCopy(response, value.data(), value.size()) : nullptr;
    if (!keptValue) return 1;
    return applyHeader(response, stream, keptName, name.size(), keptValue, framing);
}

// Reads the header lines that follow the status line.  line holds the
// current line; on return the head has been consumed.
int readHeaders(HTResponse* response, Stream* stream, HeadLine& line, BodyFraming& framing) {
    readHeadLine(stream, line);
    while (line.present) {
        if (line.hasNul()) return invalidFormat(response, stream, __LINE__);
        if (isempty(line.text)) return 1;
        OV_LOG_DETAIL("   %s", line.text);
        const char* colon = std::strchr(line.text, ':');
        if (!colon) return invalidFormat(response, stream, __LINE__);
        const std::string name(line.text, static_cast<size_t>(colon - line.text));
        const char* valueStart = colon + 1;
        while (isWhite(*valueStart)) ++valueStart;
        std::string value(valueStart);
        if (line.isPartial() && !readRestOfLine(stream, line, value, LONG_HEADER_LIMIT)) {
            OV_LOG_WARN("Response header exceeds %d limit", static_cast<int>(LONG_HEADER_BUFFER));
            return invalidFormat(response, stream, __LINE__);
        }
        while (readHeadLine(stream, line) && (line.text[0] == ' ' || line.text[0] == '\t') && !isempty(line.text)) {
            OV_LOG_DEBUG("Multi-line header...%s", line.text);
            if (line.hasNul()) return invalidFormat(response, stream, __LINE__);
            if (value.size() + static_cast<size_t>(line.length) > LONG_HEADER_BUFFER - 1) {
                OV_LOG_DEBUG("Response header exceeds 100k limit");
                return invalidFormat(response, stream, __LINE__);
            }
            value.append(line.text, static_cast<size_t>(line.length));
            if (line.isPartial() && !readRestOfLine(stream, line, value, LONG_HEADER_BUFFER - 1)) {
                OV_LOG_DEBUG("Response header exceeds 100k limit");
                return invalidFormat(response, stream, __LINE__);
            }
        }
        if (!applyGatheredHeader(response, stream, name, value, framing)) return 0;
    }
    // The data ended before the blank line.  A connection that failed or
    // timed out has not delivered the whole head.
    if (rerror(streamGetIOHandle(stream))) return failHead(response, stream, HT_READ_FAILED, "READ_FAILED", __LINE__);
    return 1;
}

// Reads one head line by line; 1 when it was read.
int readHeadByLines(HTResponse* response, Stream* stream) {
    HeadLine line;
    if (!readHeadLine(stream, line)) return failHead(response, stream, HT_READ_FAILED, "READ_FAILED", __LINE__);
    if (line.hasNul()) return invalidFormat(response, stream, __LINE__);
    trim(line.text);
    char* status = mpoolStrdup(response->pool, line.text);
    if (!status) return failHead(response, stream, HT_ALLOCATION_FAILURE, "ALLOCATION_FAILURE", __LINE__);
    if (!applyStatusLine(response, stream, status)) return 0;
    BodyFraming framing;
    if (!readHeaders(response, stream, line, framing)) return 0;
    return checkFraming(response, stream, framing);
}

// --- the one-pass parser -----------------------------------------------------

// A line of white space only (an empty line included) ends the head.
bool isBlankLine(const char* line, const char* lineFeed) {
    for (const char* p = line; p < lineFeed; ++p)
        if (!isWhite(*p)) return false;
    return true;
}

const char* findLineFeed(const char* from, const char* end) {
    return static_cast<const char*>(std::memchr(from, '\n', static_cast<size_t>(end - from)));
}

// Where the lines of a whole head end, noted while the head is looked for,
// so that parsing it does not search for them again.  A head of more lines
// than are noted is parsed by searching.
struct LineEnds {
    static constexpr int kept = 64;
    uint32_t at[kept];  // offsets of the line feeds, the blank line's last
    int count = 0;
    bool all = true;
    void note(size_t offset) {
        if (count < kept)
            at[count++] = static_cast<uint32_t>(offset);
        else
            all = false;
    }
};

// The length of the head at the start of data (through the line that ends
// it), or 0 when the data does not hold all of it or holds a NUL byte in it.
size_t wholeHeadLength(const char* data, size_t length, LineEnds& ends) {
    const char* end = data + length;
    const char* lineFeed = findLineFeed(data, end);
    if (!lineFeed) return 0;
    ends.note(static_cast<size_t>(lineFeed - data));
    for (const char* line = lineFeed + 1; line < end; line = lineFeed + 1) {
        lineFeed = findLineFeed(line, end);
        if (!lineFeed) return 0;
        ends.note(static_cast<size_t>(lineFeed - data));
        if (isBlankLine(line, lineFeed)) {
            const size_t headLength = static_cast<size_t>(lineFeed + 1 - data);
            return std::memchr(data, '\0', headLength) ? 0 : headLength;
        }
    }
    return 0;
}

// The header lines of a head copy, from line up to the blank line that
// ends them, cut into texts in place.
class HeadCursor {
public:
    // head: the copy's first byte, which the noted ends count from; line:
    // the first header line (the one after the status line).
    HeadCursor(char* head, char* line, char* end, const LineEnds& ends)
        : head_(head), line_(line), end_(end), ends_(ends.all ? &ends : nullptr) {}

    // The next header line, or false at the blank line.
    bool next(char** line, char** lineFeed) {
        if (ends_ ? atBlankLine() : isBlankLine(line_, lineFeedOf(line_))) return false;
        take(line, lineFeed);
        return true;
    }
    // The continuation line that follows, if there is one.
    bool continuation(char** line, char** lineFeed) {
        if (*line_ != ' ' && *line_ != '\t') return false;
        if (ends_ ? atBlankLine() : isBlankLine(line_, lineFeedOf(line_))) return false;
        take(line, lineFeed);
        return true;
    }

private:
    // Lines before the blank one are not blank: the head ends at the first.
    bool atBlankLine() const { return index_ + 1 >= ends_->count; }
    void take(char** line, char** lineFeed) {
        char* lf = ends_ ? head_ + ends_->at[index_] : lineFeedOf(line_);
        ++index_;
        *line = line_;
        *lineFeed = lf;
        line_ = lf + 1;
    }
    // Every line of the copy ends with a line feed: the head was found whole.
    char* lineFeedOf(char* line) const {
        return static_cast<char*>(std::memchr(line, '\n', static_cast<size_t>(end_ - line)));
    }

    char* head_;
    char* line_;
    char* end_;
    const LineEnds* ends_;  // null: the lines are searched for
    int index_ = 1;         // of line_'s line feed among the noted ones
};

// One header line and its continuation lines, cut in place; 1 to go on.
int parseHeader(HTResponse* response, Stream* stream, HeadCursor& cursor, char* line, char* lineFeed,
                BodyFraming& framing) {
    OV_LOG_DETAIL("   %.*s", static_cast<int>(lineFeed + 1 - line), line);
    char* colon = static_cast<char*>(std::memchr(line, ':', static_cast<size_t>(lineFeed - line)));
    if (!colon) return invalidFormat(response, stream, __LINE__);
    char* value = colon + 1;
    while (value <= lineFeed && isWhite(*value)) ++value;
    // A folded value runs on over its continuation lines, their line ends
    // and leading white space included.
    char* last = lineFeed;
    char* more = nullptr;
    while (cursor.continuation(&more, &last))
        OV_LOG_DEBUG("Multi-line header...%.*s", static_cast<int>(last + 1 - more), more);
    *colon = '\0';
    *last = '\0';
    if (value > last) value = last;
    cutAtLastCarriageReturn(value, static_cast<size_t>(last - value));
    return applyHeader(response, stream, line, static_cast<size_t>(colon - line), value, framing);
}

// Parses a whole head, copied into the pool; 1 when it is a usable head.
int parseHead(HTResponse* response, Stream* stream, char* head, size_t length, const LineEnds& ends) {
    char* end = head + length;
    char* statusEnd = head + ends.at[0];
    *statusEnd = '\0';
    trim(head);
    if (!applyStatusLine(response, stream, head)) return 0;
    HeadCursor cursor(head, statusEnd + 1, end, ends);
    BodyFraming framing;
    char* line = nullptr;
    char* lineFeed = nullptr;
    while (cursor.next(&line, &lineFeed))
        if (!parseHeader(response, stream, cursor, line, lineFeed, framing)) return 0;
    return checkFraming(response, stream, framing);
}

// Reads one head, the status line and its headers; 1 when it was read.
int readHead(HTResponse* response, Stream* stream) {
    RioHandle* io = streamGetIOHandle(stream);
    const char* data = nullptr;
    const size_t buffered = static_cast<size_t>(rpeek(io, &data));
    LineEnds ends;
    const size_t length = buffered > 0 ? wholeHeadLength(data, buffered, ends) : 0;
    char* head = length > 0 ? static_cast<char*>(mpoolAlloc(response->pool, static_cast<int32_t>(length))) : nullptr;
    if (!head) return readHeadByLines(response, stream);
    std::memcpy(head, data, length);
    rskip(io, static_cast<int>(length));
    return parseHead(response, stream, head, length, ends);
}

// Drops the interim answer just read so that the final one can take its
// place; 0 when it cannot be an interim answer here.  The web server cannot
// relay interim answers, and a 101 would hand the connection over to a
// protocol nobody asked for (the browser's Connection header, which would
// carry the upgrade, is never forwarded).
int dropInterim(HTResponse* response, Stream* stream, int dropped) {
    const int32_t code = response->returnCode;
    if (code == 101) {
        OV_LOG_ERROR("lib_htresponse: htresponseRead: Response code %d received without an upgrade request", code);
        return invalidFormat(response, stream, __LINE__);
    }
    if (dropped >= HT_MAX_INTERIM_ANSWERS) {
        OV_LOG_ERROR("lib_htresponse: htresponseRead: More than %d interim responses received", HT_MAX_INTERIM_ANSWERS);
        return invalidFormat(response, stream, __LINE__);
    }
    OV_LOG_DETAIL("lib_htresponse: htresponseRead: Interim response code %d dropped", code);
    if (!htresponseInit(response))
        return failHead(response, stream, HT_ALLOCATION_FAILURE, "ALLOCATION_FAILURE", __LINE__);
    return 1;
}

}  // namespace

int htresponseRead(HTResponse* response, Stream* stream) {
    if (!response || !stream) return 0;
    OV_LOG_DETAIL("lib_htresponse: htresponseRead: Reading the response: %x",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(response)));
    if (response->readCount > 0 && !htresponseInit(response))
        return failHead(response, stream, HT_ALLOCATION_FAILURE, "ALLOCATION_FAILURE", __LINE__);
    ++response->readCount;

    for (int dropped = 0;; ++dropped) {
        if (!readHead(response, stream)) return 0;
        if (response->returnCode >= 200) break;
        if (!dropInterim(response, stream, dropped)) return 0;
    }
    if (response->returnCode == 503) {
        OV_LOG_ERROR("lib_htresponse: htresponseRead: Response code %d received; retrying", response->returnCode);
        setStreamIsClosing(stream, 1);
        return 0;
    }
    return 1;
}
