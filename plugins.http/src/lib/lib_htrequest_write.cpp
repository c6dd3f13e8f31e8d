// Sending the outgoing request: request line, headers, the 100-continue
// exchange and the body read from the browser, with the copy of the body
// kept so that a failed attempt can be repeated on another server.
#include <strings.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "lib_ascii.h"
#include "lib_body_pipe.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_rio.h"
#include "lib_stream.h"
#include "lib_util.h"
#include "ov_log.h"
#include "ov_os.h"
#include "ov_result.h"

namespace {

constexpr int32_t TRANSFER_BUFFER_SIZE = 65536;
constexpr int32_t CHUNKED_READ_SIZE = 65535;

// The body of a request leaves corked: its pieces (and their chunk
// framing) go out in full segments and the rest the moment the request is
// complete.  Written piece by piece otherwise, Nagle's algorithm
// (ASDisableNagle off) holds a piece back until the one before is
// acknowledged, which a server waiting for the whole request delays by tens
// of milliseconds.  The head is not corked: it goes out on its own anyway,
// before the wait for the interim answer, and corking it too would cost
// that wait a round of socket options.  On a TCP_NODELAY connection the
// last piece is written uncorked and pushes the rest itself.
class CorkedWrite {
public:
    CorkedWrite(Stream* stream, bool wanted) : io_(wanted ? streamGetIOHandle(stream) : nullptr) {
        if (io_ && !rcork(io_, 1)) io_ = nullptr;
    }
    ~CorkedWrite() {
        if (io_) rcork(io_, 0);
    }
    CorkedWrite(const CorkedWrite&) = delete;
    CorkedWrite& operator=(const CorkedWrite&) = delete;

private:
    RioHandle* io_;
};

constexpr int LINE_SIZE = 8192;

bool putBytes(Stream* stream, const char* data, size_t size, const char* failure) {
    const int length = static_cast<int>(size);
    if (length == 0 || writeBuffer(stream, data, length) == length) return true;
    OV_LOG_ERROR("%s", failure);
    return false;
}

bool put(Stream* stream, const char* text, const char* failure) {
    return putBytes(stream, text, std::strlen(text), failure);
}

// One piece of a head line and the error logged when writing it fails.
struct LinePiece {
    std::string_view text;
    const char* failure;
};

// The pieces of one line of the head, put straight into the write buffer
// when the line fits the room it has left (a request's head has a dozen
// lines of several pieces); otherwise, or once the stream has failed, piece
// by piece, so that a failure names the piece it happened in.
bool putLine(Stream* stream, std::initializer_list<LinePiece> pieces) {
    size_t used = 0;
    for (const LinePiece& piece : pieces) used += piece.text.size();
    RioHandle* io = streamGetIOHandle(stream);
    if (char* room = rwriteroom(io, used)) {
        for (const LinePiece& piece : pieces) {
            std::memcpy(room, piece.text.data(), piece.text.size());
            room += piece.text.size();
        }
        rwritten(io, used);
        return true;
    }
    for (const LinePiece& piece : pieces)
        if (!putBytes(stream, piece.text.data(), piece.text.size(), piece.failure)) return false;
    return true;
}

// "name: value" and its line end, the line of a head written most often
// (a dozen per request): its separators stored as they are, not copied as
// pieces.
bool putHeaderLine(Stream* stream, std::string_view nameText, std::string_view valueText) {
    const size_t length = nameText.size() + valueText.size() + 4;
    RioHandle* io = streamGetIOHandle(stream);
    if (char* at = rwriteroom(io, length)) {
        std::memcpy(at, nameText.data(), nameText.size());
        at += nameText.size();
        *at++ = ':';
        *at++ = ' ';
        std::memcpy(at, valueText.data(), valueText.size());
        at += valueText.size();
        *at++ = '\r';
        *at = '\n';
        rwritten(io, length);
        return true;
    }
    return putLine(stream, {{nameText, "lib_htrequest: htrequestWriteHeaders: Failed writing the headerName"},
                            {": ", "lib_htrequest: htrequestWriteHeaders: Failed writing the colon"},
                            {valueText, "lib_htrequest: htrequestWriteHeaders: Failed writing the headerValue"},
                            {"\r\n", "lib_htrequest: htrequestWriteHeaders: Failed writing the new line"}});
}

// Reads one head while waiting for the 100; 0 with its status, else an
// outcome code.
int readInterimHead(HTRequest* request, Stream* stream, int32_t* status) {
    char line[LINE_SIZE];
    if (!readLine(stream, line, sizeof line)) {
        RioHandle* io = streamGetIOHandle(stream);
        if (rerror(io) & RIO_TIMEOUT_ERROR) {
            rseterror(io, RIO_HANDSHAKE_TIMEOUT);
            OV_LOG_DETAIL("lib_htrequest: htrequestWrite: Timeout reading the first line of the continue response");
            htrequestSetError(request, HT_READ_FAILED, "READ_FAILED", __LINE__);
            return OV_SERVER_ERROR;
        }
        OV_LOG_DEBUG("lib_htrequest: htrequestWrite: Failed to read the first line of the continue response");
        htrequestSetError(request, HT_READ_FAILED, "READ_FAILED", __LINE__);
        return OV_RETRY;
    }
    trim(line);
    OV_LOG_DETAIL("   %s", line);
    const char* reason = nullptr;
    if (htParseStatusLine(line, status, &reason) != 3) {
        OV_LOG_ERROR("lib_htrequest: htrequestWrite: Failed to read correct number of args for continue response");
        htrequestSetError(request, HT_READ_FAILED, "READ_FAILED", __LINE__);
        return OV_RETRY;
    }
    request->streamRetryable = 0;
    while (readLine(stream, line, sizeof line)) {
        trim(line);
        OV_LOG_DETAIL("   %s", line);
        if (!*line) break;
    }
    return OV_OK;
}

// Reads the interim answer to "Expect: 100-Continue"; 0 when the body may
// follow, else an outcome code.  Interim answers ahead of it (102
// Processing, 103 Early Hints) are dropped, up to a bound.
int readContinue(HTRequest* request, Stream* stream) {
    OV_LOG_DEBUG("lib_htrequest: htrequestWrite: Waiting for the continue response");
    int32_t status = 0;
    for (int dropped = 0;; ++dropped) {
        const int rc = readInterimHead(request, stream, &status);
        if (rc != OV_OK) return rc;
        if (status <= 101 || status >= 200 || dropped >= HT_MAX_INTERIM_ANSWERS) break;
    }
    if (status != 100) {
        OV_LOG_ERROR("lib_htrequest: htrequestWrite: Read %d; not sending the post content", status);
        htrequestSetError(request, HT_INVALID_FORMAT, "INVALID_FORMAT", __LINE__);
        return status >= 400 && status <= 499 ? OV_BAD_REQUEST : OV_RETRY;
    }
    return OV_OK;
}

// One read from the browser through the body source; the source's status,
// with the bytes read in *count.
int readFromBrowser(const HTBodySource* body, char* buffer, int capacity, int* count) {
    *count = 0;
    if (!body || !body->read) return OV_CLIENT_ERROR;
    return body->read(body->context, buffer, capacity, count);
}

// The code for a failure while sending the body: retryable only when every
// byte taken from the browser is kept.
int writeFailure(HTRequest* request) {
    htrequestSetError(request, HT_WRITE_FAILED, "WRITE_FAILED", __LINE__);
    if (request->contentBuffered) {
        OV_LOG_ERROR("lib_htrequest: htrequestWrite: Write failed and request will be retried");
        return OV_RETRY;
    }
    OV_LOG_ERROR("lib_htrequest: htrequestWrite: Write failed and request is not retried");
    return OV_NO_RETRY;
}

bool writeChunk(Stream* stream, const char* data, int length) {
    char sizeLine[16];
    std::snprintf(sizeLine, sizeof sizeLine, "%X\r\n", static_cast<unsigned>(length));
    OV_LOG_DEBUG("lib_htrequest: htrequestWrite: Writing chunk of size %s %d", sizeLine, length);
    const int sizeLength = static_cast<int>(std::strlen(sizeLine));
    return writeBuffer(stream, sizeLine, sizeLength) == sizeLength && writeBuffer(stream, data, length) == length &&
           writeBuffer(stream, "\r\n", 2) == 2;
}

// Keeps bytes of the body for a resend when they fit; stops keeping otherwise.
void keepBody(HTRequest* request, const char* data, int length) {
    if (!request->contentBuffered) return;
    if (request->postBufferCapacity - request->postBufferLength < length) {
        request->contentBuffered = 0;
        return;
    }
    std::memcpy(request->postBuffer + request->postBufferLength, data, static_cast<size_t>(length));
    request->postBufferLength += length;
}

// Body bytes on their way from the browser to the back end.  A body kept
// whole for a resend is read straight into its copy and sent from there;
// any other passes through a transfer buffer, taken from the pool only for
// such a body, so that a request without one allocates none.
class TransferBuffer {
public:
    explicit TransferBuffer(HTRequest* request) : request_(request) {}
    // The buffer of TRANSFER_BUFFER_SIZE bytes, or null when it cannot be had.
    char* get() {
        if (!data_) data_ = static_cast<char*>(mpoolAlloc(request_->pool, TRANSFER_BUFFER_SIZE));
        return data_;
    }

private:
    HTRequest* request_;
    char* data_ = nullptr;
};

int transferBufferFailure(HTRequest* request) {
    htrequestSetError(request, HT_ALLOCATION_FAILURE, "ALLOCATION_FAILURE", __LINE__);
    OV_LOG_ERROR("lib_htrequest: htrequestWrite: Failed to allocate memory");
    return OV_FAILED;
}

// Whether the body will pass through the transfer buffer: all but a body of
// known length that is kept whole.  Taken before anything is sent, so that
// running out of memory never cuts a body off half-way.
bool needsTransferBuffer(const HTRequest* request, int32_t postBufferSize) {
    if (!request->expectContent) return false;
    if (request->contentLength < 1) return true;
    return postBufferSize >= 0 && postBufferSize < request->contentLength;
}

// Where the next want bytes of a kept body go: the free end of its copy
// when they fit there, else null.
char* keptBodySlot(HTRequest* request, int want) {
    if (!request->contentBuffered || !request->postBuffer) return nullptr;
    if (request->postBufferCapacity - request->postBufferLength < want) return nullptr;
    return request->postBuffer + request->postBufferLength;
}

// Reads up to want bytes of body from the browser into the kept copy or the
// transfer buffer; the source's status, with the bytes and where they are.
int readBodyPiece(HTRequest* request, const HTBodySource* body, TransferBuffer& transfer, int want, char** piece,
                  int* got, bool* kept) {
    *piece = keptBodySlot(request, want);
    *kept = *piece != nullptr;
    if (!*piece) *piece = transfer.get();
    if (!*piece) return OV_FAILED;
    return readFromBrowser(body, *piece, want, got);
}

// Records the bytes just read as kept: read into the copy itself, or
// appended to it from the transfer buffer when they fit.
void keepBodyPiece(HTRequest* request, const char* piece, int got, bool kept) {
    if (kept)
        request->postBufferLength += got;
    else
        keepBody(request, piece, got);
}

bool allocatePostBuffer(HTRequest* request, int32_t size) {
    if (request->postBuffer && request->postBufferCapacity >= size) return true;
    request->postBuffer = static_cast<char*>(mpoolAlloc(request->pool, size));
    request->postBufferCapacity = request->postBuffer ? size : 0;
    request->postBufferLength = 0;
    return request->postBuffer != nullptr;
}

// A failed read from the browser: 6 when the host refused the body with a
// 4xx status, else 7.
int browserReadFailure(HTRequest* request, int status) {
    if (logEnabled(ovLog, levelFor(status)))
        logAt(static_cast<uint32_t>(levelFor(status)), ovLog,
              "lib_htrequest: htrequestWrite: Failed to read the body 1");
    htrequestSetError(request, HT_READ_FAILED, "READ_FAILED", __LINE__);
    return status >= 400 && status <= 499 ? OV_BAD_REQUEST : OV_CLIENT_ERROR;
}

// A body that is not kept passes from the browser's socket to the back
// end's through a pipe when the host can put it there: its bytes are never
// copied into the process, which spares the kernel most of its work for a
// large upload (copying it out, and in again into freshly allocated socket
// memory).  Moves what it can; *sent grows by what went.  0 when the body
// is complete or its rest must be read as usual, else an outcome code.
int relayKnownLengthBody(HTRequest* request, Stream* stream, const HTBodySource* body, int32_t* sent) {
    const int32_t length = request->contentLength;
    RioHandle* io = streamGetIOHandle(stream);
    if (request->contentBuffered || !body || !body->relay || !rcansplice(io) || !bodyPipeSignalsIgnored()) return OV_OK;
    BodyPipe pipe;
    if (!pipe.valid()) return OV_OK;
    const int32_t room = pipe.capacity() < INT32_MAX ? static_cast<int32_t>(pipe.capacity()) : INT32_MAX;
    bool relayed = false;
    while (*sent < length) {
        const int want = length - *sent < room ? length - *sent : room;
        int moved = 0;
        const int status = body->relay(body->context, pipe.writeFd(), want, &moved);
        if (status == HT_BODY_NOT_RELAYED) {
            pipe.emptied();
            return OV_OK;
        }
        if (status != 0) return browserReadFailure(request, status);
        if (moved <= 0 || moved > want) return browserReadFailure(request, OV_CLIENT_ERROR);
        if (!relayed) OV_LOG_DEBUG("lib_htrequest: htrequestWrite: Relaying the request content through a pipe");
        relayed = true;
        request->streamRetryable = 0;
        if (*sent + moved == length) rcorklast(io);
        if (!rwritefrompipe(io, pipe.readFd(), static_cast<size_t>(moved))) return writeFailure(request);
        *sent += moved;
        OV_LOG_DEBUG("lib_htrequest: htrequesWrite: Read %d of the expected %d bytes so far", *sent, length);
    }
    pipe.emptied();
    return OV_OK;
}

int writeKnownLengthBody(HTRequest* request, Stream* stream, const HTBodySource* body, TransferBuffer& transfer,
                         int32_t postBufferSize) {
    const int32_t length = request->contentLength;
    if (postBufferSize >= 0 && postBufferSize < length) {
        request->contentBuffered = 0;
        OV_LOG_DEBUG("lib_htrequest: htrequestWrite: Post content is not buffered. Content length- %d Buffer size- %d",
                     length, postBufferSize);
    } else {
        request->contentBuffered = 1;
        if (!request->postBuffer) {
            OV_LOG_DEBUG("lib_htrequest: htrequestWrite: Allocating buffer of %d for POST content ", length);
            if (!allocatePostBuffer(request, length)) {
                OV_LOG_ERROR("lib_htrequest: htrequestWrite: Allocation failed for %d bytes of POST content ", length);
                request->contentBuffered = 0;
            }
        }
    }
    int32_t sent = 0;
    if (request->contentBuffered && request->postBufferLength > 0) {
        if (writeBuffer(stream, request->postBuffer, request->postBufferLength) != request->postBufferLength) {
            OV_LOG_ERROR(
                "lib_htrequest: htrequestWrite: Failed to write the buffered content and request will be retried");
            htrequestSetError(request, HT_WRITE_FAILED, "WRITE_FAILED", __LINE__);
            return OV_RETRY;
        }
        sent = request->postBufferLength;
    }
    if (const int rc = relayKnownLengthBody(request, stream, body, &sent); rc != OV_OK) return rc;
    while (sent < length) {
        const int want = length - sent < TRANSFER_BUFFER_SIZE ? length - sent : TRANSFER_BUFFER_SIZE;
        int got = 0;
        char* piece = nullptr;
        bool kept = false;
        const int status = readBodyPiece(request, body, transfer, want, &piece, &got, &kept);
        if (!piece) return transferBufferFailure(request);
        if (status != 0) return browserReadFailure(request, status);
        // A host that reports success without data, or more than was asked
        // for, cannot deliver the announced body.
        if (got <= 0 || got > want) return browserReadFailure(request, OV_CLIENT_ERROR);
        request->streamRetryable = 0;
        keepBodyPiece(request, piece, got, kept);
        if (sent + got == length) rcorklast(streamGetIOHandle(stream));
        if (writeBuffer(stream, piece, got) != got) return writeFailure(request);
        sent += got;
        OV_LOG_DEBUG("lib_htrequest: htrequesWrite: Read %d of the expected %d bytes so far", sent, length);
    }
    OV_LOG_DEBUG("lib_htrequest: htrequestWrite: Done reading content with a contentLength %d", length);
    return OV_OK;
}

int writeChunkedBody(HTRequest* request, Stream* stream, const HTBodySource* body, TransferBuffer& transfer,
                     const char* encoding, int32_t postSizeLimit, int32_t postBufferSize) {
    const bool chunkedFromBrowser = strncasecmp(encoding, "chunked", 7) == 0;
    if (body && body->reportChunked) body->reportChunked(body->context, chunkedFromBrowser);
    OV_LOG_DEBUG(chunkedFromBrowser ? "lib_htrequest: htrequestWrite: transfer-encoding value is chunked"
                                    : "lib_htrequest: htrequestWrite: transfer-encoding value is not chunked");
    if (postBufferSize < 1) {
        request->contentBuffered = 0;
        OV_LOG_DEBUG("lib_htrequest: htrequestWrite: Post content is not buffered. Buffer size- %d", postBufferSize);
    } else {
        request->contentBuffered = 1;
        if (!request->postBuffer && !allocatePostBuffer(request, postBufferSize)) request->contentBuffered = 0;
    }
    int64_t total = 0;
    if (request->contentBuffered && request->postBufferLength > 0) {
        if (!writeChunk(stream, request->postBuffer, request->postBufferLength)) {
            htrequestSetError(request, HT_WRITE_FAILED, "WRITE_FAILED", __LINE__);
            OV_LOG_ERROR("lib_htrequest: htrequestWrite: Write failed and request will be retried");
            return OV_RETRY;
        }
        total = request->postBufferLength;
    }
    OV_LOG_DEBUG("lib_htrequest: htrequestWrite: Chunked request content");
    for (;;) {
        int got = 0;
        char* piece = nullptr;
        bool kept = false;
        const int status = readBodyPiece(request, body, transfer, CHUNKED_READ_SIZE, &piece, &got, &kept);
        if (!piece) return transferBufferFailure(request);
        if (status != 0) return browserReadFailure(request, status);
        if (got < 0 || got > CHUNKED_READ_SIZE) {
            OV_LOG_ERROR("lib_htrequest: htrequestWrite: just_read is %d; reading of chunked content failed rc=%d", got,
                         status);
            htrequestSetError(request, HT_READ_FAILED, "READ_FAILED", __LINE__);
            return OV_CLIENT_ERROR;
        }
        if (got == 0) break;
        total += got;
        request->streamRetryable = 0;
        keepBodyPiece(request, piece, got, kept);
        if (postSizeLimit >= 0 && total > postSizeLimit) {
            OV_LOG_ERROR(
                "ov_common: orvaneCreateClient: POST (request content) greater than the size limit; please adjust "
                "PostSizeLimit attribute for this server group if you wish to allow for this. %d > %d.",
                static_cast<int>(total), postSizeLimit);
            return OV_POST_TOO_LARGE;
        }
        if (!writeChunk(stream, piece, got)) return writeFailure(request);
    }
    OV_LOG_DEBUG("lib_htrequest: htrequestWrite: just_read is 0; end chunked content");
    if (writeBuffer(stream, "0\r\n\r\n", 5) != 5) return writeFailure(request);
    return OV_OK;
}

}  // namespace

