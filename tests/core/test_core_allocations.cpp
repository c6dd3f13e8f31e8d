// What a forwarded request costs the heap once a serving thread is warm.
// The request's pool, the texts of the back end's answer and the buffers
// of the bodies come from memory the thread has already, so that a GET, or
// a POST whose body is relayed, takes (almost) nothing from the heap.  The
// requests run through orvaneHandleRequest against a keep-alive back end on
// loopback, with a host whose callbacks allocate nothing themselves; every
// allocation of the serving thread is counted.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>

#include "backend_peer.h"
#include "core_config.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_util.h"
#include "ov_common.h"
#include "ov_request_info.h"
#include "ov_result.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORV_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORV_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef ORV_COUNT_ALLOCATIONS
#define ORV_COUNT_ALLOCATIONS 1
#endif

namespace {

// Only the thread that serves the requests is counted, and only while a
// measurement runs: the back end's threads and the test's own bookkeeping
// stay out of it.
thread_local bool countingAllocations = false;
thread_local long allocationCount = 0;

void countAllocation() {
    if (countingAllocations) ++allocationCount;
}

}  // namespace

#if ORV_COUNT_ALLOCATIONS
// The C library's allocator behind counting entry points; operator new
// comes here too.  (The sanitizers bring allocators of their own, so their
// builds do not count.)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* memory, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* memory);

void* malloc(size_t size) {
    countAllocation();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    countAllocation();
    return __libc_calloc(count, size);
}
void* realloc(void* memory, size_t size) {
    countAllocation();
    return __libc_realloc(memory, size);
}
void* memalign(size_t alignment, size_t size) {
    countAllocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    countAllocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** memory, size_t alignment, size_t size) {
    countAllocation();
    *memory = __libc_memalign(alignment, size);
    return *memory ? 0 : 12;
}
void free(void* memory) { __libc_free(memory); }
}
#endif

