// String hashing of the ESI containers.
#pragma once

#include <cstdint>

// The text hash of lib_util (hash * 33 + byte, 32 bits; null and the empty
// text give 0), under the name the ESI containers use.
uint32_t esiHashCompute(const char* text);
