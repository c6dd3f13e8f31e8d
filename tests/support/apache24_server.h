// Debian's Apache httpd 2.4 started for one test with our Apache 2.4 module
// loaded: its own directory (configuration, htdocs, logs, run files), the
// event MPM (or another), a free loopback port.
#pragma once

#include <string>
#include <vector>

#include "ap13_process.h"

namespace ap13test {

struct Apache24Settings {
    std::string mpm = "event";  // event, worker or prefork
    int servers = 1;            // processes (ServerLimit and StartServers)
    int threadsPerChild = 16;
    int timeout = 5;
    bool loadPlugin = true;
    std::string pluginConfig;  // OrvanePluginConfig's file
    std::string extra;         // more directives, appended
};

class Apache24Server {
public:
    Apache24Server();
    ~Apache24Server();  // stops the server, removes its directory
    // Writes the configuration, starts `apache2 -DFOREGROUND` and waits
    // until the port takes connections.
    bool start(const Apache24Settings& settings);
    std::string configText(const Apache24Settings& settings) const;
    // `apache2 -k graceful` (USR1 to the parent): the children finish what
    // they serve while new ones start with the configuration read again.
    bool graceful();
    // `apache2 -t` on the configuration: exit status and console output.
    int configTest(const Apache24Settings& settings, std::string* output);
    // What the server said when it did not start.
    std::string startupErrors() const;

    std::string dir, confPath, docRoot, errorLog, accessLog;
    int port = 0;
    TestProcess process;

private:
    std::vector<std::string> command(std::vector<std::string> arguments) const;
};

// The Apache 2.4 module of this build, or "" when it was not built.
std::string apache24ModulePath();

}  // namespace ap13test
