// Which sanitizer the host is built with (AP13_ASAN, AP13_TSAN), and the
// marking of memory the host keeps for later use as not to be touched, so
// that AddressSanitizer reports a use after it was given back; nothing in
// other builds.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define AP13_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AP13_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define AP13_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define AP13_TSAN 1
#endif
#endif

#ifdef AP13_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef AP13_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace ap13 {

inline void poisonMemory(void* memory, size_t bytes) {
#ifdef AP13_ASAN
    ASAN_POISON_MEMORY_REGION(memory, bytes);
#else
    (void)memory;
    (void)bytes;
#endif
}

inline void unpoisonMemory(void* memory, size_t bytes) {
#ifdef AP13_ASAN
    ASAN_UNPOISON_MEMORY_REGION(memory, bytes);
#else
    (void)memory;
    (void)bytes;
#endif
}

}  // namespace ap13
