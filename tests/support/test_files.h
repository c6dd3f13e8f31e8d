// Files for tests: a private temporary directory, the fixtures under
// tests/data, and reading a file back whole.
#pragma once

#include <string>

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
