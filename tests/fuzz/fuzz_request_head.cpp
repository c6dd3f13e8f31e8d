// The host's request-head parser on any bytes, the body framing it decides
// (length, chunked, none, refused), and the de-chunking reader over what
// follows the head.  The same bytes also go through the answer-head parser
// that the host's tests and the sample application server share.
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

#include "fuzz_target.h"
#include "http1_body.h"
#include "http1_http_parse.h"
#include "http1_io.h"

namespace {

constexpr size_t MAX_BODY = 64 * 1024;

// Reads the body that follows the head as the host would, from a
// connection that holds exactly those bytes.
void readBody(const http1::BodyFraming& framing, std::string_view rest) {
    if (framing.httpStatus != 0 || framing.kind == http1::BodyFraming::noBody) return;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return;
    rest = rest.substr(0, MAX_BODY);
    int buffer = 4 * MAX_BODY;
    setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    const bool sent = write(ends[1], rest.data(), rest.size()) == static_cast<ssize_t>(rest.size());
    close(ends[1]);
    http1::SocketConn conn(ends[0]);
    if (!sent) return;
    http1::BodyReader reader;
    reader.start(framing.kind, framing.length, 1 << 20);
    char piece[4096];
    const auto deadline = http1::deadlineAfterMs(1000);
    for (int i = 0; i < 10000 && reader.read(conn, piece, sizeof piece, deadline) > 0; ++i) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    http1::HeadLimits limits;
    http1::MessageHead head;
    const http1::HeadResult result = http1::parseRequestHead(bytes, limits, head);
    if (result.status == http1::HeadStatus::complete)
        readBody(http1::requestBodyFraming(head), bytes.substr(result.consumed));
    http1::MessageHead answer;
    http1::parseResponseHead(bytes, limits, answer);
    return 0;
}
