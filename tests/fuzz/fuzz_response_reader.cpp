// The back-end answer reader on any bytes: status line, headers (folded,
// repeated, limits), interim answers, then the body as its framing says
// (length, chunked with extensions and trailers, until close).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "fuzz_target.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_stream.h"

namespace {

// What a socket pair holds without a reader; longer inputs are cut.
constexpr size_t MAX_INPUT = 64 * 1024;

// The answer, then the back end's end of the connection: the reader sees
// exactly these bytes and then the close.
int connectionWith(const uint8_t* data, size_t size) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return -1;
    int buffer = 4 * MAX_INPUT;
    setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = write(ends[1], data + sent, size - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    close(ends[1]);
    fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    return ends[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::silenceLog();
    const int socket = connectionWith(data, std::min(size, MAX_INPUT));
    if (socket < 0) return 0;
    int rc = -1;
    Stream* stream = openStream(socket, 0, 1, nullptr, &rc);
    MPool* pool = mpoolCreate();
    if (stream && pool) {
        HTResponse* response = htresponseCreate(pool, 64);
        if (response && htresponseRead(response, stream) == 1) {
            int32_t length = 0;
            for (int piece = 0; piece < 100000; ++piece) {
                const char* block = htresponseReadBody(response, stream, 0, &length);
                if (!block || length < 1) break;
            }
        }
    }
    if (pool) mpoolDestroy(pool);
    if (stream)
        destroyStream(stream);
    else
        close(socket);
    return 0;
}
