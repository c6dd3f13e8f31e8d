// Reading a message body delimited by length or chunked coding, de-chunked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http1_http_parse.h"
#include "http1_io.h"

namespace http1 {

enum class BodyError { none, timeout, closed, malformed, tooLarge, woken };

// What a signed 32-bit length holds, the size Apache 1.3 modules count
// bodies in: the largest chunk a chunked body may announce and, without a
// limit of its own, the largest chunked body.  Beyond it the body is
// malformed (beyond a limit it is too large).
constexpr uint64_t maxCountableLength = 0x7fffffff;

class BodyReader {
public:
    // `limit` 0: no limit on the body's size.
    void start(BodyFraming::Kind kind, uint64_t length, uint64_t limit);
    // Bytes (> 0), 0 at the end of the body, -1 on failure (see error()).
    long read(SocketConn& conn, char* buf, size_t n, Clock::time_point deadline);
    // read() for a body delimited by length, its bytes moved into a pipe
    // (SocketConn::spliceInto) instead of copied out.
    long relay(SocketConn& conn, int pipeFd, size_t n, Clock::time_point deadline);
    bool finished() const { return state_ == State::done; }
    bool failed() const { return state_ == State::failed; }
    BodyError error() const { return error_; }
    uint64_t total() const { return total_; }
    uint64_t remaining() const { return kind_ == BodyFraming::byLength ? left_ : 0; }
    BodyFraming::Kind kind() const { return kind_; }

private:
    enum class State { data, sizeLine, dataEnd, trailers, done, failed };
    long failWith(BodyError e);
    // Counts `n` bytes of data just handed to the caller.
    long tookData(size_t n);
    bool readLine(SocketConn& conn, Clock::time_point deadline, std::string& line);
    BodyFraming::Kind kind_ = BodyFraming::noBody;
    State state_ = State::done;
    BodyError error_ = BodyError::none;
    uint64_t left_ = 0;  // of the length body or the current chunk
    uint64_t total_ = 0;
    uint64_t limit_ = 0;
    int trailerLines_ = 0;
};

// "<hex size>\r\n" + data + "\r\n"; empty data gives the last chunk "0\r\n\r\n".
std::string chunkFrame(std::string_view data);

}  // namespace http1
