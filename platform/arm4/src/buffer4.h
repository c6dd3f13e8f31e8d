// Reading the optional sub-buffers callers pass in a buffer4, with the
// checks that keep a malformed buffer from being followed.
#pragma once

#include <string>
#include <vector>

#include "ov_arm_types.h"

namespace arm4 {

// ARM_SUCCESS, or ARM_ERROR_BAD_BUFFER when the buffer or one of its
// sub-buffers cannot be walked.  A null buffer is valid: it has nothing.
arm_error_t checkBuffer(const arm_buffer4_t* buffer);

// The first sub-buffer of this format, or null.  The buffer was checked.
template <class T>
const T* findSubbuffer(const arm_buffer4_t* buffer, arm_int32_t format) {
    if (!buffer) return nullptr;
    for (arm_int32_t i = 0; i < buffer->count; ++i)
        if (buffer->subbuffer_array[i]->format == format) return reinterpret_cast<const T*>(buffer->subbuffer_array[i]);
    return nullptr;
}

// Texts of an array given with its count; false when the array cannot be
// read (negative count, too many entries, or entries without an array).
// Missing entries become empty texts; each is cut to limit bytes.
bool readTexts(arm_int32_t count, const arm_char_t* const* array, size_t limit, std::vector<std::string>& out);

struct Property {
    std::string name;
    std::string value;
};
bool readProperties(arm_int32_t count, const arm_property_t* array, std::vector<Property>& out);

}  // namespace arm4
