/*
 * Formats text into bounded buffers, classifies error codes for logging, tests whether a
 * configured path exists, and writes the start-up banner. The banner in osLogSysInfo runs top down
 * through one helper for the version line and one for each resource limit, and the limits go
 * through osSnprintf. The functions keep no state of their own: log lines go to the Log passed in,
 * except in check_file, which uses the process-wide ovLog.
 */
#include "ov_os.h"

#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib_util.h"
#include "ov_log.h"
#include "ov_result.h"
#include "ov_version.h"

#ifndef ORV_PLATFORM_NAME
// Printed on the banner's OS line when the build defines no platform name.
#define ORV_PLATFORM_NAME "unknown"
#endif

// On entry *size is the buffer's capacity; on return it is the full length the text needs, without
// the terminator. Only a formatting error leaves it unchanged. "hello" with *size 5 needs 5, and 5
// >= 5 counts as cut: the buffer holds "hell", *size stays 5 and the result is 1. With *size 6 the
// result is 0.
int osVsnprintf(char* buffer, size_t* size, const char* format, va_list args) {
    const int needed = std::vsnprintf(buffer, *size, format, args);
    if (needed < 0) return 1;
    const bool cut = static_cast<size_t>(needed) >= *size;
    *size = static_cast<size_t>(needed);
    return cut ? 1 : 0;
}

int osSnprintf(char* buffer, size_t* size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = osVsnprintf(buffer, size, format, args);
    va_end(args);
    return result;
}

// EMFILE is the process's own descriptor limit, ENFILE the limit of the whole system.
int osIsOutOfHandles(int errorCode) { return errorCode == EMFILE || errorCode == ENFILE ? 1 : 0; }

// LOG_NEVER is 42, above LOG_TRACE at 6, so logEnabled refuses it at every named level.
int levelFor(int resultCode) { return resultCode == OV_CLIENT_ERROR ? LOG_NEVER : LOG_ERROR; }

void logIfHandleShortage(Log* log, int errorCode, const char* prefix) {
    if (osIsOutOfHandles(errorCode) && logEnabled(log, LOG_ERROR))
        logError(log, "%s Out of file/socket handles during request.", prefix ? prefix : "");
}

namespace {

// Each text returned here becomes the format string of logError in check_file, with the path as
// its sole argument, so a new case must hold exactly one %s. Null makes the caller print the error
// number instead.
const char* checkFileMessage(int error) {
    switch (error) {
        case ENOTDIR:
            return "ov_os: check_file: Error accessing %s. A component of path prefix is not a "
                   "directory. Check the filename and correct the plugin-cfg.xml if necessary.";
        case EIO:
            return "ov_os: check_file: Error accessing %s. An error occurred while reading from the "
                   "file system. If the file exists, remove it and retry.";
        case ENOENT:
            return "ov_os: check_file: Error accessing %s. A component of path does not name an "
                   "existing file or path is an empty string.  Check the filename and correct the "
                   "plugin-cfg.xml if necessary.";
        case EACCES:
            return "ov_os: check_file: Error accessing %s. Search permission is denied for a "
                   "component of the path prefix. Check the filename and correct the plugin-cfg.xml "
                   "if necessary.";
        case ELOOP:
            return "ov_os: check_file: Error accessing %s. A loop exists in the symbolic links "
                   "encountered during resolution of the path. Correct the loop or specify a new "
                   "file in plugin-cfg.xml.";
        case ENAMETOOLONG:
            return "ov_os: check_file: Error accessing %s. The length of the path is too large. "
                   "Shorten the path and regenerate the plugin-cfg.xml with the new value.";
        case EOVERFLOW:
            return "ov_os: check_file: Error accessing %s. If the file exists, delete it and try "
                   "again.";
        default:
            return nullptr;
    }
}

}  // namespace

