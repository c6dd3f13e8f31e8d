// Operating-system helpers: bounded formatting, handle shortage, key-file
// checks, process and thread ids, and the start-up banner.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct Log;

int osVsnprintf(char* buffer, size_t* size, const char* format, va_list args);
int osSnprintf(char* buffer, size_t* size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int osIsOutOfHandles(int errorCode);
int check_file(const char* path);
// Log level for a failure with this result code: 42 (never written) for a
// browser that went away, error otherwise.
int levelFor(int resultCode);
void logIfHandleShortage(Log* log, int errorCode, const char* prefix);
uint32_t currentProcessId();
uint32_t currentThreadId();
void osLogSysInfo(Log* log, const char* webServerDescription);
