// A plugin-cfg.xml of a test's own in a temporary directory, and the core
// initialised from it through orvaneInit.
#pragma once

#include <string>

class CoreConfig {
public:
    CoreConfig();
    ~CoreConfig();
    CoreConfig(const CoreConfig&) = delete;
    CoreConfig& operator=(const CoreConfig&) = delete;

    const std::string& path() const { return path_; }
    const std::string& directory() const { return directory_; }
    // Writes the file with a modification time no earlier write had, so
    // that every write counts as a change.
    void write(const std::string& xml);
    // write + orvaneInit; the result code.
    int init(const std::string& xml);

private:
    std::string directory_;
    std::string path_;
};

// One server group with one server per port, all on 127.0.0.1.
std::string serverGroupXml(const std::string& name, std::initializer_list<int> ports,
                           const std::string& groupAttributes = "");
