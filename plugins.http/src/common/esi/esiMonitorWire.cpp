// The monitor's side of the servlet protocol: integers, shorts and strings
// in network byte order, read from the response body piece by piece and
// written to the request body one buffered chunk at a time.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "esiMonitor.h"
#include "esiMonitorInternal.h"
#include "esiUtil.h"

namespace {

// The callback table has to be installed before anything here runs, since the pointer is
// dereferenced as it comes.
const EsiCallBacks& callbacks() { return *esiGetCallbacks(); }

// Called by fillBuffer once the current piece is used up. The piece is not copied: inPosition and
// inEnd point into the memory the callback returned, which must stay readable until its last byte
// is consumed.
bool nextPiece(esiMonitor* monitor) {
    int length = 0;
    const char* piece = callbacks().readResponseBody(monitor->request, &length);
    ESI_DEBUG("ESI: esiMonitorReadChar: read %d chars", length);
    // fillBuffer asks for a piece only while a value is still incomplete, so getting none means
    // the message is cut short and the monitor is marked down.
    if (!piece || length < 1) {
        ESI_DEBUG("ESI: esiMonitorReadChar: no input read");
        esiMonitorMarkDown(monitor);
        return false;
    }
    monitor->inPosition = piece;
    monitor->inEnd = piece + length;
    return true;
}

// Gathers exactly length bytes, however the body was cut into pieces. With 3 bytes left and 4
// wanted, the first turn copies 3, the second fetches a piece and copies 1, and the rest of that
// piece waits for the next read. A length of 0 succeeds without reading. On false the buffer may
// be partly filled.
bool fillBuffer(esiMonitor* monitor, char* buffer, size_t length) {
    ESI_DEBUG("ESI: esiMonitorFillBuf: len = %d", static_cast<int>(length));
    size_t filled = 0;
    while (filled < length) {
        if (monitor->inPosition == monitor->inEnd && !nextPiece(monitor)) return false;
        const size_t take = std::min(length - filled, static_cast<size_t>(monitor->inEnd - monitor->inPosition));
        std::memcpy(buffer + filled, monitor->inPosition, take);
        monitor->inPosition += take;
        filled += take;
    }
    return true;
}

// The bytes 00 00 01 02 give 258. They are unsigned so that 0x80 and above do not spread sign bits
// over the higher part; at most 4 bytes fit the result.
uint32_t bigEndian(const unsigned char* bytes, size_t length) {
    uint32_t value = 0;
    for (size_t i = 0; i < length; ++i) value = (value << 8) | bytes[i];
    return value;
}

void writeOut(esiMonitor* monitor, const char* bytes, size_t length) {
    ESI_DEBUG("ESI: esiMonitorWriteOut: len = %d; cur buf size = %d (mon=%x)", static_cast<int>(length),
              static_cast<int>(monitor->out.size()), static_cast<unsigned>(reinterpret_cast<uintptr_t>(monitor)));
    if (monitor->markedDown) return;
    // Flushing what is buffered first keeps the bytes in order when a long text goes out directly
    // below. A total equal to the capacity still fits and stays buffered.
    if (monitor->out.size() + length > ESI_MONITOR_OUT_CAPACITY) esiMonitorFlushOut(monitor);
    if (length > ESI_MONITOR_OUT_CAPACITY) {
        if (callbacks().writeRequestBody(monitor->request, bytes, static_cast<int>(length)) != 0) {
            ESI_DEBUG("ESI: esiMonitorWriteOut: failed to write");
            esiMonitorMarkDown(monitor);
        }
        return;
    }
    try {
        monitor->out.insert(monitor->out.end(), bytes, bytes + length);
    } catch (const std::bad_alloc&) {
        esiMonitorMarkDown(monitor);
    }
}

}  // namespace

