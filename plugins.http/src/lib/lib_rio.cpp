#include "lib_rio.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "lib_security.h"
#include "lib_wait.h"
#include "ov_log.h"

namespace {

constexpr const char* SOURCE = "lib_rio.cpp";

bool failed(const RioHandle* h) { return h->error != 0 || h->eof != 0; }

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// A non-blocking socket without a configured time-out waits as long as it
// takes instead of spinning on EAGAIN.
int waitUnbounded(int socket, int forRead) { return ovWaitFd(socket, forRead ? POLLIN : POLLOUT, -1); }

// Waits until the socket can be read or written again after EAGAIN; false
// when the wait failed or timed out (the flags are then set).
bool waitAgain(RioHandle* h, int forRead) {
    if (h->timeout > 0) return wait_on_socket(h, h->timeout, forRead) > 0;
    return waitUnbounded(h->socket, forRead) > 0;
}

// One plain socket read with the waiting and repeating rules; the read result.
ssize_t socketRead(RioHandle* h, char* buffer, size_t size) {
    // Right after a request went out its answer is seldom there yet: waiting
    // first saves the read that would only fail with EAGAIN.  The wait is
    // the one that read would have led to, with the same time-out.
    if (h->awaitInput) {
        h->awaitInput = 0;
        if (h->timeout > 0 && !waitAgain(h, 1)) return -2;
    }
    for (;;) {
        // recv, not read: a socket's read goes through the file layer's
        // checks and notifications first.  A handle on another kind of
        // descriptor (a test's pipe) reads.
        ssize_t n = ::recv(h->socket, buffer, size, 0);
        if (n < 0 && errno == ENOTSOCK) n = ::read(h->socket, buffer, size);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (wouldBlock(errno)) {
            if (!waitAgain(h, 1)) return -2;  // flags already set by the wait
            continue;
        }
        return -1;
    }
}

// A failed socket read (-1: the OS error is in errno; -2: a wait failed and
// has set the state already).
void recordReadFailure(RioHandle* h, ssize_t n, int line) {
    if (n == -1 && h->error == 0) {
        h->error = RIO_HARD_ERROR | RIO_READ_ERROR;
        h->lastErrno = errno;
    }
    OV_LOG_DEBUG("%s line %d : Read failed, rc=%d", SOURCE, line, h->lastErrno);
}

// One secure read of up to size bytes; the count (0: the peer closed), or -1
// with rc holding the kit's code.
int secureRead(RioHandle* h, char* buffer, int size, int* rc) {
    int count = 0;
    *rc = kstFunctions.r_kst_secure_soc_read ? kstFunctions.r_kst_secure_soc_read(h->secureHandle, buffer, size, &count)
                                             : -1;
    return *rc == 0 ? count : -1;
}

void logSecureReadFailure(RioHandle* h, int line) {
    if (!logEnabled(ovLog, LOG_DEBUG)) return;
    if (h->description) logDebug(ovLog, "lib_rio: rread: %s", h->description);
    logDebug(ovLog, "%s line %d : Read failed, rc=%d %s", SOURCE, line, h->lastErrno,
             (h->error & RIO_TIMEOUT_ERROR) ? "(SSL read timeout)" : "");
}

// The buffer given back while the handle was idle, taken again; false
// with a hard error recorded when memory ran out.
bool haveBuffer(RioHandle* h, std::unique_ptr<char[], RioBufferReturn>& buffer, int32_t failure) {
    if (buffer) return true;
    buffer.reset(rioBufferTake());
    if (buffer) return true;
    h->error |= RIO_HARD_ERROR | failure;
    h->lastErrno = ENOMEM;
    OV_LOG_ERROR("%s line %d : No memory for an I/O buffer", SOURCE, __LINE__);
    return false;
}

// Refills the empty read buffer; the number of bytes now held, or -1.
int getdata(RioHandle* h) {
    h->readPos = h->readEnd = 0;
    if (!haveBuffer(h, h->readBuffer, RIO_READ_ERROR)) return -1;
    if (h->secureHandle) {
        int rc = 0;
        int n = secureRead(h, h->readBuffer.get(), h->bufferSize, &rc);
        if (n < 0) {
            if (rc == KST_IO_TIMEOUT_RC) {
                h->error = RIO_READ_ERROR | RIO_TIMEOUT_ERROR;
                h->lastErrno = EAGAIN;
            } else {
                h->error = RIO_HARD_ERROR | RIO_READ_ERROR;
                h->lastErrno = rc;
            }
            logSecureReadFailure(h, __LINE__);
            return -1;
        }
        if (n == 0) {
            h->eof = 1;
            return -1;
        }
        h->readEnd = n;
        h->received += n;
        return n;
    }
    ssize_t n = socketRead(h, h->readBuffer.get(), static_cast<size_t>(h->bufferSize));
    if (n == 0) {
        h->eof = 1;
        return -1;
    }
    if (n < 0) {
        recordReadFailure(h, n, __LINE__);
        return -1;
    }
    h->readEnd = static_cast<int32_t>(n);
    h->received += n;
    return h->readEnd;
}

// Takes up to want buffered bytes; the number taken.
size_t takeBuffered(RioHandle* h, char* out, size_t want) {
    size_t avail = static_cast<size_t>(h->readEnd - h->readPos);
    size_t n = want < avail ? want : avail;
    if (n > 0) {
        std::memcpy(out, h->readBuffer.get() + h->readPos, n);
        h->readPos += static_cast<int32_t>(n);
    }
    return n;
}

// Reads want bytes straight into the caller's memory; the bytes that
// arrived, or -1 when a secure read failed.
ssize_t readDirect(RioHandle* h, char* out, size_t want) {
    size_t got = 0;
    while (got < want) {
        if (h->secureHandle) {
            int rc = 0;
            size_t chunk = want - got;
            if (chunk > static_cast<size_t>(INT32_MAX)) chunk = INT32_MAX;
            int n = secureRead(h, out + got, static_cast<int>(chunk), &rc);
            if (n < 0) {
                if (h->error == 0) {
                    h->error = RIO_READ_ERROR | (rc == KST_IO_TIMEOUT_RC ? RIO_TIMEOUT_ERROR : 0);
                    h->lastErrno = rc;
                }
                logSecureReadFailure(h, __LINE__);
                return -1;
            }
            if (n == 0) {
                h->eof = 1;
                break;
            }
            got += static_cast<size_t>(n);
            h->received += n;
            continue;
        }
        ssize_t n = socketRead(h, out + got, want - got);
        if (n == 0) {
            h->eof = 1;
            break;
        }
        if (n < 0) {
            recordReadFailure(h, n, __LINE__);
            break;
        }
        got += static_cast<size_t>(n);
        h->received += n;
    }
    return static_cast<ssize_t>(got);
}

// Whether the write about to go says more is coming: a corked write does
// and may leave a partial segment behind; an uncorked one on a TCP_NODELAY
// socket sends all that is queued.
bool notePush(RioHandle* h) {
    if (h->corked) {
        h->heldBack = 1;
        return true;
    }
    if (h->noDelay == 1) h->heldBack = 0;
    return false;
}

// Plain socket write that never raises SIGPIPE on a peer that went away.
ssize_t socketWrite(RioHandle* h, const char* data, size_t n) {
    int flags = MSG_NOSIGNAL;
    if (notePush(h)) flags |= MSG_MORE;
    ssize_t rc = ::send(h->socket, data, n, flags);
    if (rc < 0 && errno == ENOTSOCK) rc = ::write(h->socket, data, n);
    return rc;
}

// socketWrite for pieces in order, with one call where the socket takes
// them all.
ssize_t socketWritev(RioHandle* h, iovec* parts, int count) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    int flags = MSG_NOSIGNAL;
    if (notePush(h)) flags |= MSG_MORE;
    ssize_t rc = ::sendmsg(h->socket, &message, flags);
    if (rc < 0 && errno == ENOTSOCK) rc = ::writev(h->socket, parts, count);
    return rc;
}