int htrequestWriteRequestLine(HTRequest* request, Stream* stream) {
    if (!request || !request->method || !request->url || !request->protocol) return 0;
    const char* query = request->queryString;
    constexpr const char* METHOD = "lib_htrequest: htrequestWriteRequestLine: Failed writing the method";
    constexpr const char* SPACE1 = "lib_htrequest: htrequestWriteRequestLine: Failed writing the space after method";
    constexpr const char* URL = "lib_htrequest: htrequestWriteRequestLine: Failed writing the URL";
    constexpr const char* MARK = "lib_htrequest: htrequestWriteRequestLine: Failed writing the question mark";
    constexpr const char* QUERY = "lib_htrequest: htrequestWriteRequestLine: Failed writing the query string";
    constexpr const char* SPACE2 = "lib_htrequest: htrequestWriteRequestLine: Failed writing the space after URL";
    constexpr const char* PROTOCOL = "lib_htrequest: htrequestWriteRequestLine: Failed writing the protocol";
    constexpr const char* NEWLINE = "lib_htrequest: htrequestWriteRequestLine: Failed writing the new line";
    const bool written = putLine(stream, {{request->method, METHOD}, {" ", SPACE1}, {request->url, URL}}) &&
                         (!query || putLine(stream, {{"?", MARK}, {query, QUERY}})) &&
                         putLine(stream, {{" ", SPACE2}, {request->protocol, PROTOCOL}, {"\r\n", NEWLINE}});
    if (!written) return 0;
    if (logEnabled(ovLog, LOG_DETAIL)) {
        if (query)
            logDetail(ovLog, "   %s %s?%s %s", request->method, request->url, query, request->protocol);
        else
            logDetail(ovLog, "   %s %s %s", request->method, request->url, request->protocol);
    }
    return 1;
}

