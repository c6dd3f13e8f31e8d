/*
 * Converts correlators between CorrelatorContent, their bytes and hexadecimal text.
 * correlatorLength judges the length field, readCorrelator builds on it to recognise the agent's
 * own layout, and correlatorHex relies on the length it is given. Numbers are built by shifting,
 * so the bytes are the same on hosts of either byte order.
 */
#include "correlator.h"

namespace arm4 {

namespace {

// Fills from the last byte backwards, taking the lowest eight bits each time: 24 in two bytes
// becomes 00 18.
void putBig(uint8_t* at, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        at[i] = static_cast<uint8_t>(value & 0xff);
        value >>= 8;
    }
}

uint64_t getBig(const uint8_t* at, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | at[i];
    return value;
}

// Unsigned bytes keep values of 0x80 and above positive when they are shifted or used to index the
// digits.
const uint8_t* bytesOf(const arm_correlator_t* correlator) {
    return reinterpret_cast<const uint8_t*>(correlator->opaque);
}

}  // namespace

void writeCorrelator(const CorrelatorContent& content, arm_correlator_t* correlator) {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(correlator->opaque);
    putBig(bytes, CORRELATOR_LENGTH, 2);
    bytes[2] = CORRELATOR_FORMAT;
    bytes[3] = content.flags;
    putBig(bytes + 4, content.pid, 4);
    putBig(bytes + 8, static_cast<uint64_t>(content.tranHandle), 8);
    // The last field ends at 16 + 8 = 24, which is CORRELATOR_LENGTH; bytes beyond it are left as
    // the caller had them.
    putBig(bytes + 16, static_cast<uint64_t>(content.tranIdHalf), 8);
}

std::optional<int> correlatorLength(const arm_correlator_t* correlator) {
    int length = static_cast<int>(getBig(bytesOf(correlator), 2));
    if (length == 0) return 0;
    // With 0 handled above, the lower bound catches a declared length of 1, which could not even
    // hold the length field.
    if (length < 2 || length > ARM_CORR_MAX_LENGTH) return std::nullopt;
    return length;
}

std::optional<CorrelatorContent> readCorrelator(const arm_correlator_t* correlator) {
    const uint8_t* bytes = bytesOf(correlator);
    // An empty optional compares unequal to any number, so an invalid length ends here too, as do
    // the null correlator and foreign formats.
    if (correlatorLength(correlator) != CORRELATOR_LENGTH || bytes[2] != CORRELATOR_FORMAT) return std::nullopt;
    CorrelatorContent content;
    content.flags = bytes[3];
    content.pid = static_cast<uint32_t>(getBig(bytes + 4, 4));
    content.tranHandle = static_cast<int64_t>(getBig(bytes + 8, 8));
    content.tranIdHalf = static_cast<int64_t>(getBig(bytes + 16, 8));
    return content;
}

std::string correlatorHex(const arm_correlator_t* correlator, int length) {
    static const char DIGITS[] = "0123456789ABCDEF";
    const uint8_t* bytes = bytesOf(correlator);
    std::string text;
    text.reserve(static_cast<size_t>(length) * 2);
    for (int i = 0; i < length; ++i) {
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 0x0f];
    }
    return text;
}

}  // namespace arm4
