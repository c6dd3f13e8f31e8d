// Real Tomcat 10 back ends for end-to-end tests: private instances (their
// own CATALINA_BASE in a temporary directory, a free loopback port, a
// jvmRoute, the examples web application and an unbuffered access log),
// and an ap13d with the plug-in routing /examples/* to them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ap13_process.h"
#include "ap13_server.h"

namespace tomcattest {

// The Debian packages tomcat10 and tomcat10-examples are installed.
bool tomcatInstalled();

class TomcatInstance {
public:
    explicit TomcatInstance(std::string jvmRoute);
    // Stops Tomcat and removes its directory.
    ~TomcatInstance();
    TomcatInstance(const TomcatInstance&) = delete;
    TomcatInstance& operator=(const TomcatInstance&) = delete;

    // Starts Tomcat on a free port without waiting for it.
    bool launch();
    // Waits until the examples answer; a Tomcat that ended (its port was
    // taken meanwhile) is launched again on another port.
    bool waitUntilServing(int timeoutMs);
    void stop() { process_.stop(); }

    const std::string& route() const { return route_; }
    int port() const { return port_; }
    const std::string& dir() const { return dir_; }
    // One line per request answered: "METHOD PATH PROTOCOL STATUS".
    std::string accessLog() const { return dir_ + "/logs/access.log"; }
    // What Tomcat and its JVM wrote while starting and running.
    std::string consoleText() const;

private:
    void writeBase() const;

    std::string route_;
    std::string dir_;
    int port_ = 0;
    ap13test::TestProcess process_;
};

class TomcatFarm {
public:
    TomcatFarm();
    // Stops the web server, then the Tomcats; a sanitizer report in the
    // web server's logs fails the test.
    ~TomcatFarm();
    TomcatFarm(const TomcatFarm&) = delete;
    TomcatFarm& operator=(const TomcatFarm&) = delete;

    // Starts one Tomcat per route, all at once, and then the web server with
    // a server group of them (clone id = jvmRoute) and groupAttributes.
    bool start(const std::vector<std::string>& routes, const std::string& groupAttributes);
    TomcatInstance& tomcat(const std::string& route);
    std::string startupErrors() const;
    std::string pluginLogText() const { return ap13test::readFile(pluginLog_); }

    ap13test::Ap13dServer web;
    std::vector<std::unique_ptr<TomcatInstance>> tomcats;

private:
    std::string pluginConfigXml(const std::string& groupAttributes) const;

    std::string pluginCfg_, pluginLog_;
};

}  // namespace tomcattest
