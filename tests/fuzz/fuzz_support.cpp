/*
 * Points the plug-in's log at a single static record whose callback drops whatever it is handed.
 */
#include "fuzz_target.h"

#include <cstdarg>

#include "ov_log.h"

namespace fuzzing {

namespace {

void discard(int, const char*, va_list) {}

}  // namespace

void silenceLog() {
    static Log quiet = [] {
        Log log{};
        log.level = LOG_PLUGIN;
        log.logFunc = discard;
        return log;
    }();
    ovLog = &quiet;
}

}  // namespace fuzzing
