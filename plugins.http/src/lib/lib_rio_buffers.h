// I/O buffers (RIO_BUFFER_SIZE bytes) that handles gave back, kept per
// thread for the next handles of the same thread.  A connection waiting in
// its transport's pool gives its buffers back and takes them again for its
// next request, so that a thousand idle back-end connections do not hold a
// thousand pairs of buffers, while a request in steady state still takes
// its buffers from here instead of from the heap.  Each thread keeps at
// most RIO_BUFFERS_KEPT and frees them when it ends.
#pragma once

#include <cstddef>

constexpr size_t RIO_BUFFERS_KEPT = 32;

// A buffer of RIO_BUFFER_SIZE bytes (contents undefined): one the thread
// keeps, else a new one; null when memory runs out.
char* rioBufferTake();
// Keeps the buffer for the thread's next handles, or frees it when the
// thread keeps enough already; accepts null.
void rioBufferGive(char* buffer);
// Buffers the calling thread keeps.
size_t rioBuffersKept();

// Owns a buffer taken from the cache and gives it back.
struct RioBufferReturn {
    void operator()(char* buffer) const { rioBufferGive(buffer); }
};
