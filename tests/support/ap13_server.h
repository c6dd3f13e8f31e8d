// An ap13d started for one test: its own directory (configuration, htdocs,
// logs), the echo test module loaded, a free loopback port chosen by the
// server itself (Listen 127.0.0.1:0).
#pragma once

#include <string>

#include "ap13_process.h"

namespace ap13test {

struct Ap13dSettings {
    int timeout = 5;
    int startServers = 1;
    int threadsPerChild = 4;
    bool loadEchoModule = true;
    std::string extra;  // more directives, appended
};

class Ap13dServer {
public:
    Ap13dServer();
    ~Ap13dServer();  // stops the server, removes its directory
    // Writes the configuration and starts `ap13d -f`; true once it listens.
    bool start(const Ap13dSettings& settings = {});
    std::string configText(const Ap13dSettings& settings) const;

    std::string dir, confPath, docRoot, errorLog, accessLog, hookLog;
    int port = 0;
    TestProcess process;
};

}  // namespace ap13test
