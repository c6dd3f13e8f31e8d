/* An extension of this host beside the EAPI ones: a module's wait on one of
 * its own descriptors (a back end's socket, say) without holding a thread.
 * Requests run on fibers of an event loop; inside one the wait registers
 * the descriptor with the loop and suspends only the request.  Look it up
 * with dlsym(RTLD_DEFAULT, "ap_wait_io") so that a module still loads in a
 * host without it. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* poll(2) on one descriptor: `events` as poll's (POLLIN, POLLOUT),
 * `timeout_ms` < 0 waits without end.  Returns 1 when ready, 0 when timed
 * out, -1 with errno set.  A time-out of 0, or a caller outside a request,
 * polls plainly.  As with any edge-triggered loop, a 1 may now and then be
 * followed by a read or write that fails with EAGAIN: the caller then waits
 * again.  The descriptor stays registered with the loop between waits; the
 * host's close(), dup2() and dup3(), which modules call, end that. */
int ap_wait_io(int fd, short events, int timeout_ms);

#ifdef __cplusplus
}
#endif
