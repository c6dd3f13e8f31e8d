// Reading the browser's request body and writing the answer, time-outs and
// client details, in the Apache 1.3 module interface.
#pragma once

#include "ap13_httpd.h"

#ifdef __cplusplus
extern "C" {
#endif

// Body reading policies for ap_setup_client_block.
#define REQUEST_NO_BODY 0
#define REQUEST_CHUNKED_ERROR 1    // a chunked body is refused (411)
#define REQUEST_CHUNKED_DECHUNK 2  // a chunked body is de-chunked
#define REQUEST_CHUNKED_PASS 3     // treated as DECHUNK by this host

// OK, or the HTTP status that refuses the body (413 above LimitRequestBody,
// 411 for a chunked body under REQUEST_CHUNKED_ERROR).
int ap_setup_client_block(request_rec* r, int read_policy);
// 1 when a body follows (sends "100 Continue" when the browser waits for it).
int ap_should_client_block(request_rec* r);
// Bytes read (> 0), 0 at the end of the body, -1 on failure (connection
// aborted, time-out, malformed chunk, body above LimitRequestBody).
long ap_get_client_block(request_rec* r, char* buffer, int bufsiz);
// Reads and drops an unread body; OK or an HTTP status.
int ap_discard_request_body(request_rec* r);

// Sends the status line and headers: headers_out and err_headers_out plus
// content type, encoding and language.  Without a Content-Length in
// headers_out the body goes chunked to HTTP/1.1 browsers and is ended by
// closing the connection for HTTP/1.0 ones.
void ap_send_http_header(request_rec* r);
// Bytes accepted, or -1 when the connection is aborted.
int ap_rwrite(const void* buf, int nbyte, request_rec* r);
int ap_rputs(const char* s, request_rec* r);
// 0, or -1 when the connection is aborted.
int ap_rflush(request_rec* r);

// Time-outs: every read and write on the browser's connection waits at most
// Timeout seconds.  An expiry inside a soft time-out marks the connection
// aborted and makes reads and writes fail; a hard one does the same.
void ap_soft_timeout(const char* name, request_rec* r);
void ap_hard_timeout(const char* name, request_rec* r);
void ap_reset_timeout(request_rec* r);
void ap_kill_timeout(request_rec* r);

#define REMOTE_HOST 0
#define REMOTE_NAME 1
#define REMOTE_NOLOOKUP 2
#define REMOTE_DOUBLE_REV 3
// Host name of the browser; REMOTE_NAME and REMOTE_NOLOOKUP fall back to
// the address (no lookups are made), REMOTE_HOST gives null then.
const char* ap_get_remote_host(conn_rec* conn, void* dir_config, int type);
// The authentication type of the request (the connection's), or null.
const char* ap_auth_type(request_rec* r);

#ifdef __cplusplus
}
#endif
