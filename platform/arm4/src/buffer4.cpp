/*
 * Checks the arrays a caller hands over and copies their texts into the agent's own strings.
 * checkBuffer must succeed before findSubbuffer walks the same buffer; readTexts and
 * readProperties then check the counts inside a sub-buffer, which checkBuffer does not look at.
 * Since the results are copies, they stay valid when the caller frees its memory.
 */
#include "buffer4.h"

#include <cstring>

namespace arm4 {

namespace {

// A bound on what one call may hand over, so that a garbage count is
// refused rather than walked.
constexpr arm_int32_t MAX_ENTRIES = 128;

// strnlen looks at no more than limit bytes, so a text without a terminator is not read beyond
// that.
std::string cut(const char* text, size_t limit) {
    return text ? std::string(text, strnlen(text, limit)) : std::string();
}

}  // namespace

arm_error_t checkBuffer(const arm_buffer4_t* buffer) {
    if (!buffer) return ARM_SUCCESS;
    if (buffer->count < 0 || buffer->count > MAX_ENTRIES) return ARM_ERROR_BAD_BUFFER;
    // A count of 0 may come with a null array.
    if (buffer->count > 0 && !buffer->subbuffer_array) return ARM_ERROR_BAD_BUFFER;
    // findSubbuffer reads the format through each of these pointers without testing it.
    for (arm_int32_t i = 0; i < buffer->count; ++i)
        if (!buffer->subbuffer_array[i]) return ARM_ERROR_BAD_BUFFER;
    return ARM_SUCCESS;
}

bool readTexts(arm_int32_t count, const arm_char_t* const* array, size_t limit, std::vector<std::string>& out) {
    // A refusal comes before the clear, so out keeps what it held.
    if (count < 0 || count > MAX_ENTRIES || (count > 0 && !array)) return false;
    out.clear();
    for (arm_int32_t i = 0; i < count; ++i) out.push_back(cut(array[i], limit));
    return true;
}

bool readProperties(arm_int32_t count, const arm_property_t* array, std::vector<Property>& out) {
    if (count < 0 || count > ARM_PROPERTY_MAX_COUNT || (count > 0 && !array)) return false;
    out.clear();
    for (arm_int32_t i = 0; i < count; ++i)
        out.push_back({cut(array[i].name, ARM_NAME_MAX_LENGTH), cut(array[i].value, ARM_PROPERTY_VALUE_MAX_LENGTH)});
    return true;
}

}  // namespace arm4
