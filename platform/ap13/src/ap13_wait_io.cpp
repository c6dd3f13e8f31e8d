// The module interface to the event loop's waits.
#include "ap13_wait_io.h"

#include "ap13_event_loop.h"

extern "C" int ap_wait_io(int fd, short events, int timeout_ms) {
    return ap13::EventLoop::waitIo(fd, events, timeout_ms);
}
