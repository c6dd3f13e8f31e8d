/*
 * Decodes a request body step by step from a connection's buffer, framed either by length or in
 * chunks. A reader is first set up with start; read then moves through the states until it has
 * bytes to return, the body ends or something fails. Chunked bodies cycle through size line, data
 * and the line end after the data, until a zero size leads to the trailers. A separate function
 * produces the chunk framing for outgoing data.
 */
#include "ap13_body.h"

#include <cstdio>
#include <cstring>

namespace ap13 {

namespace {

constexpr size_t maxChunkLine = 4096;
// The 100th trailer line is still accepted, the 101st makes the body malformed.
constexpr int maxTrailerLines = 100;

BodyError fromIo(IoStatus s)
{
    switch (s) {
    case IoStatus::timeout: return BodyError::timeout;
    case IoStatus::woken: return BodyError::woken;
    default: return BodyError::closed;
    }
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

// A limit of 0 means unlimited. A declared length above the limit fails here, before any byte is
// read, and the first read then returns -1; a length equal to the limit passes.
void BodyReader::start(BodyFraming::Kind kind, uint64_t length, uint64_t limit)
{
    kind_ = kind;
    limit_ = limit;
    total_ = 0;
    left_ = 0;
    error_ = BodyError::none;
    trailerLines_ = 0;
    if (kind == BodyFraming::byLength) {
        left_ = length;
        state_ = length ? State::data : State::done;
        if (limit && length > limit)
            failWith(BodyError::tooLarge);
    } else if (kind == BodyFraming::chunked) {
        state_ = State::sizeLine;
    } else {
        state_ = State::done;
    }
}

// The failed state is final until the next start: further reads return -1 and error_ keeps the
// cause. Returning -1 lets read pass the result straight on.
long BodyReader::failWith(BodyError e)
{
    state_ = State::failed;
    error_ = e;
    return -1;
}

// Takes one line off the buffer without its line end; a bare line feed is accepted as well as CR
// LF. On false the failure is already recorded, so callers just return -1.
bool BodyReader::readLine(SocketConn &conn, Clock::time_point deadline, std::string &line)
{
    for (;;) {
        std::string_view in = conn.buffered();
        size_t lf = in.find('\n');
        if (lf != std::string_view::npos) {
            line.assign(in.substr(0, lf));
            conn.consume(lf + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // One CR before the line feed was dropped above; another anywhere in the line, as in
            // "1a\r\r\n", is refused.
            if (line.find('\r') != std::string::npos) {
                failWith(BodyError::malformed);
                return false;
            }
            return true;
        }
        // Bounds how far the buffer can grow while no line feed arrives.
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

// Returns as soon as some bytes are available, often fewer than n. The deadline is a point in
// time, so all waits within one call share it.
long BodyReader::read(SocketConn &conn, char *buf, size_t n, Clock::time_point deadline)
{
    std::string line;
    for (;;) {
        switch (state_) {
        case State::done:
            return 0;
        case State::failed:
            return -1;
        case State::sizeLine: {
            if (!readLine(conn, deadline, line))
                return -1;
            size_t i = 0;
            uint64_t size = 0;
            for (; i < line.size() && hexValue(line[i]) >= 0; ++i) {
                // At most 15 digits, leading zeros included, keep the size below 2^60, so neither
                // it nor the sum with total_ wraps in practice. "1a" gives 1 * 16 + 10 = 26.
                if (i >= 15)
                    return failWith(BodyError::malformed);
                size = size * 16 + static_cast<uint64_t>(hexValue(line[i]));
            }
            // At least one digit is required, and only a ';' may follow; the extension after it is
            // ignored.
            if (i == 0 || (i < line.size() && line[i] != ';'))
                return failWith(BodyError::malformed);
            if (size == 0) {
                state_ = State::trailers;
                break;
            }
            // Checked before the chunk's data is touched: with limit 100 and 80 bytes delivered, a
            // chunk of 0x20 (32) bytes is refused.
            if (limit_ && total_ + size > limit_)
                return failWith(BodyError::tooLarge);
            left_ = size;
            state_ = State::data;
            break;
        }
        case State::data: {
            // An empty buffer gets 0 here too, so a caller must pass n > 0 to recognise the end of
            // the body.
            if (n == 0)
                return 0;
            if (conn.buffered().empty()) {
                IoStatus s = conn.fill(deadline);
                if (s != IoStatus::ok)
                    return failWith(fromIo(s));
            }
            std::string_view in = conn.buffered();
            size_t take = in.size();
            if (take > n)
                take = n;
            // Bytes beyond left_ belong to the framing or to whatever follows the body, so they
            // stay in the connection's buffer.
            if (take > left_)
                take = static_cast<size_t>(left_);
            std::memcpy(buf, in.data(), take);
            conn.consume(take);
            left_ -= take;
            total_ += take;
            if (left_ == 0)
                state_ = kind_ == BodyFraming::chunked ? State::dataEnd : State::done;
            return static_cast<long>(take);
        }
        // Reached on the read after the chunk's last bytes were returned; anything but an empty
        // line means the size and the data disagree.
        case State::dataEnd:
            if (!readLine(conn, deadline, line))
                return -1;
            if (!line.empty())
                return failWith(BodyError::malformed);
            state_ = State::sizeLine;
            break;
        // Trailer lines are read and dropped; the empty line ends the body.
        case State::trailers:
            if (!readLine(conn, deadline, line))
                return -1;
            if (line.empty()) {
                state_ = State::done;
                return 0;
            }
            if (++trailerLines_ > maxTrailerLines)
                return failWith(BodyError::malformed);
            break;
        }
    }
}

// "hello" becomes "5\r\nhello\r\n". Empty data gives "0\r\n\r\n", which ends a chunked body, so it
// must not be framed midway.
std::string chunkFrame(std::string_view data)
{
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string out(size);
    out.append(data);
    out.append("\r\n");
    return out;
}

}  // namespace ap13
