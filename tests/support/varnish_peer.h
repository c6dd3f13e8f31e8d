// Varnish Cache as a peer of end-to-end tests: a private varnishd in the
// foreground on a loopback port of its own, with the test's VCL and its
// working directory (-n) in a temporary directory; stopped, and the
// directory removed, when the object goes away (a failed test included).
#pragma once

#include <string>

#include "ap13_process.h"

namespace e2etest {

class VarnishPeer {
public:
    VarnishPeer();
    ~VarnishPeer();
    VarnishPeer(const VarnishPeer&) = delete;
    VarnishPeer& operator=(const VarnishPeer&) = delete;

    // Where Debian's package installs varnishd; "" when it is not there.
    static std::string program();
    // Starts varnishd with this VCL (a few attempts should the chosen port
    // be taken meanwhile) and waits until it takes connections.
    bool start(const std::string& vcl);
    // What varnishd printed, for failure messages.
    std::string output() const;

    std::string dir;
    int port = 0;

private:
    bool startOnce(const std::string& vcl);
    ap13test::TestProcess process_;
};

}  // namespace e2etest
