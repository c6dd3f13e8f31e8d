// Reading the body of the back end's answer piece by piece: by length,
// chunked, or until the connection ends.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_rio.h"
#include "lib_stream.h"
#include "lib_util.h"
#include "ov_log.h"

namespace {

constexpr int32_t DEFAULT_BLOCK_SIZE = 65536;
constexpr int LINE_SIZE = 8192;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A chunk size line: hexadecimal digits, then the end of the line, white
// space or a chunk extension.  False for anything else or a size beyond 63
// bits (a size that wrapped around would end the chunk in the wrong place).
bool parseChunkSize(const char* line, int64_t* size) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    int64_t value = 0;
    int digits = 0;
    for (int d; (d = hexValue(*p)) >= 0; ++p, ++digits) {
        if (value > (INT64_MAX - d) / 16) return false;
        value = value * 16 + d;
    }
    if (digits == 0) return false;
    if (*p && *p != ';' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
    *size = value;
    return true;
}

char* chunkFailure(Stream* stream, int32_t* length) {
    // The framing is lost: nothing more can be read from this connection.
    setStreamIsClosing(stream, 1);
    *length = -1;
    return nullptr;
}

// Reads the size line of the next chunk; false (with the message written)
// when there is none or it cannot be read.
bool readChunkSize(Stream* stream, int64_t* size) {
    char line[LINE_SIZE];
    if (!readLine(stream, line, sizeof line)) {
        OV_LOG_ERROR("lib_htresponse: htresponseGetChunk: Failed to read the length of the chunk");
        return false;
    }
    if (isempty(line)) {
        OV_LOG_DEBUG("lib_htresponse: htresponseGetChunk: Extra blank line found; Reading next line");
        if (!readLine(stream, line, sizeof line)) {
            OV_LOG_ERROR(
                "lib_htresponse: htresponseGetChunk: Failed to read the length of the chunk after extra blank line");
            return false;
        }
    }
    if (!parseChunkSize(line, size)) {
        OV_LOG_ERROR("lib_htresponse: htresponseGetChunk: Failed to scan the chunk length line");
        return false;
    }
    if (logEnabled(ovLog, LOG_DEBUG)) {
        trim(line);
        logDebug(ovLog, "lib_htresponse: htresponseGetChunk: Chunk length hex: %s -> %lld", line,
                 static_cast<long long>(*size));
    }
    return true;
}

}  // namespace

char* htresponseGetContentBlock(HTResponse* response, Stream* stream, int32_t size, int32_t* length) {
    OV_LOG_DEBUG("lib_htresponse: htresponseGetContentBlock: Getting the next content block");
    // A block the connection has buffered already (a small answer comes
    // with its head) is handed on where it lies: every caller is done with
    // a block before it reads the stream again.  Copying it would also
    // touch a block of fresh pool memory per answer.
    const int32_t wanted = *length <= 0 || *length > size ? size : *length;
    const char* buffered = nullptr;
    RioHandle* io = streamGetIOHandle(stream);
    if (wanted > 0 && rpending(io) >= wanted && rpeek(io, &buffered) && rskip(io, wanted)) {
        *length = wanted;
        return const_cast<char*>(buffered);
    }
    if (!response->block) {
        response->block = size > 0 ? static_cast<char*>(mpoolAlloc(response->pool, size + 3)) : nullptr;
        if (!response->block) {
            OV_LOG_ERROR("lib_htresponse: htresponseGetContentBlock: Failed to allocate the content block of %d", size);
            *length = -1;
            return nullptr;
        }
        response->blockSize = size;
    }
    if (*length <= 0 || *length > response->blockSize) *length = response->blockSize;
    const int got = readBuffer(stream, response->block, *length);
    if (got != *length) {
        OV_LOG_WARN("lib_htresponse: htresponseGetContentBlock: Read %d; not expected length of %d", got, *length);
        *length = got;
    }
    return response->block;
}

