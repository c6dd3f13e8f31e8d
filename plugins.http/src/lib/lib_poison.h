// Marks memory that a cache of this library holds for later use as not to
// be touched, so that AddressSanitizer reports a use after it was given
// back; nothing in other builds.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define ORV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORV_ASAN 1
#endif
#endif

#ifdef ORV_ASAN
#include <sanitizer/asan_interface.h>
#endif

inline void poisonMemory(void* memory, size_t bytes) {
#ifdef ORV_ASAN
    ASAN_POISON_MEMORY_REGION(memory, bytes);
#else
    (void)memory;
    (void)bytes;
#endif
}

inline void unpoisonMemory(void* memory, size_t bytes) {
#ifdef ORV_ASAN
    ASAN_UNPOISON_MEMORY_REGION(memory, bytes);
#else
    (void)memory;
    (void)bytes;
#endif
}
