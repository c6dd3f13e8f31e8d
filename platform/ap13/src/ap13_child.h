// A serving process: child-init hooks, ThreadsPerChild threads accepting
// on the listeners, and child-exit hooks when a signal ends it.
#pragma once

#include <netinet/in.h>

#include <vector>

#include "ap13_host_config.h"

namespace ap13 {

struct Listener {
    ListenAddress where;
    int fd = -1;
    sockaddr_in bound{};
};

// Serves until SIGTERM, SIGINT or SIGHUP (connections are cut) or SIGUSR1
// (requests in progress finish); returns that signal.  The caller blocks
// these signals beforehand.
int runServingProcess(const std::vector<Listener> &listeners, int childNum, bool inParent);

}  // namespace ap13