namespace {

constexpr int ANSWER_BYTES = 1024;
const std::string ANSWER =
    "HTTP/1.1 200 OK\r\nServer: peer\r\nContent-Type: text/plain\r\nCache-Control: no-cache\r\n"
    "X-Request-Id: 0123456789abcdef0123456789abcdef\r\nContent-Length: " +
    std::to_string(ANSWER_BYTES) + "\r\n\r\n" + std::string(ANSWER_BYTES, 'x');

void serveKeepAlive(BackendConnection& connection) {
    PeerRequest request;
    while (connection.read(request) && connection.send(ANSWER)) request = PeerRequest{};
}

// One browser request as a web server hands it over: fixed texts, a body
// read from memory, and an answer that is only measured.
struct Exchange {
    const char* method = "GET";
    const std::string* body = nullptr;
    size_t bodyOffset = 0;
    int status = 0;
    long bodyBytes = 0;
};

Exchange* exchangeOf(RequestInfo* info) { return static_cast<Exchange*>(info->callbackArg); }

int getHeaders(RequestInfo* info, HTRequest* outgoing, int) {
    static const char* const HEADERS[][2] = {{"Host", "localhost"},
                                             {"User-Agent", "allocation-test/1.0"},
                                             {"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"},
                                             {"Accept-Language", "en-GB,en;q=0.5"},
                                             {"Cookie", "theme=dark; lang=en"}};
    for (const auto& header : HEADERS)
        if (!htrequestSetHeader(outgoing, header[0], header[1])) return OV_FAILED;
    if (const std::string* body = exchangeOf(info)->body) {
        static char length[24];
        std::snprintf(length, sizeof length, "%zu", body->size());
        if (!htrequestSetHeader(outgoing, "Content-Type", "application/octet-stream") ||
            !htrequestSetHeader(outgoing, "Content-Length", length))
            return OV_FAILED;
    }
    return OV_OK;
}

int getExtendedInfo(RequestInfo* info) {
    ExtRequestInfo& ext = info->extRequestInfo;
    ext.isSecure = "false";
    ext.protocol = "HTTP/1.1";
    ext.remoteAddr = "127.0.0.1";
    ext.remoteHost = "localhost";
    ext.serverName = "localhost";
    ext.serverPort = "80";
    ext.scheme = "http";
    return OV_OK;
}

int readBody(RequestInfo* info, char* buffer, int capacity, int* bytesRead) {
    Exchange& exchange = *exchangeOf(info);
    const size_t left = exchange.body ? exchange.body->size() - exchange.bodyOffset : 0;
    const size_t n = left < static_cast<size_t>(capacity) ? left : static_cast<size_t>(capacity);
    if (n > 0) std::memcpy(buffer, exchange.body->data() + exchange.bodyOffset, n);
    exchange.bodyOffset += n;
    *bytesRead = static_cast<int>(n);
    return OV_OK;
}

int writeHeaders(RequestInfo* info, HTResponse* response) {
    exchangeOf(info)->status = htresponseGetReturnCode(response);
    return OV_OK;
}

int writeBody(RequestInfo* info, const char*, int length) {
    if (length > 0) exchangeOf(info)->bodyBytes += length;
    return OV_OK;
}

int setState(RequestInfo*, int) { return 0; }

OVCallbacks quietHost = {getHeaders, getExtendedInfo, readBody, writeHeaders, writeBody, setState, nullptr};

// Runs one request; the core's result code.
int forward(Exchange& exchange) {
    RequestInfo info;
    requestInfoInit(&info);
    info.pool = mpoolCreate();
    info.hostname = "localhost";
    info.port = 80;
    info.logicalPort = 80;
    info.method = exchange.method;
    info.uri = "/app/page";
    info.encodedUri = encodeURI(info.pool, info.uri);
    info.time = static_cast<int64_t>(std::time(nullptr));
    info.callbackArg = &exchange;
    const int rc = orvaneHandleRequest(&info);
    mpoolDestroy(info.pool);  // the core has released it already; null then
    return rc;
}

class WarmRequestPath : public ::testing::Test {
protected:
    void SetUp() override {
#if !ORV_COUNT_ALLOCATIONS
        GTEST_SKIP() << "the sanitizers' allocators are not counted";
#endif
        // The ESI processor is left out: what it keeps of a page is its own
        // business, measured with it.
        const std::string xml =
            "<Config RefreshInterval=\"-1\"><Property Name=\"esiEnable\" Value=\"false\"/>"
            "<UriGroup Name=\"u\"><Uri Name=\"/app/*\"/></UriGroup>" +
            serverGroupXml("cluster", {peer_.port()}) + "<Route UriGroup=\"u\" ServerGroup=\"cluster\"/></Config>";
        ASSERT_EQ(file_.init(xml), OV_OK);
        ovCallbacks = &quietHost;
    }

    // Allocations per request over a run of requests, after as many again
    // have warmed the thread and the connection pool up.
    double allocationsPerRequest(const char* method, const std::string* body) {
        constexpr int REQUESTS = 200;
        for (int round = 0; round < 2; ++round) {
            allocationCount = 0;
            for (int i = 0; i < REQUESTS; ++i) {
                Exchange exchange;
                exchange.method = method;
                exchange.body = body;
                countingAllocations = round == 1;
                const int rc = forward(exchange);
                countingAllocations = false;
                EXPECT_EQ(rc, OV_OK);
                EXPECT_EQ(exchange.status, 200);
                EXPECT_EQ(exchange.bodyBytes, ANSWER_BYTES);
                if (rc != OV_OK) return -1;
            }
        }
        return static_cast<double>(allocationCount) / REQUESTS;
    }

    BackendPeer peer_{serveKeepAlive};
    CoreConfig file_;
};

TEST_F(WarmRequestPath, GetTakesNothingFromTheHeap) { EXPECT_LE(allocationsPerRequest("GET", nullptr), 0.25); }

TEST_F(WarmRequestPath, PostWhoseBodyIsKeptForAResendTakesNothingFromTheHeap) {
    const std::string body(10 * 1024, 'p');
    EXPECT_LE(allocationsPerRequest("POST", &body), 0.25);
}

TEST_F(WarmRequestPath, PostTooLargeToKeepTakesNothingFromTheHeap) {
    const std::string body(100 * 1024, 'q');
    EXPECT_LE(allocationsPerRequest("POST", &body), 0.25);
}

}  // namespace