// One plain write (`attempt`, a send that does not wait) repeated through
// interruptions and, after EAGAIN, the handle's wait for the socket; its
// result (below 0 with errno when it failed or the wait did).
template <class Attempt>
ssize_t writeRetrying(RioHandle* h, Attempt attempt) {
    for (;;) {
        const ssize_t rc = attempt();
        if (rc >= 0) return rc;
        if (errno == EINTR) continue;
        if (wouldBlock(errno) && waitAgain(h, 0)) continue;
        return rc;
    }
}

// Records a plain write that failed with rc (errno holds the cause when rc < 0).
void recordWriteFailure(RioHandle* h, ssize_t rc, int line) {
    int err = rc < 0 ? errno : 0;
    h->error |= RIO_WRITE_ERROR;
    if (h->lastErrno == 0) h->lastErrno = err;
    OV_LOG_DEBUG("%s line %d : Write failed, rc=%d", SOURCE, line, static_cast<int>(rc));
}

// Writes all n bytes; n, or a result below 1 on failure.
ssize_t r_writen(RioHandle* h, const char* data, size_t n, void* secureHandle) {
    size_t done = 0;
    while (done < n) {
        if (secureHandle) {
            int count = 0;
            size_t chunk = n - done;
            if (chunk > static_cast<size_t>(INT32_MAX)) chunk = INT32_MAX;
            int rc =
                kstFunctions.r_kst_secure_soc_write
                    ? kstFunctions.r_kst_secure_soc_write(secureHandle, data + done, static_cast<int>(chunk), &count)
                    : -1;
            if (rc != 0 || count <= 0) {
                if (rc == 0) rc = -1;
                h->error = RIO_HARD_ERROR | RIO_WRITE_ERROR | (rc == KST_IO_TIMEOUT_RC ? RIO_TIMEOUT_ERROR : 0);
                h->lastErrno = rc;
                if (logEnabled(ovLog, LOG_DEBUG)) {
                    if (h->description) logDebug(ovLog, "lib_rio: r_writen: %s", h->description);
                    logDebug(ovLog, "%s line %d : Write failed, rc=%d %s", SOURCE, __LINE__, rc,
                             rc == KST_IO_TIMEOUT_RC ? "(SSL write timeout)" : "");
                }
                return -1;
            }
            done += static_cast<size_t>(count);
            continue;
        }
        const ssize_t rc = writeRetrying(h, [&] { return socketWrite(h, data + done, n - done); });
        if (rc < 1) {
            recordWriteFailure(h, rc, __LINE__);
            return rc;
        }
        done += static_cast<size_t>(rc);
    }
    h->sent += static_cast<int64_t>(n);
    return static_cast<ssize_t>(n);
}