int htrequestWriteHeaders(HTRequest* request, Stream* stream) {
    if (!request) return 0;
    bool expectSent = false;
    for (int32_t i = 0; i < request->numHeaders; ++i) {
        const HTHeader* h = request->headers[i];
        if (!h || !h->name) continue;
        const std::string_view name = htheaderNameText(h);
        const std::string_view value = htheaderValueText(h);
        if (name.size() == 6 && htheaderNameIs(h->name, "Expect") && h->value &&
            asciiEqualsNoCase(h->value, "100-Continue")) {
            request->waitForContinue = 1;
            expectSent = true;
        }
        if (!putHeaderLine(stream, name, value)) return 0;
        OV_LOG_DETAIL("   %s: %s", h->name, h->value ? h->value : "");
    }
    if (request->expectContent && !expectSent) {
        static const char EXPECT_LINE[] = "Expect: 100-Continue\r\n";
        const int length = static_cast<int>(sizeof EXPECT_LINE - 1);
        if (writeLine(stream, EXPECT_LINE, length) != length) {
            OV_LOG_ERROR("lib_htrequest: htrequestWriteHeaders: Failed writing the expect for post requests");
            return 0;
        }
        OV_LOG_DETAIL("   Expect: 100-Continue");
        request->waitForContinue = 1;
    }
    return putBytes(stream, "\r\n", 2, "lib_htrequest: htrequestWriteHeaders: Failed writing the blank line") ? 1 : 0;
}

