/* An extension of this host beside the EAPI ones: a module that passes the
 * request body on to another descriptor (a back end's socket) may have the
 * host move it into a pipe instead of reading it into memory, and splice it
 * on from there: the bytes then never pass through the process.  Look it up
 * with dlsym(RTLD_DEFAULT, "ap_relay_client_block") so that a module still
 * loads in a host without it. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct request_rec;

/* The body cannot be relayed (it is chunked, or the connection is TLS):
 * nothing was moved; read it with ap_get_client_block. */
#define AP_RELAY_UNAVAILABLE (-2)

/* ap_get_client_block with a pipe for the buffer: moves at least one and at
 * most `bufsiz` bytes of the body into `pipe_fd`, which must be empty and
 * non-blocking.  Returns the bytes moved, 0 at the end of the body, -1 when
 * the browser failed (as ap_get_client_block: the same 100 Continue, time-
 * outs, limits and logging) or AP_RELAY_UNAVAILABLE. */
long ap_relay_client_block(struct request_rec* r, int pipe_fd, long bufsiz);

#ifdef __cplusplus
}
#endif
