#include "esiHash.h"

#include "lib_util.h"

uint32_t esiHashCompute(const char* text) { return textHash(text); }