// Writes out the write buffer; 0, or -1 on failure.
int putdata(RioHandle* h) {
    if (h->error) return -1;
    int rc = 0;
    if (h->writePos > 0) {
        ssize_t n = r_writen(h, h->writeBuffer.get(), static_cast<size_t>(h->writePos), h->secureHandle);
        if (n < h->writePos) {
            // r_writen has recorded the operating system's (or the kit's) code.
            h->error = RIO_HARD_ERROR | RIO_WRITE_ERROR;
            OV_LOG_ERROR("%s line %d : Write failed, rc=%d", SOURCE, __LINE__, h->lastErrno);
            rc = -1;
        }
    }
    h->writePos = 0;
    return rc;
}

// Writes out the write buffer and then n bytes that do not fit in it, on a
// plain socket: both in one call where the socket takes them, not a call
// for the buffered head of a message and another for the body behind it.
// 0, or -1 on failure (a failure within the buffered bytes is the buffer's
// failure, as putdata reports it).
int putdataWith(RioHandle* h, const char* data, size_t n) {
    const size_t held = static_cast<size_t>(h->writePos);
    size_t done = 0;  // of held + n
    while (done < held) {
        iovec parts[2] = {{h->writeBuffer.get() + done, held - done}, {const_cast<char*>(data), n}};
        const ssize_t rc = writeRetrying(h, [&] { return socketWritev(h, parts, 2); });
        if (rc < 1) {
            recordWriteFailure(h, rc, __LINE__);
            h->error = RIO_HARD_ERROR | RIO_WRITE_ERROR;
            h->writePos = 0;
            OV_LOG_ERROR("%s line %d : Write failed, rc=%d", SOURCE, __LINE__, h->lastErrno);
            return -1;
        }
        done += static_cast<size_t>(rc);
    }
    h->writePos = 0;
    const size_t bodyDone = done - held;
    h->sent += static_cast<int64_t>(done);
    if (bodyDone == n) return 0;
    ssize_t rc = r_writen(h, data + bodyDone, n - bodyDone, nullptr);
    if (rc < 1) {
        if (h->error == 0) h->error = RIO_WRITE_ERROR;
        return -1;
    }
    return 0;
}

