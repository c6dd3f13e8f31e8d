// Which event loop of the process keeps a module's descriptor registered
// between waits.  A registration kept for good saves the system call that
// re-arming one would cost on every wait; it is only sound while the
// descriptor is the one that was registered, so the host sees every close
// (ap13_close_hook.cpp) and forgets the owner there: a new descriptor under
// the same number then finds no owner and is registered afresh.
#pragma once

namespace ap13 {

class EventLoop;

// The loop keeping `fd`, or null.
EventLoop* fdOwner(int fd);
// Records `loop` as the keeper of `fd`; false when `fd` is beyond what the
// table can track (the caller then re-arms on every wait).
bool claimFd(int fd, EventLoop* loop);
// `fd` is being closed or replaced.
void forgetFd(int fd);
// `loop` keeps `fd` no longer (it is going away); another keeper stays.
void disownFd(int fd, EventLoop* loop);

}  // namespace ap13
