// Reading the head of the back end's answer: status line and headers, with
// continuation lines and values longer than one line buffer.
#include <strings.h>
#include <cstring>
#include <string>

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
bool parseContentLength(const std::string& text, int64_t* length) {
    size_t end = text.find_last_not_of(" \t");
    if (end == std::string::npos) return false;
    int64_t value = 0;
    for (size_t i = 0; i <= end; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        const int digit = c - '0';
        if (value > (INT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *length = value;
    return true;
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
int applyContentLength(HTResponse* response, Stream* stream, const std::string& name, const std::string& value,
                       BodyFraming& framing) {
    // A 304 has no body; its length describes another answer.
    if (response->returnCode == 304) return 1;
    int64_t length = 0;
    if (!parseContentLength(value, &length)) {
        OV_LOG_ERROR("lib_htresponse: htresponseRead: Invalid Content-Length |%s|", value.c_str());
        return invalidFormat(response, stream, __LINE__);
    }
    if (framing.lengthSeen) {
        if (length == response->contentLength) return 1;
        OV_LOG_ERROR("lib_htresponse: htresponseRead: Conflicting Content-Length values |%lld| and |%s|",
                     static_cast<long long>(response->contentLength), value.c_str());
        return invalidFormat(response, stream, __LINE__);
    }
    framing.lengthSeen = true;
    htresponseSetHeader(response, name.c_str(), value.c_str());
    htresponseSetContentLength(response, length);
    return 1;
}

// Stores one header and applies what it means for the framing; 1 to go on.
int applyHeader(HTResponse* response, Stream* stream, const std::string& name, std::string& value,
                BodyFraming& framing) {
    trimValue(value);
    if (strcasecmp(name.c_str(), "Connection") == 0) {
        if (strcasecmp(value.c_str(), "Close") == 0) setStreamIsClosing(stream, 1);
        return 1;
    }
    if (strcasecmp(name.c_str(), "Content-Length") == 0)
        return applyContentLength(response, stream, name, value, framing);
    htresponseSetHeader(response, name.c_str(), value.c_str());
    if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
        framing.transferEncodingSeen = true;
        response->chunked = strcasecmp(value.c_str(), "chunked") == 0 ? 1 : 0;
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
        while (*valueStart == ' ' || *valueStart == '\t' || *valueStart == '\r' || *valueStart == '\n') ++valueStart;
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
        if (!applyHeader(response, stream, name, value, framing)) return 0;
    }
    // The data ended before the blank line.  A connection that failed or
    // timed out has not delivered the whole head.
    if (rerror(streamGetIOHandle(stream))) return failHead(response, stream, HT_READ_FAILED, "READ_FAILED", __LINE__);
    return 1;
}

// Reads one head, the status line and its headers; 1 when it was read.
int readHead(HTResponse* response, Stream* stream) {
    HeadLine line;
    if (!readHeadLine(stream, line)) return failHead(response, stream, HT_READ_FAILED, "READ_FAILED", __LINE__);
    if (line.hasNul()) return invalidFormat(response, stream, __LINE__);
    trim(line.text);
    OV_LOG_DETAIL("   %s", line.text);
    int32_t code = 0;
    const char* reason = nullptr;
    const int fields = htParseStatusLine(line.text, &code, &reason);
    if (fields < 3 || code < 100 || code > 999) {
        OV_LOG_ERROR("lib_htresponse: htresponseRead: Response code %d received. Error occured in reading response %d.",
                     code, fields);
        return invalidFormat(response, stream, __LINE__);
    }
    const size_t protocolLength = std::strcspn(line.text, " \t");
    const std::string protocol(line.text, protocolLength);
    std::string message(reason);
    trimValue(message);
    if (!htresponseSetProtocol(response, protocol.c_str()) || !htresponseSetMessage(response, message.c_str()))
        return failHead(response, stream, HT_ALLOCATION_FAILURE, "ALLOCATION_FAILURE", __LINE__);
    htresponseSetReturnCode(response, code);

    BodyFraming framing;
    if (!readHeaders(response, stream, line, framing)) return 0;
    return checkFraming(response, stream, framing);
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
