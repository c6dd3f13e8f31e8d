// Reading the head of a back end's answer (status line and headers) from a
// stream, as the core does for every attempt: a typical head of an
// application server, and one whose cookie makes it larger than a read
// buffer.  The heads are queued on a local socket in batches, so that the
// socket reads are shared by many heads as they are when a head and its
// body arrive together.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_stream.h"

namespace {

const std::string TYPICAL_HEAD =
    "HTTP/1.1 200 OK\r\n"
    "Server: Apache-Coyote/1.1\r\n"
    "Date: Wed, 23 Dec 2026 20:00:00 GMT\r\n"
    "Content-Type: text/html;charset=UTF-8\r\n"
    "Content-Language: en-US\r\n"
    "Set-Cookie: JSESSIONID=0000A1B2C3D4E5F6A7B8C9D0E1F2:be1; Path=/; HttpOnly\r\n"
    "Cache-Control: no-cache, no-store, must-revalidate\r\n"
    "Expires: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
    "X-Request-Id: 5f0c1a2b3c4d5e6f\r\n"
    "Content-Length: 1024\r\n"
    "\r\n";

const std::string LARGE_HEAD =
    "HTTP/1.1 200 OK\r\nServer: Apache-Coyote/1.1\r\nSet-Cookie: state=" + std::string(6000, 's') +
    "; Path=/\r\nContent-Length: 0\r\n\r\n";

// A stream over one end of a local socket pair; the other end feeds it.
class HeadFeed {
public:
    HeadFeed() {
        int ends[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return;
        fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL, 0) | O_NONBLOCK);
        int rc = 0;
        stream_ = openStream(ends[0], 0, 5, nullptr, &rc);
        if (!stream_) close(ends[0]);
        writer_ = ends[1];
    }
    ~HeadFeed() {
        destroyStream(stream_);
        if (writer_ >= 0) close(writer_);
    }
    HeadFeed(const HeadFeed&) = delete;
    HeadFeed& operator=(const HeadFeed&) = delete;

    bool ok() const { return stream_ && writer_ >= 0; }
    Stream* stream() const { return stream_; }
    bool send(const std::string& data) const {
        for (size_t done = 0; done < data.size();) {
            const ssize_t n = write(writer_, data.data() + done, data.size() - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

private:
    Stream* stream_ = nullptr;
    int writer_ = -1;
};

void readHeads(benchmark::State& state, const std::string& head, int batch) {
    HeadFeed feed;
    if (!feed.ok()) {
        state.SkipWithError("no socket pair");
        return;
    }
    std::string queued;
    for (int i = 0; i < batch; ++i) queued += head;
    int left = 0;
    for (auto _ : state) {
        if (left == 0) {
            if (!feed.send(queued)) {
                state.SkipWithError("could not queue the heads");
                break;
            }
            left = batch;
        }
        --left;
        // Every request brings a pool and a response of its own.
        MPool* pool = mpoolCreate();
        HTResponse* response = htresponseCreate(pool, 300);
        const bool read = response && htresponseRead(response, feed.stream()) == 1;
        benchmark::DoNotOptimize(htresponseGetHeader(response, "Content-Length"));
        mpoolDestroy(pool);
        if (!read) {
            state.SkipWithError("head not read");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(head.size()));
}

void BM_ResponseHeadTypical(benchmark::State& state) { readHeads(state, TYPICAL_HEAD, 256); }
BENCHMARK(BM_ResponseHeadTypical);

void BM_ResponseHeadLargerThanReadBuffer(benchmark::State& state) { readHeads(state, LARGE_HEAD, 16); }
BENCHMARK(BM_ResponseHeadLargerThanReadBuffer);

}  // namespace
