// Records what the plug-in logs while a test runs.  Installs a log whose
// host function formats each message into a line; the previous ovLog comes
// back when the capture ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ov_log.h"

class LogCapture {
public:
    explicit LogCapture(uint32_t level = LOG_TRACE);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // Number of recorded lines containing text.
    int count(const std::string& text) const;
    bool contains(const std::string& text) const { return count(text) > 0; }
    void clear();
    Log* log() { return &log_; }

private:
    Log log_;
    Log* previous_;
};
