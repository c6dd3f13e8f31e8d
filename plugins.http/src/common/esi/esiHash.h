// String hashing of the ESI containers.
#pragma once

#include <cstdint>

// hash := hash * 33 + byte over the unsigned bytes of text, wrapping in 32
// bits; the empty text (and null) hash to 0.
uint32_t esiHashCompute(const char* text);
