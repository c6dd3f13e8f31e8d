// The error log: standard error, which the host points at ErrorLog.
#include "ap13_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "ap13_host.h"
#include "ap13_httpd.h"

namespace {

// Indexed by the masked level, so the order must follow the APLOG_ values: emerg is 0, warn 4,
// debug 7.
const char* const levelNames[] = {"emerg", "alert", "crit", "error", "warn", "notice", "info", "debug"};

// Notices pass whatever the threshold is; any other level is dropped when its number is higher.
// With a threshold of 4 a warning (4) is written and an info message (6) is not.
void writeLine(const char* file, int line, int level, int threshold, const char* client, const char* fmt, va_list ap) {
    // Taken before anything else, because the calls below may change errno and the line is to
    // report the caller's.
    int savedErrno = errno;
    int lvl = level & APLOG_LEVELMASK;
    if (lvl != APLOG_NOTICE && lvl > threshold) return;
    char msg[8192];
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    char stamp[64];
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    strftime(stamp, sizeof stamp, "%a %b %d %H:%M:%S %Y", &tmv);
    std::string out = std::string("[") + stamp + "] [" + levelNames[lvl] + "] ";
    if (client) out += std::string("[client ") + client + "] ";
    if (lvl == APLOG_DEBUG && file) {
        const char* base = std::strrchr(file, '/');
        out += std::string(base ? base + 1 : file) + "(" + std::to_string(line) + "): ";
    }
    // With errno 2 this adds "(2)No such file or directory: "; callers with no system error behind
    // their message pass APLOG_NOERRNO to keep a stale one out.
    if (!(level & APLOG_NOERRNO) && savedErrno)
        out += "(" + std::to_string(savedErrno) + ")" + std::strerror(savedErrno) + ": ";
    out += msg;
    out += "\n";
    // One write per line keeps lines whole between threads and processes.
    ssize_t ignored = write(STDERR_FILENO, out.data(), out.size());
    (void)ignored;
}

// Threshold for messages that come without a server record; warnings while the host has none yet.
int mainLogLevel() {
    const server_rec* s = ap13::hostState().server;
    return s ? s->loglevel : APLOG_WARNING;
}

}  // namespace

extern "C" {

void ap_log_error(const char* file, int line, int level, const server_rec* s, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    writeLine(file, line, level, s ? s->loglevel : mainLogLevel(), nullptr, fmt, ap);
    va_end(ap);
}

void ap_log_rerror(const char* file, int line, int level, const request_rec* r, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const char* client = r && r->connection ? r->connection->remote_ip : nullptr;
    writeLine(file, line, level, r && r->server ? r->server->loglevel : mainLogLevel(), client, fmt, ap);
    va_end(ap);
}

}  // extern "C"