// The socket's TCP_NODELAY, looked up once for the handle's life (the
// connection's setting does not change while it is open).
void lookUpNoDelay(RioHandle* h) {
    if (h->noDelay >= 0) return;
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    h->noDelay = getsockopt(h->socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length) == 0 && noDelay ? 1 : 0;
}

}  // namespace

RioHandle* rdopen(int socket, int64_t timeout, void* secureHandle, const char* description) {
    RioHandle* h = new (std::nothrow) RioHandle;
    if (!h) return nullptr;
    h->readBuffer.reset(rioBufferTake());
    h->writeBuffer.reset(rioBufferTake());
    if (!h->readBuffer || !h->writeBuffer) {
        delete h;
        return nullptr;
    }
    h->socket = socket;
    h->timeout = timeout;
    h->secureHandle = secureHandle;
    h->description = description;
    return h;
}

int rread(void* buffer, size_t size, size_t count, RioHandle* h) {
    if (!h || !buffer || size == 0 || count == 0 || failed(h)) return 0;
    if (count > SIZE_MAX / size) return 0;
    const size_t total = size * count;
    char* out = static_cast<char*>(buffer);
    size_t got = takeBuffered(h, out, total);
    if (got == total) return static_cast<int>(count);
    if (total - got >= static_cast<size_t>(h->bufferSize)) {
        ssize_t n = readDirect(h, out + got, total - got);
        if (n < 0) return -1;
        got += static_cast<size_t>(n);
        return static_cast<int>(got / size);
    }
    while (got < total) {
        if (getdata(h) < 0) break;
        got += takeBuffered(h, out + got, total - got);
    }
    return static_cast<int>(got / size);
}

int rwrite(const void* buffer, size_t size, size_t count, RioHandle* h) {
    if (!h || !buffer || size == 0 || count == 0 || failed(h)) return 0;
    if (count > SIZE_MAX / size) return 0;
    const size_t total = size * count;
    const char* data = static_cast<const char*>(buffer);
    if (total <= static_cast<size_t>(h->bufferSize - h->writePos)) {
        if (!haveBuffer(h, h->writeBuffer, RIO_WRITE_ERROR)) return 0;
        std::memcpy(h->writeBuffer.get() + h->writePos, data, total);
        h->writePos += static_cast<int32_t>(total);
        return static_cast<int>(count);
    }
    if (total > static_cast<size_t>(h->bufferSize) && h->writePos > 0 && !h->secureHandle && !h->error)
        return putdataWith(h, data, total) == 0 ? static_cast<int>(count) : 0;
    if (h->writePos > 0 && putdata(h) != 0) return 0;
    if (total > static_cast<size_t>(h->bufferSize)) {
        ssize_t n = r_writen(h, data, total, h->secureHandle);
        if (n < 1) {
            if (h->error == 0) h->error = RIO_WRITE_ERROR;
            OV_LOG_DEBUG("%s line %d : Write failed, rc=%d", SOURCE, __LINE__, static_cast<int>(n));
            return 0;
        }
        return static_cast<int>(count);
    }
    if (!haveBuffer(h, h->writeBuffer, RIO_WRITE_ERROR)) return 0;
    std::memcpy(h->writeBuffer.get(), data, total);
    h->writePos = static_cast<int32_t>(total);
    return static_cast<int>(count);
}

char* rwriteroom(RioHandle* h, size_t n) {
    if (!h || failed(h) || n > static_cast<size_t>(h->bufferSize - h->writePos)) return nullptr;
    if (!haveBuffer(h, h->writeBuffer, RIO_WRITE_ERROR)) return nullptr;
    return h->writeBuffer.get() + h->writePos;
}

void rwritten(RioHandle* h, size_t n) { h->writePos += static_cast<int32_t>(n); }

