// Helpers for tests that load configuration files: the file helpers and a
// loaded configuration released with its test.
#pragma once

#include <cstdint>
#include <string>

#include "test_files.h"

struct Config;
struct ConfigParser;
struct Log;

// Result of one load.  Owns the configuration built and the log the file
// installed; the previous process log comes back when it is destroyed.
class LoadedConfig {
public:
    explicit LoadedConfig(const std::string& path);
    ~LoadedConfig();
    LoadedConfig(const LoadedConfig&) = delete;
    LoadedConfig& operator=(const LoadedConfig&) = delete;

    bool ok() const { return ok_; }
    int32_t status() const { return status_; }
    Config* config() const { return config_; }
    Log* log() const { return log_; }

private:
    bool ok_ = false;
    int32_t status_ = 0;
    Config* config_ = nullptr;
    Log* log_ = nullptr;
    Log* previousLog_ = nullptr;
};
