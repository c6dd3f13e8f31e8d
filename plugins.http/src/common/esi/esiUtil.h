// Engine-wide settings (callback table, log threshold, device name, include
// depth, current time) and the small helpers every ESI module uses: the
// engine's log, allocation, text joining, name lists and HTTP dates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "esiCallbacks.h"

// Settings.  Written by esiUtilInit on the configuration-loading thread while
// request threads may be reading them, so every value is published
// atomically and a device name handed out stays valid for the process's life.
int esiUtilInit(const char* deviceName, int maxIncludeDepth, int logThreshold, const EsiCallBacks* callbacks);
const EsiCallBacks* esiGetCallbacks();
int esiGetLogThreshold();
const char* esiGetMyName();
// The Surrogate-Capability value: the device name, "=", "\"ESI/1.0+\"".
const char* esiGetMyCapabilities();
int esiGetMaxIncludeDepth();
uint32_t esiGetMyPid();
int64_t esiGetCurTime();
void esiUpdateCurTime();

// The engine's log: the threshold is tested before the arguments are
// evaluated, and nothing is written before a callback table is installed.
#define ESI_LOG_AT(above, slot, ...)                                        \
    do {                                                                    \
        if (esiGetLogThreshold() > (above)) {                               \
            const EsiCallBacks* esiCbNow_ = esiGetCallbacks();              \
            if (esiCbNow_ && esiCbNow_->slot) esiCbNow_->slot(__VA_ARGS__); \
        }                                                                   \
    } while (0)
#define ESI_ERR(...) ESI_LOG_AT(0, err, __VA_ARGS__)
#define ESI_WARN(...) ESI_LOG_AT(1, warn, __VA_ARGS__)
#define ESI_STATS(...) ESI_LOG_AT(2, stats, __VA_ARGS__)
#define ESI_DETAIL(...) ESI_LOG_AT(3, detail, __VA_ARGS__)
#define ESI_DEBUG(...) ESI_LOG_AT(4, debug, __VA_ARGS__)
#define ESI_TRACE(...) ESI_LOG_AT(5, trace, __VA_ARGS__)

// Zero-filled block, or null (logged).  Released with esiFree.
void* esiMalloc(size_t size);
char* esiStrDup(const char* text);
void esiFree(void* pointer);

// a, separator, b; when one side is null or empty a copy of the other alone
// (null when both are null).  Released with esiFree.
char* esiStrJoin(const char* a, char separator, const char* b);
// The text, or "null", for log lines.
const char* esiStrVal(const char* text);
// Cuts text at the first c (overwritten with a zero byte) and gives the
// position after it, or null when c does not occur.
char* esiSkip(char* text, char c);

// The white-space separated words of text as a null-terminated array in one
// allocation; an empty text gives an empty array.
char** esiNameListCreate(const char* text);
void esiNameListDestroy(char** names);

// An HTTP date (RFC 1123, RFC 850 or asctime) as seconds since 1970, taken
// as UTC; 0 for a null text, -1 for a text that is not such a date.
int64_t esiParseDate(const char* text);
