// A serving process: child-init hooks, event loops that accept on the
// listeners and serve every connection (requests run on fibers, at most
// ThreadsPerChild at a time), and child-exit hooks when a signal ends it.
// A single loop (LoopThreadsPerChild 1) runs on the process's main thread
// and takes the signals itself; several run on threads of their own.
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

// Serves until a signal; returns it.  SIGUSR1 and SIGHUP stop accepting and
// close the kept-alive connections that are idle, while every connection
// accepted and every request being read is still answered (after SIGHUP
// for at most Timeout, then the rest is cut); SIGTERM and SIGINT cut every
// connection at once.  The caller blocks these signals beforehand.
int runServingProcess(const std::vector<Listener>& listeners, int childNum, bool inParent);

}  // namespace ap13