char* rgets(char* buffer, int size, RioHandle* h) {
    int length = 0;
    return rgetsn(buffer, size, h, &length);
}

char* rgetsn(char* buffer, int size, RioHandle* h, int* length) {
    *length = 0;
    if (!h || !buffer || size < 1 || failed(h)) return nullptr;
    int copied = 0;
    while (copied < size - 1) {
        if (h->readPos >= h->readEnd && getdata(h) < 0) break;
        const char* start = h->readBuffer.get() + h->readPos;
        int n = std::min(h->readEnd - h->readPos, size - 1 - copied);
        const void* lf = std::memchr(start, '\n', static_cast<size_t>(n));
        if (lf) n = static_cast<int>(static_cast<const char*>(lf) - start) + 1;
        std::memcpy(buffer + copied, start, static_cast<size_t>(n));
        copied += n;
        h->readPos += n;
        if (lf) break;
    }
    buffer[copied] = '\0';
    *length = copied;
    if (copied == 0 || h->error) return nullptr;
    return buffer;
}

int rputs(const char* text, RioHandle* h) {
    if (!text) return -1;
    size_t length = std::strlen(text);
    if (length == 0) return h && !failed(h) ? 0 : -1;
    return rwrite(text, 1, length, h) == static_cast<int>(length) ? static_cast<int>(length) : -1;
}

int rflushout(RioHandle* h) {
    if (!h) return 0;
    putdata(h);
    return 1;
}

int rflushin(RioHandle* h) {
    if (!h) return 0;
    h->readPos = h->readEnd = 0;
    h->awaitInput = 0;
    return 1;
}

int rpeek(RioHandle* h, const char** data) {
    *data = nullptr;
    if (!h) return 0;
    if (h->readPos >= h->readEnd && (failed(h) || getdata(h) < 0)) return 0;
    *data = h->readBuffer.get() + h->readPos;
    return h->readEnd - h->readPos;
}

int rskip(RioHandle* h, int n) {
    if (!h || n < 0 || n > h->readEnd - h->readPos) return 0;
    h->readPos += n;
    return 1;
}

int rawaitinput(RioHandle* h) {
    if (!h || h->secureHandle) return 0;
    h->awaitInput = 1;
    return 1;
}

int rflush(RioHandle* h) {
    if (!h) return 0;
    rflushout(h);
    rflushin(h);
    return 1;
}

int rclose(RioHandle* h) {
    if (!h) return 1;
    putdata(h);
    if (h->socket >= 0) {
        ::close(h->socket);
        OV_LOG_DEBUG("lib_rio: rclose: socket %d closed", h->socket);
    }
    delete h;
    return 1;
}

int rrelease(RioHandle* h) {
    if (!h || h->readPos < h->readEnd || h->writePos > 0) return 0;
    h->readPos = h->readEnd = 0;
    h->readBuffer.reset();
    h->writeBuffer.reset();
    return 1;
}

int rstop(RioHandle* h) {
    if (!h) return 0;
    h->error = RIO_HARD_ERROR;
    h->lastErrno = 0;
    h->timedOut = 1;
    ::shutdown(h->socket, SHUT_RDWR);
    return 1;
}

int rerror(const RioHandle* h) { return h ? h->error : 0; }
int reof(const RioHandle* h) { return h ? h->eof : 0; }
int rerrno(const RioHandle* h) { return h ? h->lastErrno : 0; }
int rtimedOut(const RioHandle* h) { return h ? h->timedOut : 0; }

int rcerr(RioHandle* h) {
    if (!h) return 0;
    h->error = 0;
    h->lastErrno = 0;
    return 1;
}

int rseterror(RioHandle* h, int32_t bits) {
    if (!h) return 0;
    h->error |= bits;
    return 1;
}

int64_t rreceived(const RioHandle* h) { return h ? h->received : 0; }

int64_t rsent(const RioHandle* h) { return h ? h->sent : 0; }

