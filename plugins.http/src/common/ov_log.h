// The plug-in log: one process-wide log object, either a file of our own
// (one line per message) or a forwarder into the host's log.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

struct Mutex;

enum LogLevel : uint32_t {
    LOG_PLUGIN = 0,
    LOG_ERROR = 1,
    LOG_WARNING = 2,
    LOG_STATS = 3,
    LOG_DETAIL = 4,
    LOG_DEBUG = 5,
    LOG_TRACE = 6,
    LOG_NEVER = 42,  // a level the log never writes
};

using LogFunc = void (*)(int level, const char* format, va_list args);

struct Log {
    std::optional<std::string> fileName;
    uint32_t level = LOG_ERROR;
    FILE* file = nullptr;
    LogFunc logFunc = nullptr;
};

// The current log; never null once a host has started.  Replaced by a
// configuration load while request threads write through it.
extern std::atomic<Log*> ovLog;
extern Log initialLog;   // static log forwarding to the host's log function
extern Mutex* logMutex;  // serialises one line; created by the core's init

// True when a message of this level would be written to log.  Call sites
// test this before formatting anything.
inline bool logEnabled(const Log* log, uint32_t level) { return log && level <= log->level; }

// Writing to the process log at a fixed level.  The level test stays at the
// call site: a message whose level is off costs one load and one compare,
// and its arguments are never evaluated.
#define OV_LOG_WITH(level, writer, ...)                                     \
    do {                                                                    \
        Log* ovLogNow_ = ovLog.load(std::memory_order_acquire);             \
        if (logEnabled(ovLogNow_, (level))) writer(ovLogNow_, __VA_ARGS__); \
    } while (0)
#define OV_LOG_ERROR(...) OV_LOG_WITH(LOG_ERROR, logError, __VA_ARGS__)
#define OV_LOG_WARN(...) OV_LOG_WITH(LOG_WARNING, logWarn, __VA_ARGS__)
#define OV_LOG_STATS(...) OV_LOG_WITH(LOG_STATS, logStats, __VA_ARGS__)
#define OV_LOG_DETAIL(...) OV_LOG_WITH(LOG_DETAIL, logDetail, __VA_ARGS__)
#define OV_LOG_DEBUG(...) OV_LOG_WITH(LOG_DEBUG, logDebug, __VA_ARGS__)
#define OV_LOG_TRACE(...) OV_LOG_WITH(LOG_TRACE, logTrace, __VA_ARGS__)

// A text for a log line: "(null)" stands for a missing one.
inline const char* logText(const char* text) { return text ? text : "(null)"; }

Log* logCreate();
int logSetFilename(Log* log, const char* name);
const char* logGetFilename(const Log* log);
int logSetLevel(Log* log, uint32_t level);
int logSetLogFunc(Log* log, LogFunc fn);
int logOpen(Log* log);
int logClose(Log* log);
const char* getLevelString(uint32_t level);

void logLog(Log* log, uint32_t level, const char* format, va_list args);
void logError(Log* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logWarn(Log* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logStats(Log* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logDetail(Log* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logDebug(Log* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logTrace(Log* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logAt(uint32_t level, Log* log, const char* format, ...) __attribute__((format(printf, 3, 4)));
int logsAreEquivalent(const Log* a, const Log* b);
