// Helpers for tests that load configuration files: a temporary directory,
// file writing, and a loaded configuration released with its test.
#pragma once

#include <cstdint>
#include <string>

struct Config;
struct ConfigParser;
struct Log;

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Writes content (bytes as given) to name inside the directory; the
    // file's path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

// Path of a file under tests/data/config.
std::string configFixture(const std::string& name);
std::string readFile(const std::string& path);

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
