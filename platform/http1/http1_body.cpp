/*
 * Reads one message body at a time as a state machine: start sets the state, and read moves it on
 * until it has data to return. A length body goes from data to done. A chunked body circles
 * through size line, data and data end until a chunk of size 0, then passes the trailers. left_
 * counts what remains of the body or chunk, and tookData changes state when it reaches 0. A
 * failure is kept until the next start.
 */
#include "http1_body.h"

#include <cstdio>
#include <cstring>

namespace http1 {

namespace {

constexpr size_t maxChunkLine = 4096;
constexpr int maxTrailerLines = 100;
// A body piece at least this large skips the input buffer when it is empty.
constexpr size_t directReadMin = 8192;

BodyError fromIo(IoStatus s) {
    switch (s) {
        case IoStatus::timeout:
            return BodyError::timeout;
        case IoStatus::woken:
            return BodyError::woken;
        default:
            return BodyError::closed;
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

enum class ChunkSize { ok, tooLarge, malformed };

// The size at the start of a chunk-size line, never wrapping: digits that
// would take it beyond maxCountableLength make it too large (leading zeros
// are fine).  Extensions after ';' are ignored.
ChunkSize parseChunkSize(const std::string& line, uint64_t& size) {
    size = 0;
    size_t i = 0;
    bool tooLarge = false;
    for (; i < line.size() && hexValue(line[i]) >= 0; ++i) {
        // Accumulation stops once the value is too large, so size stays far below 64 bits however
        // many digits follow. They are still scanned, to tell a malformed line from a large
        // number.
        if (!tooLarge) size = size * 16 + static_cast<uint64_t>(hexValue(line[i]));
        tooLarge = tooLarge || size > maxCountableLength;
    }
    // At least one digit is needed, and only ';' may follow: "1a;x=y" gives 26, while "1a x" is
    // malformed.
    if (i == 0 || (i < line.size() && line[i] != ';')) return ChunkSize::malformed;
    return tooLarge ? ChunkSize::tooLarge : ChunkSize::ok;
}

}  // namespace

void BodyReader::start(BodyFraming::Kind kind, uint64_t length, uint64_t limit) {
    kind_ = kind;
    limit_ = limit;
    total_ = 0;
    left_ = 0;
    error_ = BodyError::none;
    trailerLines_ = 0;
    if (kind == BodyFraming::byLength) {
        left_ = length;
        state_ = length ? State::data : State::done;
        // An announced length above the limit fails at once, before any of the body is read.
        if (limit && length > limit) failWith(BodyError::tooLarge);
    } else if (kind == BodyFraming::chunked) {
        state_ = State::sizeLine;
    } else {
        state_ = State::done;
    }
}

// Returns -1 so that read and relay can record the error and return in one statement.
long BodyReader::failWith(BodyError e) {
    state_ = State::failed;
    error_ = e;
    return -1;
}

bool BodyReader::readLine(SocketConn& conn, Clock::time_point deadline, std::string& line) {
    for (;;) {
        std::string_view in = conn.buffered();
        size_t lf = in.find('\n');
        if (lf != std::string_view::npos) {
            // Copied before consume, because the view points into the connection's buffer.
            line.assign(in.substr(0, lf));
            conn.consume(lf + 1);
            // A line may end in LF or CR LF; a CR anywhere else makes it malformed.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find('\r') != std::string::npos) {
                failWith(BodyError::malformed);
                return false;
            }
            return true;
        }
        // Bounds how much is buffered while waiting for a line end that may not come.
        if (in.size() > maxChunkLine) {
            failWith(BodyError::malformed);
            return false;
        }
        IoStatus s = conn.fill(deadline);
        if (s != IoStatus::ok) {
            failWith(fromIo(s));
            return false;
        }
    }
}

long BodyReader::tookData(size_t n) {
    // The caller must keep n within left_, or the unsigned count would wrap.
    left_ -= n;
    total_ += n;
    if (left_ == 0) state_ = kind_ == BodyFraming::chunked ? State::dataEnd : State::done;
    return static_cast<long>(n);
}

long BodyReader::read(SocketConn& conn, char* buf, size_t n, Clock::time_point deadline) {
    std::string line;
    for (;;) {
        switch (state_) {
            case State::done:
                return 0;
            case State::failed:
                return -1;
            case State::sizeLine: {
                if (!readLine(conn, deadline, line)) return -1;
                uint64_t size = 0;
                ChunkSize parsed = parseChunkSize(line, size);
                if (parsed == ChunkSize::malformed) return failWith(BodyError::malformed);
                // A body above the limit is refused as such, even when one chunk
                // alone announces more than a chunk may hold.
                if (limit_ && (parsed == ChunkSize::tooLarge || total_ + size > limit_))
                    return failWith(BodyError::tooLarge);
                // Reached without a limit or within it. The total is tested before the data is
                // read: with a limit of 100 and 90 bytes taken, a chunk of 14 hex, which is 20,
                // was already refused above.
                if (parsed == ChunkSize::tooLarge || total_ + size > maxCountableLength)
                    return failWith(BodyError::malformed);
                if (size == 0) {
                    state_ = State::trailers;
                    break;
                }
                left_ = size;
                state_ = State::data;
                break;
            }
            case State::data: {
                // This 0 does not mean the end of the body; finished() tells the two apart.
                if (n == 0) return 0;
                const size_t wanted = left_ < n ? static_cast<size_t>(left_) : n;
                if (wanted >= directReadMin && conn.canReadDirect()) {
                    size_t got = 0;
                    // The call that also fills the input buffer is used only when this read can
                    // complete a length body. In a chunked body, framing follows the data.
                    IoStatus s = kind_ == BodyFraming::byLength && wanted == left_
                                     ? conn.readDirectThenBuffer(buf, wanted, deadline, got)
                                     : conn.readDirect(buf, wanted, deadline, got);
                    if (s != IoStatus::ok) return failWith(fromIo(s));
                    return tookData(got);
                }
                if (conn.buffered().empty()) {
                    IoStatus s = conn.fill(deadline);
                    if (s != IoStatus::ok) return failWith(fromIo(s));
                }
                std::string_view in = conn.buffered();
                size_t take = in.size();
                if (take > n) take = n;
                // Stops at the end of the body or chunk: with 300 bytes buffered, room for 1000
                // and 120 left, 120 are taken and 180 stay for the next step.
                if (take > left_) take = static_cast<size_t>(left_);
                std::memcpy(buf, in.data(), take);
                conn.consume(take);
                // What came with the head is seldom all the caller has room
                // for: what else has arrived is added without a wait, so the
                // caller gets one large piece instead of a small and a large.
                const size_t more = wanted - take;
                if (more >= directReadMin && conn.canReadDirect()) {
                    size_t got = 0;
                    // Another status is not a failure here, since the bytes already copied must
                    // still reach the caller.
                    if (conn.readDirectAvailable(buf + take, more, got) == IoStatus::ok) take += got;
                }
                return tookData(take);
            }
            case State::dataEnd:
                if (!readLine(conn, deadline, line)) return -1;
                // Chunk data must be followed directly by a line end, so the line read here has to
                // be empty.
                if (!line.empty()) return failWith(BodyError::malformed);
                state_ = State::sizeLine;
                break;
            case State::trailers:
                if (!readLine(conn, deadline, line)) return -1;
                if (line.empty()) {
                    state_ = State::done;
                    return 0;
                }
                // Trailer lines are dropped, but counted across calls: 100 are accepted and the
                // next one fails.
                if (++trailerLines_ > maxTrailerLines) return failWith(BodyError::malformed);
                break;
        }
    }
}

// Shares the state and counting of read, so the two can alternate on one body. A chunked body gets
// -1 without a change of state, because its framing must be parsed.
long BodyReader::relay(SocketConn& conn, int pipeFd, size_t n, Clock::time_point deadline) {
    if (state_ == State::done) return 0;
    if (state_ == State::failed || kind_ != BodyFraming::byLength) return -1;
    if (n == 0) return 0;
    size_t got = 0;
    IoStatus s = conn.spliceInto(pipeFd, left_ < n ? static_cast<size_t>(left_) : n, deadline, got);
    if (s != IoStatus::ok) return failWith(fromIo(s));
    return tookData(got);
}

std::string chunkFrame(std::string_view data) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string out(size);
    out.append(data);
    out.append("\r\n");
    return out;
}

}  // namespace http1