// Corked, every write says more is coming (MSG_MORE), so that only full
// segments leave; uncorking pushes out the partial one the last write may
// have left.  No socket option is set while corking, so a corked body
// costs one system call more than its writes, not three.
int rcork(RioHandle* h, int on) {
    if (!h || h->secureHandle || h->socket < 0) return 0;
    if (on) {
        h->corked = 1;
        return 1;
    }
    h->corked = 0;
    if (!h->heldBack) return 1;
    h->heldBack = 0;
    // Setting TCP_NODELAY sends what is held back at once (even when it is
    // set already); a connection left to Nagle's algorithm gets it back.
    lookUpNoDelay(h);
    const int set = 1, clear = 0;
    setsockopt(h->socket, IPPROTO_TCP, TCP_NODELAY, &set, sizeof set);
    if (!h->noDelay) setsockopt(h->socket, IPPROTO_TCP, TCP_NODELAY, &clear, sizeof clear);
    return 1;
}

int rcorklast(RioHandle* h) {
    if (!h || !h->corked) return 0;
    lookUpNoDelay(h);
    if (h->noDelay == 1) h->corked = 0;
    return 1;
}

int rcansplice(const RioHandle* h) { return h && !h->secureHandle && h->socket >= 0; }

int rwritefrompipe(RioHandle* h, int pipeFd, size_t n) {
    if (!rcansplice(h) || h->error || h->eof) return 0;
    if (h->writePos > 0 && putdata(h) != 0) return 0;
    for (size_t done = 0; done < n;) {
        const unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (notePush(h) ? SPLICE_F_MORE : 0);
        const ssize_t rc =
            writeRetrying(h, [&] { return splice(pipeFd, nullptr, h->socket, nullptr, n - done, flags); });
        if (rc < 1) {
            // As a buffered write that failed (putdata): the connection is done.
            recordWriteFailure(h, rc, __LINE__);
            h->error |= RIO_HARD_ERROR;
            return 0;
        }
        done += static_cast<size_t>(rc);
        h->sent += rc;
    }
    return 1;
}

int rpending(const RioHandle* h) { return h ? h->readEnd - h->readPos : 0; }

int rgetsocket(const RioHandle* h) { return h ? h->socket : -1; }
int64_t rgettimeout(const RioHandle* h) { return h ? h->timeout : 0; }
int64_t rgetnormaltimeout(const RioHandle* h) { return h ? h->normalTimeout : 0; }
int64_t rgetshorttimeout(const RioHandle* h) { return h ? h->shortTimeout : 0; }

int rsettimeout(RioHandle* h, int64_t seconds) {
    if (!h) return 0;
    h->timeout = seconds;
    return 1;
}

int rsetnormaltimeout(RioHandle* h, int64_t seconds) {
    if (!h) return 0;
    h->normalTimeout = seconds;
    return 1;
}

int rsetshorttimeout(RioHandle* h, int64_t seconds) {
    if (!h) return 0;
    h->shortTimeout = seconds;
    return 1;
}

int wait_on_socket(RioHandle* h, int64_t seconds, int forRead) {
    OV_LOG_TRACE("lib_rio: Blocking for read, waiting %d", static_cast<int>(seconds));
    int rc = wait_on_socket_for_read_ex(h->socket, seconds, forRead);
    if (rc < 0) {
        h->error |= forRead ? RIO_READ_ERROR : RIO_WRITE_ERROR;
        h->lastErrno = errno;
        OV_LOG_DEBUG("lib_rio: wait_on_socket: Problem on the poll=%d= errno=%d.", rc, h->lastErrno);
    } else if (rc == 0) {
        h->error |= (forRead ? RIO_READ_ERROR : RIO_WRITE_ERROR) | RIO_TIMEOUT_ERROR;
        h->lastErrno = EAGAIN;
        OV_LOG_DEBUG("lib_rio: wait_on_socket: ServerIOTimeout fired.");
    }
    return rc;
}

int wait_on_socket_for_read_ex(int socket, int64_t seconds, int forRead) {
    const int64_t maxSeconds = INT32_MAX / 1000;
    int millis = static_cast<int>((seconds > maxSeconds ? maxSeconds : seconds) * 1000);
    if (seconds < 0) millis = -1;
    return ovWaitFd(socket, forRead ? POLLIN : POLLOUT, millis);
}

int setnonblock(int socket) {
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) {
        int err = errno;
        OV_LOG_DEBUG("fcntl failed");
        return err;
    }
    return 0;
}