int htrequestWrite(HTRequest* request, Stream* stream, const HTBodySource* body, int32_t postSizeLimit,
                   int32_t postBufferSize) {
    if (!request || !stream) return OV_FAILED;
    TransferBuffer transfer(request);
    if (needsTransferBuffer(request, postBufferSize) && !transfer.get()) return transferBufferFailure(request);
    if (!htrequestWriteRequestLine(request, stream)) {
        OV_LOG_ERROR("lib_htrequest: htrequestWrite: Failed writing the request line");
        htrequestSetError(request, HT_WRITE_FAILED, "WRITE_FAILED", __LINE__);
        return OV_RETRY;
    }
    if (request->waitForContinue) {
        OV_LOG_DEBUG("  WaitForContinue specified in config, adding Expect: 100-Continue header");
        htrequestSetHeader(request, "Expect", "100-Continue");
    }
    if (!htrequestWriteHeaders(request, stream)) {
        OV_LOG_ERROR("lib_htrequest: htrequestWrite: Failed writing the request headers");
        htrequestSetError(request, HT_WRITE_FAILED, "WRITE_FAILED", __LINE__);
        return OV_RETRY;
    }
    flushStreamOutput(stream);
    RioHandle* io = streamGetIOHandle(stream);
    if (request->waitForContinue) {
        rawaitinput(io);
        const int rc = readContinue(request, stream);
        if (rc != OV_OK) return rc;
    }
    rsettimeout(io, rgetnormaltimeout(io));
    const char* encoding = htrequestGetHeader(request, "Transfer-Encoding");
    request->chunked = encoding ? 1 : 0;
    if (!request->expectContent) {
        flushStreamOutput(stream);
        rawaitinput(io);
        return OV_OK;
    }
    if (logEnabled(ovLog, LOG_DEBUG)) {
        logDebug(ovLog, "lib_htrequest: htrequestWrite: Writing the request content");
        logDebug(ovLog, "lib_htrequest: htrequestWrite: content length is %d", request->contentLength);
    }
    CorkedWrite cork(stream, true);
    int rc = OV_OK;
    if (request->contentLength >= 1)
        rc = writeKnownLengthBody(request, stream, body, transfer, postBufferSize);
    else if (encoding)
        rc = writeChunkedBody(request, stream, body, transfer, encoding, postSizeLimit, postBufferSize);
    if (rc != OV_OK) return rc;
    rcorklast(io);
    flushStreamOutput(stream);
    rawaitinput(io);
    return OV_OK;
}

int htrequestWriteBody(HTRequest* request, Stream* stream, const char* data, int32_t length) {
    if (!request) return 0;
    OV_LOG_DEBUG("lib_htrequest: htrequestWriteBody");
    bool ok = true;
    if (request->chunked) {
        char sizeLine[16];
        std::snprintf(sizeLine, sizeof sizeLine, "%X\r\n", static_cast<unsigned>(length));
        ok = put(stream, sizeLine, "lib_htrequest: htrequestWriteBody: Failed writing the chunk size");
    }
    if (ok && length > 0) ok = writeBuffer(stream, data, length) == length && writeBuffer(stream, "\r\n", 2) == 2;
    flushStreamOutput(stream);
    if (!ok || (rerror(streamGetIOHandle(stream)) & RIO_WRITE_ERROR)) {
        htrequestSetError(request, HT_WRITE_FAILED, "WRITE_FAILED", __LINE__);
        return 0;
    }
    return 1;
}
