/*
 * Points the global ovLog at a recording log for the lifetime of a LogCapture, collecting lines in
 * one mutex-guarded list shared by all instances, so nested captures must end in reverse order.
 */
#include "log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

std::mutex capturedMutex;
std::vector<std::string> captured;

void recordLine(int, const char* format, va_list args) {
    // Lines longer than 8191 characters are cut.
    char buffer[8192];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    std::lock_guard<std::mutex> guard(capturedMutex);
    captured.emplace_back(buffer);
}

}  // namespace

LogCapture::LogCapture(uint32_t level) : previous_(ovLog) {
    log_.level = level;
    log_.logFunc = recordLine;
    // Empties the shared list before recording starts, dropping lines from an earlier capture.
    clear();
    ovLog = &log_;
}

LogCapture::~LogCapture() { ovLog = previous_; }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> guard(capturedMutex);
    return captured;
}

int LogCapture::count(const std::string& text) const {
    std::lock_guard<std::mutex> guard(capturedMutex);
    int n = 0;
    // Counts matching lines, not occurrences within a line.
    for (const auto& line : captured)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> guard(capturedMutex);
    captured.clear();
}