char* htresponseGetChunk(HTResponse* response, Stream* stream, int32_t* length) {
    OV_LOG_DEBUG("lib_htresponse: htresponseGetChunk: Getting the next chunk");
    if (!response->block) {
        response->block = static_cast<char*>(mpoolAlloc(response->pool, DEFAULT_BLOCK_SIZE + 3));
        if (!response->block) {
            OV_LOG_ERROR("lib_htresponse: htresponseGetChunk: Failed to allocate the chunk");
            *length = -1;
            return nullptr;
        }
        response->blockSize = DEFAULT_BLOCK_SIZE;
    }
    if (response->chunkRemaining == 0) {
        int64_t size = 0;
        if (!readChunkSize(stream, &size)) return chunkFailure(stream, length);
        if (size == 0) {
            OV_LOG_DEBUG("lib_htresponse: htresponseGetChunk: Read 0 chunk length so we are done");
            *length = 0;
            return nullptr;
        }
        response->chunkRemaining = size;
    }
    // A chunk larger than the block is handed on in block-sized pieces, so a
    // back end cannot make us allocate whatever size it announces.
    const int32_t piece = static_cast<int32_t>(std::min<int64_t>(response->chunkRemaining, response->blockSize));
    if (readBuffer(stream, response->block, piece) != piece) {
        OV_LOG_DEBUG("lib_htresponse: htresponseGetChunk: Didn't read the full chunk %lld",
                     static_cast<long long>(response->chunkRemaining));
        return chunkFailure(stream, length);
    }
    response->chunkRemaining -= piece;
    if (response->chunkRemaining == 0) {
        char end[2];
        if (readBuffer(stream, end, 2) != 2 || end[0] != '\r' || end[1] != '\n') {
            OV_LOG_DEBUG("lib_htresponse: htresponseGetChunk: Didn't read the full chunk %d", piece);
            return chunkFailure(stream, length);
        }
    }
    *length = piece;
    return response->block;
}

int htresponseDestroyChunkedFooters(HTResponse*, Stream* stream) {
    OV_LOG_DEBUG("lib_htresponse: htresponseDestroyChunkedFooters: Destroying the chunked footers");
    char line[LINE_SIZE];
    while (readLine(stream, line, sizeof line) && !isempty(line)) {}
    rflushin(streamGetIOHandle(stream));
    return 1;
}

char* htresponseReadBody(HTResponse* response, Stream* stream, int32_t chunkSize, int32_t* length) {
    if (!response || !stream || !length) return nullptr;
    if (response->returnCode == 304 || response->returnCode == 204) {
        OV_LOG_DEBUG("lib_htresponse: htresponseReadBody: No response body to read");
        *length = 0;
        flushStream(stream);
        return nullptr;
    }
    const int32_t cap = chunkSize > 0 ? chunkSize : DEFAULT_BLOCK_SIZE;
    if (response->chunked) {
        char* chunk = htresponseGetChunk(response, stream, length);
        if (chunk) return chunk;
        // Trailer fields follow only the last chunk; after a broken chunk
        // the rest of the connection is meaningless.
        if (*length == 0) htresponseDestroyChunkedFooters(response, stream);
        RioHandle* io = streamGetIOHandle(stream);
        if (*length < 0 || rerror(io)) htresponseSetError(response, HT_READ_FAILED, "READ_FAILED", __LINE__);
        // A trailer that never ended leaves nothing usable on the connection.
        if (rerror(io) || reof(io)) setStreamIsClosing(stream, 1);
        return nullptr;
    }
    if (response->contentLength == -1) {
        char* block = htresponseGetContentBlock(response, stream, cap, length);
        if (block && *length > 0) return block;
        // Without a length the body ends with the connection; only a failed
        // or timed-out connection is an error.
        RioHandle* io = streamGetIOHandle(stream);
        *length = block && reof(io) && !rerror(io) ? 0 : -1;
        setStreamIsClosing(stream, 1);
        if (*length < 0) htresponseSetError(response, HT_READ_FAILED, "READ_FAILED", __LINE__);
        return nullptr;
    }
    if (response->remaining <= 0) {
        *length = 0;
        return nullptr;
    }
    const int32_t size = static_cast<int32_t>(std::min<int64_t>(response->remaining, cap));
    *length = size;
    char* block = htresponseGetContentBlock(response, stream, size, length);
    if (!block || *length < 1) {
        htresponseSetError(response, HT_READ_FAILED, "READ_FAILED", __LINE__);
        setStreamIsClosing(stream, 1);
        *length = -1;
        return nullptr;
    }
    // A short piece is still handed on; the next call reports the failure.
    response->remaining -= *length;
    return block;
}
