// Every wait of the plug-in on one of its descriptors (connect, back-end
// reads and writes) goes through one hook, so that a web server that runs
// requests on an event loop can suspend the request instead of the thread.
#pragma once

using OvWaitHook = int (*)(int fd, short events, int timeoutMs);

// nullptr restores the default, poll(2).
void ovSetWaitHook(OvWaitHook hook);

// poll(2)'s result on one descriptor: 1 ready, 0 timed out, -1 with errno
// set.  `timeoutMs` < 0 waits without end.  An interrupted default wait is
// repeated.
int ovWaitFd(int fd, short events, int timeoutMs);
