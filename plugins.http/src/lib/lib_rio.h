// Buffered I/O over one connected socket (plain, or through a TLS kit secure
// socket): one read buffer and one write buffer, line and block reads,
// explicit flushes, and sticky error / end-of-data / time-out state.
// A positive timeout bounds every wait (the socket must be non-blocking).
// An idle handle may give its buffers back (rrelease) and takes them again
// when it next reads or writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lib_conn_records.h"
#include "lib_rio_buffers.h"

constexpr int32_t RIO_BUFFER_SIZE = 4096;

// Bits of RioHandle::error.
constexpr int32_t RIO_WRITE_ERROR = 1;
constexpr int32_t RIO_READ_ERROR = 2;
constexpr int32_t RIO_TIMEOUT_ERROR = 4;
constexpr int32_t RIO_HARD_ERROR = 8;
// Time-out during the 100-continue exchange or the extended handshake.
constexpr int32_t RIO_HANDSHAKE_TIMEOUT = 16;

struct RioHandle : ConnRecord {
    int32_t socket = -1;
    void* secureHandle = nullptr;                          // kit secure socket, null for plain HTTP
    int64_t timeout = 0;                                   // seconds; > 0 bounds every wait
    int64_t normalTimeout = 0;                             // the server's I/O time-out
    int64_t shortTimeout = 0;                              // the connect time-out, for short waits
    std::unique_ptr<char[], RioBufferReturn> readBuffer;   // null while given back
    std::unique_ptr<char[], RioBufferReturn> writeBuffer;  // null while given back
    int32_t readPos = 0;
    int32_t readEnd = 0;
    int32_t writePos = 0;
    int32_t bufferSize = RIO_BUFFER_SIZE;
    int32_t error = 0;
    int32_t eof = 0;
    int32_t lastErrno = 0;
    int32_t timedOut = 0;
    int64_t received = 0;               // bytes read from the peer since the handle was opened
    int64_t sent = 0;                   // bytes written to the peer since the handle was opened
    int32_t awaitInput = 0;             // the next socket read waits for input first
    int32_t corked = 0;                 // writes go out with MSG_MORE
    int32_t heldBack = 0;               // a corked write may have left a partial segment
    int32_t noDelay = -1;               // the socket's TCP_NODELAY once looked up (-1: not yet)
    const char* description = nullptr;  // not owned; added to secure I/O failure messages
};

RioHandle* rdopen(int socket, int64_t timeout, void* secureHandle, const char* description);
// Whole items read; 0 with an error or eof already set; -1 when a direct
// secure read fails.
int rread(void* buffer, size_t size, size_t count, RioHandle* handle);
int rwrite(const void* buffer, size_t size, size_t count, RioHandle* handle);
// Where n bytes can be put straight into the write buffer, when they fit in
// the room it has left (null otherwise, or once the handle has failed);
// rwritten then counts them in.  For the lines of a head, which are
// gathered from several pieces and would otherwise be copied twice.
char* rwriteroom(RioHandle* handle, size_t n);
void rwritten(RioHandle* handle, size_t n);
char* rgets(char* buffer, int size, RioHandle* handle);
// rgets that also gives the number of bytes copied (a line may hold NUL bytes).
char* rgetsn(char* buffer, int size, RioHandle* handle, int* length);
int rputs(const char* text, RioHandle* handle);
int rflushout(RioHandle* handle);
int rflushin(RioHandle* handle);
int rflush(RioHandle* handle);
int rclose(RioHandle* handle);
// Gives both buffers back to the thread's cache while nothing is buffered in
// either direction (a connection waiting in a pool); the next read or write
// takes buffers again.  1 when given back, 0 when something is buffered.
int rrelease(RioHandle* handle);
int rstop(RioHandle* handle);
int rerror(const RioHandle* handle);
int reof(const RioHandle* handle);
int rerrno(const RioHandle* handle);
int rtimedOut(const RioHandle* handle);
int rcerr(RioHandle* handle);
// Adds bits to the sticky error state (the core marks handshake time-outs).
int rseterror(RioHandle* handle, int32_t bits);
// Bytes read from the peer but not yet consumed.
int rpending(const RioHandle* handle);
// The unread input in place, so that it can be parsed without a copy:
// points *data at it and gives its length.  With nothing buffered it first
// reads once, as a line read would; 0 when nothing could be read.
int rpeek(RioHandle* handle, const char** data);
// Consumes n bytes of what rpeek showed; 0 when fewer are buffered.
int rskip(RioHandle* handle, int n);
// Marks that a request has gone out and its answer is awaited: the next
// plain socket read polls before reading instead of reading into EAGAIN
// first (same time-out).  0 for a secure handle, whose kit may hold input
// the socket does not show.
int rawaitinput(RioHandle* handle);
// Bytes read from the peer in all; a pooled connection the peer had closed
// while idle fails its first read with none.
int64_t rreceived(const RioHandle* handle);
// Bytes written to the peer since the handle was opened.
int64_t rsent(const RioHandle* handle);
// Corks a plain TCP socket (on 1) or uncorks it (on 0), which sends what was
// held back at once, Nagle's algorithm or not; 1 when done, 0 for a secure or
// unusable handle.
int rcork(RioHandle* handle, int on);
// Says that the writes that follow end a corked run.  On a TCP_NODELAY
// socket they go out uncorked, so the last of them pushes what the run
// held back and uncorking costs no call; on a socket left to Nagle's
// algorithm the run stays corked until rcork(handle, 0).  1 while corked.
int rcorklast(RioHandle* handle);

// Whether the handle is a plain socket, which a pipe can be spliced to.
int rcansplice(const RioHandle* handle);
// Writes n bytes waiting in a pipe to a plain socket without copying them
// (splice), after flushing the write buffer, with the waits, time-outs and
// error state of any write; corked, each piece says more is coming.  1 when
// all went, 0 otherwise (bytes may be left in the pipe).
int rwritefrompipe(RioHandle* handle, int pipeFd, size_t n);

int rgetsocket(const RioHandle* handle);
int64_t rgettimeout(const RioHandle* handle);
int rsettimeout(RioHandle* handle, int64_t seconds);
int64_t rgetnormaltimeout(const RioHandle* handle);
int rsetnormaltimeout(RioHandle* handle, int64_t seconds);
int64_t rgetshorttimeout(const RioHandle* handle);
int rsetshorttimeout(RioHandle* handle, int64_t seconds);

// poll for readability (forRead 1) or writability (0); records a failure or
// a time-out in the handle.  The poll result.
int wait_on_socket(RioHandle* handle, int64_t seconds, int forRead);
int wait_on_socket_for_read_ex(int socket, int64_t seconds, int forRead);
// 0, or the OS error number when the flag could not be set.
int setnonblock(int socket);
