// The printf conversions modules use for short texts (status lines, numbers
// in headers), formatted without the C library's general machinery.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace ap13 {

// Formats `fmt` into out[0, room) as vsnprintf does, and returns the length
// of the whole text (the text and its terminating NUL are written when that
// length is below `room`).  Knows %s %d %i %u %ld %li %lu and %% without
// flags, width or precision; -1 for any other format, which is left to
// vsnprintf.  `args` is used up either way.
int formatSimple(char* out, size_t room, const char* fmt, va_list args);

}  // namespace ap13