// Returns 0 or an errno value. A null path gives EINVAL without a log line, and a path containing
// "syskeyring" is accepted without asking the file system. Success means only that stat worked,
// not that the file can be read.
int check_file(const char* path) {
    if (!path) return EINVAL;
    if (PLG_strcasestr(path, "syskeyring")) return 0;
    struct stat info;
    if (stat(path, &info) == 0) return 0;
    // Copied at once, because the logging calls below may change errno.
    const int error = errno;
    if (logEnabled(ovLog, LOG_ERROR)) {
        const char* message = checkFileMessage(error);
        if (message) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            logError(ovLog, message, path);
#pragma GCC diagnostic pop
        } else {
            logError(ovLog, "ov_os: check_file: Error accessing %s. OS specific return code %d ", path, error);
        }
    }
    return error;
}

uint32_t currentProcessId() { return static_cast<uint32_t>(getpid()); }

// The kernel's thread id, which on Linux equals the process id in the main thread.
uint32_t currentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

namespace {

void logVersionLine(Log* log) {
    const char* level = ORV_PLUGIN_BUILD_LEVEL;
    if (!std::strstr(level, "cf")) {
        logAt(LOG_PLUGIN, log, "Bld version: %s", ORV_PLUGIN_VERSION);
        return;
    }
    // The fix number sits behind the "cf" prefix: one digit when a leading
    // zero pads it, otherwise two.
    char fix[3] = {0, 0, 0};
    const char* zero = std::strchr(level, '0');
    const size_t length = std::strlen(level);
    // A zero at index 2 is padding: "cf05" gives "5". In "cf10" the first zero is at index 3, so
    // both digits are kept and the fix is "10". The zeroed array ends the text in either case.
    if (zero && zero - level == 2) {
        if (length > 3) fix[0] = level[3];
    } else if (length > 2) {
        fix[0] = level[2];
        if (length > 3) fix[1] = level[3];
    }
    logAt(LOG_PLUGIN, log, "Bld version: %s.%s", ORV_PLUGIN_VERSION, fix);
}

void formatLimit(rlim_t value, char* out, size_t size) {
    // Tested first, because on Linux the infinite value cast to long would print as -1.
    if (value == RLIM_INFINITY) {
        std::snprintf(out, size, "INFINITE");
        return;
    }
    // osSnprintf overwrites the size it is given with the text length, so a copy is passed and
    // size stays valid for the fallback.
    size_t room = size;
    if (osSnprintf(out, &room, "%ld", static_cast<long>(value)) != 0) std::snprintf(out, size, "[ERROR]");
}

void logLimit(Log* log, const char* name, int resource) {
    struct rlimit limit;
    if (getrlimit(resource, &limit) != 0) {
        logAt(LOG_PLUGIN, log, "%s - Could not get value.", name);
        return;
    }
    // The longest 64-bit long takes 20 characters and a terminator, so 32 bytes always suffice.
    char hard[32];
    char soft[32];
    formatLimit(limit.rlim_max, hard, sizeof hard);
    formatLimit(limit.rlim_cur, soft, sizeof soft);
    logAt(LOG_PLUGIN, log, "%s = hard: %s, soft: %s", name, hard, soft);
}

}  // namespace

void osLogSysInfo(Log* log, const char* webServerDescription) {
    logAt(LOG_PLUGIN, log, "Plugins loaded.");
    logAt(LOG_PLUGIN, log, "--------------------System Information-----------------------");
    logVersionLine(log);
    // Both macros expand when this source file is compiled, so the line gives that time rather
    // than the time of linking.
    logAt(LOG_PLUGIN, log, "Bld date: %s, %s", __DATE__, __TIME__);
    logAt(LOG_PLUGIN, log, "Webserver: %s", webServerDescription ? webServerDescription : "");
    logAt(LOG_PLUGIN, log, "OS : %s", ORV_PLATFORM_NAME);
    char host[256];
    if (gethostname(host, sizeof host) == 0) {
        // POSIX does not promise a terminator when the host name had to be cut.
        host[sizeof host - 1] = '\0';
        logAt(LOG_PLUGIN, log, "Hostname = %s", host);
    } else {
        logAt(LOG_PLUGIN, log, "Hostname = %s", "[COULD NOT GET HOST]");
    }
    logLimit(log, "NOFILES", RLIMIT_NOFILE);
    logLimit(log, "MAX COREFILE SZ", RLIMIT_CORE);
    logLimit(log, "DATA", RLIMIT_DATA);
    logAt(LOG_PLUGIN, log, "--------------------------------------------------------------");
}
