// Ports on the loopback interface for the peers the tests start (Apache,
// Tomcat, Varnish, nginx): one free a moment ago, and whether one accepts.
#pragma once

namespace looptest {

// A port nothing listened on a moment ago (0 when none could be had); the
// peer binds it a moment later.
int freeLoopbackPort();

// Whether a connection to 127.0.0.1:port is accepted now.
bool loopbackAccepts(int port);

}  // namespace looptest
