/*
 * Writes log lines to a host function or to a file. The level writers and logAt all end in logLog,
 * which prefers the log's function, then its open file, and otherwise drops the line. A file log
 * is created, named, opened and finally closed, in that order; ovLog points to a static log from
 * the start, so there is a target before any of this. File lines of all logs share one lock:
 * logMutex once it exists, earlyLogMutex until then.
 */
#include "ov_log.h"

#include <sys/time.h>
#include <ctime>
#include <mutex>
#include <new>

#include "lib_mutex.h"
#include "ov_os.h"

Log initialLog;
std::atomic<Log*> ovLog{&initialLog};
Mutex* logMutex = nullptr;

namespace {

// Serialises lines before the core has created logMutex.
std::mutex earlyLogMutex;

// Indexed by level number, so the order must follow the LOG_ constants.
const char* const LEVEL_NAMES[] = {"PLUGIN", "ERROR", "WARNING", "STATS", "DETAIL", "DEBUG", "TRACE"};
const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Local time to ten microseconds: the six-digit fraction loses its last digit.
void formatTimeStamp(char* out, size_t size) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    int written =
        std::snprintf(out, size, "%02d/%s/%4d:%02d:%02d:%02d.%06d", local.tm_mday, MONTHS[local.tm_mon],
                      local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec));
    // Turns ".123456" into ".12345". After a failed or cut-off snprintf the index could lie
    // outside the buffer, hence the test.
    if (written > 0 && static_cast<size_t>(written) < size) out[written - 1] = '\0';
}

// Builds one line from several stdio calls, so the caller must hold the lock or lines of other
// threads could mix in. It uses up args.
void writeLine(Log* log, uint32_t level, const char* format, va_list args) {
    char stamp[64];
    formatTimeStamp(stamp, sizeof stamp);
    std::fprintf(log->file, "[%s] %08x %08x - %s: ", stamp, currentProcessId(), currentThreadId(),
                 getLevelString(level));
    std::vfprintf(log->file, format, args);
    std::fputc('\n', log->file);
}

}  // namespace

Log* logCreate() { return new (std::nothrow) Log; }

int logSetFilename(Log* log, const char* name) {
    if (!log || !name) return 0;
    try {
        // The new string is complete before it is assigned, so when memory runs out the old name
        // stays.
        log->fileName = std::string(name);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

// The pointer belongs to the log and ends with the next logSetFilename or logClose.
const char* logGetFilename(const Log* log) { return log && log->fileName ? log->fileName->c_str() : nullptr; }

int logSetLevel(Log* log, uint32_t level) {
    if (!log) return 0;
    log->level = level;
    return 1;
}

int logSetLogFunc(Log* log, LogFunc fn) {
    if (!log) return 0;
    log->logFunc = fn;
    return 1;
}

int logOpen(Log* log) {
    if (!log || !log->fileName) return 0;
    // Opened before the old file is closed, so a failure leaves the log writing where it did.
    // Append mode keeps earlier lines.
    FILE* file = std::fopen(log->fileName->c_str(), "a");
    if (!file) return 0;
    if (log->file) std::fclose(log->file);
    log->file = file;
    return 1;
}

// Frees a log made by logCreate unless it has a host function, so the caller must not use the
// pointer afterwards.
int logClose(Log* log) {
    if (!log) return 1;
    log->fileName.reset();
    if (log->file) {
        std::fclose(log->file);
        log->file = nullptr;
    }
    // A log with a host function is the static initial log: never freed.
    if (!log->logFunc && log != &initialLog) delete log;
    return 1;
}

// Levels past the end of the table read as TRACE instead of indexing beyond it.
const char* getLevelString(uint32_t level) { return level <= LOG_TRACE ? LEVEL_NAMES[level] : "TRACE"; }

// Does not compare the level with the log's; filtering is up to the callers.
void logLog(Log* log, uint32_t level, const char* format, va_list args) {
    if (!log) return;
    if (log->logFunc) {
        // Called without either lock held.
        log->logFunc(static_cast<int>(level), format, args);
        return;
    }
    if (!log->file) return;
    if (logMutex) {
        MutexGuard guard(logMutex);
        writeLine(log, level, format, args);
    } else {
        std::lock_guard<std::mutex> guard(earlyLogMutex);
        writeLine(log, level, format, args);
    }
    // Hands each line to the system at once, so it survives a crash of the process.
    std::fflush(log->file);
}

// The fixed-level writers differ only in their level; a variadic function
// cannot hand its arguments on, so each one is spelled out by this macro.
#define OV_DEFINE_LEVEL_WRITER(writer, level)        \
    void writer(Log* log, const char* format, ...) { \
        va_list args;                                \
        va_start(args, format);                      \
        logLog(log, (level), format, args);          \
        va_end(args);                                \
    }

OV_DEFINE_LEVEL_WRITER(logError, LOG_ERROR)
OV_DEFINE_LEVEL_WRITER(logWarn, LOG_WARNING)
OV_DEFINE_LEVEL_WRITER(logStats, LOG_STATS)
OV_DEFINE_LEVEL_WRITER(logDetail, LOG_DETAIL)
OV_DEFINE_LEVEL_WRITER(logDebug, LOG_DEBUG)
OV_DEFINE_LEVEL_WRITER(logTrace, LOG_TRACE)

#undef OV_DEFINE_LEVEL_WRITER

void logAt(uint32_t level, Log* log, const char* format, ...) {
    if (level == LOG_NEVER) return;
    // Run-time levels other than plugin, error and warning count as trace.
    if (level != LOG_PLUGIN && level != LOG_ERROR && level != LOG_WARNING) level = LOG_TRACE;
    // Tested after the mapping: a line passed with LOG_STATS needs trace enabled and is labelled
    // TRACE.
    if (!logEnabled(log, level)) return;
    va_list args;
    va_start(args, format);
    logLog(log, level, format, args);
    va_end(args);
}

int logsAreEquivalent(const Log* a, const Log* b) {
    if (!a || !b) {
        OV_LOG_DEBUG("ov_log: logsAreEquivalent:  Null logger (%p, %p)", static_cast<const void*>(a),
                     static_cast<const void*>(b));
        return 0;
    }
    if (!a->fileName || !b->fileName) {
        OV_LOG_DEBUG("ov_log: logsAreEquivalent: Null file (%p, %p)", static_cast<const void*>(logGetFilename(a)),
                     static_cast<const void*>(logGetFilename(b)));
        return 0;
    }
    // Names are compared as text, so two spellings of one path count as different files.
    return *a->fileName == *b->fileName && a->level == b->level ? 1 : 0;
}