// The -1 stored on failure is also a number the servlet can send, so callers must test the return
// value.
bool esiMonitorReadInt(esiMonitor* monitor, int32_t* value) {
    unsigned char bytes[4];
    if (!fillBuffer(monitor, reinterpret_cast<char*>(bytes), sizeof bytes)) {
        *value = -1;
        return false;
    }
    *value = static_cast<int32_t>(bigEndian(bytes, sizeof bytes));
    ESI_DEBUG("ESI: esiMonitorReadInt: %d", *value);
    return true;
}

// The cast restores the sign: FF FE is read as 65534 and becomes -2. On failure the value is left
// untouched.
bool esiMonitorReadShort(esiMonitor* monitor, int16_t* value) {
    unsigned char bytes[2];
    if (!fillBuffer(monitor, reinterpret_cast<char*>(bytes), sizeof bytes)) return false;
    *value = static_cast<int16_t>(bigEndian(bytes, sizeof bytes));
    ESI_DEBUG("ESI: esiMonitorReadShort: %d", *value);
    return true;
}

// The text lives in monitor->string, so the next string read overwrites it; a caller that needs it
// longer must copy it.
bool esiMonitorReadStr(esiMonitor* monitor, const char** text) {
    int16_t length = 0;
    if (!esiMonitorReadShort(monitor, &length)) return false;
    if (length < 0) {
        // The stream can no longer be framed: nothing after it is a message.
        ESI_ERR("ESI: esiMonitorReadStr: invalid string length: %d", length);
        esiMonitorMarkDown(monitor);
        return false;
    }
    try {
        monitor->string.assign(static_cast<size_t>(length), '\0');
    } catch (const std::bad_alloc&) {
        esiMonitorMarkDown(monitor);
        return false;
    }
    if (!fillBuffer(monitor, monitor->string.data(), monitor->string.size())) return false;
    *text = monitor->string.c_str();
    ESI_DEBUG("ESI: esiMonitorReadStr: '%s'", *text);
    return true;
}

void esiMonitorWriteInt(esiMonitor* monitor, int32_t value) {
    ESI_DEBUG("ESI: esiMonitorWriteInt: %d", value);
    const auto bits = static_cast<uint32_t>(value);
    const char bytes[4] = {static_cast<char>(bits >> 24), static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
                           static_cast<char>(bits)};
    writeOut(monitor, bytes, sizeof bytes);
}

void esiMonitorWriteShort(esiMonitor* monitor, int16_t value) {
    ESI_DEBUG("ESI: esiMonitorWriteShort: %d", value);
    const auto bits = static_cast<uint16_t>(value);
    const char bytes[2] = {static_cast<char>(bits >> 8), static_cast<char>(bits)};
    writeOut(monitor, bytes, sizeof bytes);
}

// A text longer than the 16-bit length can say is cut to the longest that
// fits: the servlet can still frame everything after it.
void esiMonitorWriteStr(esiMonitor* monitor, const char* text) {
    ESI_DEBUG("ESI: esiMonitorWriteStr: '%s'", esiStrVal(text));
    const size_t length =
        text ? std::min(std::strlen(text), static_cast<size_t>(std::numeric_limits<int16_t>::max())) : 0;
    // The length goes first and no terminator follows. Null and empty texts both send just a
    // length of 0, so the servlet cannot tell them apart.
    esiMonitorWriteShort(monitor, static_cast<int16_t>(length));
    if (length > 0) writeOut(monitor, text, length);
}

// Short messages stay in the buffer until this runs, so it must be called once a message is
// complete.
void esiMonitorFlushOut(esiMonitor* monitor) {
    ESI_DEBUG("ESI: esiMonitorFlushOut: %d bytes (mon=%x)", static_cast<int>(monitor->out.size()),
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(monitor)));
    if (monitor->out.empty()) return;
    const int rc =
        callbacks().writeRequestBody(monitor->request, monitor->out.data(), static_cast<int>(monitor->out.size()));
    // The buffer is emptied whether or not the write worked, so the same bytes are not sent twice.
    monitor->out.clear();
    if (rc != 0) {
        ESI_DEBUG("ESI: esiMonitorFlushOut: failed to write");
        esiMonitorMarkDown(monitor);
    }
}
