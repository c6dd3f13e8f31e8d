// Error log of the Apache 1.3 module interface.  Lines look like
// "[Tue Mar  4 10:00:00 2025] [error] message"; a message without
// APLOG_NOERRNO carries "(errno)text: " before it.  Notice messages are always
// written, others when their level is at or below LogLevel (default warn).
// A null server logs through the main server's error log.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define APLOG_EMERG 0
#define APLOG_ALERT 1
#define APLOG_CRIT 2
#define APLOG_ERR 3
#define APLOG_WARNING 4
#define APLOG_NOTICE 5
#define APLOG_INFO 6
#define APLOG_DEBUG 7
#define APLOG_LEVELMASK 7
#define APLOG_NOERRNO (APLOG_LEVELMASK + 1)

#define APLOG_MARK __FILE__, __LINE__

struct server_rec;
struct request_rec;

void ap_log_error(const char* file, int line, int level, const struct server_rec* s, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
void ap_log_rerror(const char* file, int line, int level, const struct request_rec* r, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

#ifdef __cplusplus
}
#endif
