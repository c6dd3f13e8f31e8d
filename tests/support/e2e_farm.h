// A small web site for end-to-end tests: appserver-sim back ends, an ap13d
// with the real mod_app_server_http.so loaded, and the plugin-cfg.xml that
// routes /app/* of every host to the back ends (everything else is declined
// and served by the web server itself).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap13_process.h"
#include "ap13_server.h"

namespace e2etest {

struct SimServer {
    SimServer(std::string name_, std::string clone_, int weight_ = 1, std::string serverAttributes_ = "")
        : name(std::move(name_)),
          clone(std::move(clone_)),
          weight(weight_),
          serverAttributes(std::move(serverAttributes_)) {}
    std::string name;
    std::string clone;
    int weight = 1;
    std::string serverAttributes;      // more Server attributes, e.g. MaxConnections="1"
    std::vector<std::string> simArgs;  // more appserver-sim options, e.g. {"--status", "503"}
};

struct FarmSettings {
    std::vector<SimServer> sims{{"alpha", "c1"}, {"beta", "c2"}};
    std::string groupAttributes;  // more ServerGroup attributes, e.g. PostSizeLimit="1"
    int refreshInterval = -1;
    std::string logLevel = "Error";
    ap13test::Ap13dSettings host;  // loadEchoModule is ignored; extra goes after OrvanePluginConfig
};

class E2eFarm {
public:
    E2eFarm();
    // Stops the web server first, then the back ends; a sanitizer report
    // in any of their logs fails the test.
    ~E2eFarm();
    E2eFarm(const E2eFarm&) = delete;
    E2eFarm& operator=(const E2eFarm&) = delete;

    // Starts the back ends, writes both configurations, starts ap13d.
    bool start(const FarmSettings& settings = {});
    bool startSims(const std::vector<SimServer>& sims);
    std::string pluginConfigXml(const FarmSettings& settings) const;
    // Writes plugin-cfg.xml with a modification time a few seconds later
    // than the previous one, so that a reload sees the change at once.
    void writePluginConfig(const std::string& xml);
    // The web server's settings: the plug-in loaded, then settings.host.extra.
    ap13test::Ap13dSettings hostSettings(const FarmSettings& settings) const;
    // Stops a back end and keeps its port bound (not listening) for the
    // farm's life, so that connections to it are refused as a dead server's
    // are, and no other test's peer can take the port meanwhile.
    void stopSim(size_t index);
    // What a back end wrote on standard error: one line per request received.
    std::string simLog(const std::string& name) const { return web.dir + "/sim-" + name + ".err"; }
    // What the web server said when it did not start.
    std::string startupErrors() const;
    std::string pluginLogText() const { return ap13test::readFile(pluginLog); }

    ap13test::Ap13dServer web;  // its directory holds every file of the site
    std::vector<std::unique_ptr<ap13test::TestProcess>> sims;
    std::vector<int> simPorts;
    std::string pluginCfg, pluginLog;
    std::vector<int> heldPorts;  // descriptors, closed with the farm

private:
    long modTime_ = 0;
    std::vector<std::string> simNames_;
};

// The value of the echoed "server=" line of an appserver-sim answer.
std::string echoedServer(const std::string& body);
// The value of the echoed request header NAME, or "" when it was not sent.
std::string echoedHeader(const std::string& body, const std::string& name);
bool echoedHeaderPresent(const std::string& body, const std::string& name);

// The serving children of an ap13d parent.
std::vector<pid_t> childPids(pid_t parent);
// Open file descriptors of a process; -1 when it cannot be read.
int countOpenFds(pid_t pid);

// Waits until the text of `file` has `count` lines containing `needle`.
bool waitForFileLines(const std::string& file, const std::string& needle, size_t count, int timeoutMs = 5000);

}  // namespace e2etest
