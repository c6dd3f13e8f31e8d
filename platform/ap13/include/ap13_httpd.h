// Server, connection and request records of the Apache 1.3 module interface
// (with the EAPI context), as this host fills them.  Modules include this
// header together with ap13_config.h, ap13_protocol.h and ap13_log.h.
#pragma once

#include <netinet/in.h>
#include <sys/stat.h>
#include <time.h>

#include "ap13_pool.h"
#include "ap13_table.h"

#ifdef __cplusplus
extern "C" {
#endif

// Handler and hook results.
#define DECLINED -1
#define DONE -2
#define OK 0

#define HTTP_CONTINUE 100
#define HTTP_OK 200
#define HTTP_MOVED_PERMANENTLY 301
#define HTTP_NOT_MODIFIED 304
#define HTTP_BAD_REQUEST 400
#define HTTP_FORBIDDEN 403
#define HTTP_NOT_FOUND 404
#define HTTP_METHOD_NOT_ALLOWED 405
#define HTTP_REQUEST_TIME_OUT 408
#define HTTP_LENGTH_REQUIRED 411
#define HTTP_REQUEST_ENTITY_TOO_LARGE 413
#define HTTP_REQUEST_URI_TOO_LARGE 414
#define HTTP_EXPECTATION_FAILED 417
#define HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE 431
#define HTTP_INTERNAL_SERVER_ERROR 500
#define HTTP_NOT_IMPLEMENTED 501
#define HTTP_SERVICE_UNAVAILABLE 503
#define HTTP_VERSION_NOT_SUPPORTED 505

// Method numbers (request_rec.method_number).
#define M_GET 0
#define M_PUT 1
#define M_POST 2
#define M_DELETE 3
#define M_CONNECT 4
#define M_OPTIONS 5
#define M_TRACE 6
#define M_INVALID 7

// EAPI context: a small key/value store on servers, connections and
// requests.  This host sets "ap::http::method" on the request's context to
// the scheme ("http" is never stored; "https" when the connection is secure).
typedef struct ap_ctx ap_ctx;
void* ap_ctx_get(ap_ctx* ctx, const char* key);
void ap_ctx_set(ap_ctx* ctx, const char* key, void* value);

struct ap13_conn_private;
struct ap13_request_private;

typedef struct server_rec {
    struct server_rec* next;      // always null: no virtual hosts
    const char* server_hostname;  // ServerName, else the machine's name
    unsigned short port;          // port of the first Listen
    const char* error_fname;
    int loglevel;
    int is_virtual;
    void* module_config;    // per-server configuration vector
    void* lookup_defaults;  // per-directory defaults vector
    int timeout;            // seconds
    int keep_alive_timeout;
    int keep_alive_max;
    int keep_alive;
    int limit_req_line;
    int limit_req_fieldsize;
    int limit_req_fields;
    long limit_req_body;  // 0: unlimited
    ap_ctx* ctx;
} server_rec;

typedef struct conn_rec {
    pool* pool;
    server_rec* server;
    server_rec* base_server;
    int child_num;
    struct sockaddr_in local_addr;  // network byte order, as accepted
    struct sockaddr_in remote_addr;
    char* remote_ip;
    char* remote_host;  // null: HostnameLookups are off
    char* remote_logname;
    char* user;  // set by authentication modules
    char* ap_auth_type;
    unsigned aborted : 1;  // browser gone or timed out
    signed int keepalive : 2;
    int keepalives;  // requests served before this one
    char* local_ip;
    char* local_host;
    ap_ctx* ctx;
    struct ap13_conn_private* host;  // the host's own; modules leave it alone
} conn_rec;

typedef struct request_rec {
    pool* pool;
    conn_rec* connection;
    server_rec* server;
    struct request_rec* next;
    struct request_rec* prev;
    struct request_rec* main;  // null unless a sub-request
    char* the_request;         // the request line
    int assbackwards;
    int proxyreq;
    int header_only;       // HEAD
    char* protocol;        // "HTTP/1.1"
    int proto_num;         // 1001 for HTTP/1.1
    const char* hostname;  // from Host or the absolute URI
    time_t request_time;
    const char* status_line;  // "200 OK"; null: from status
    int status;
    const char* method;
    int method_number;
    int allowed;
    int sent_bodyct;
    long bytes_sent;  // body bytes
    time_t mtime;
    int chunked;  // response is sent chunked
    int byterange;
    const char* range;
    long clength;
    long remaining;    // body bytes still to read (length bodies)
    long read_length;  // body bytes read so far
    int read_body;     // REQUEST_* policy
    int read_chunked;  // request body is chunked
    unsigned expecting_100;
    table* headers_in;
    table* headers_out;
    table* err_headers_out;
    table* subprocess_env;
    table* notes;
    const char* content_type;
    const char* handler;
    const char* content_encoding;
    const char* content_language;
    array_header* content_languages;
    int no_cache;
    int no_local_copy;
    char* unparsed_uri;
    char* uri;  // decoded path
    char* filename;
    char* path_info;
    char* args;  // query, without "?"
    struct stat finfo;
    void* per_dir_config;
    void* request_config;
    ap_ctx* ctx;
    struct ap13_request_private* host;
} request_rec;

// Server version text, e.g. "ap13d/1.0 (Unix) EAPI".
const char* ap_get_server_version(void);

// Generation of the configuration: 0 at first start, +1 per restart.
extern volatile int ap_my_generation;

// 1 while the server only tests its configuration (ap13d -t), 0 on a real
// start: a module's initializer can skip what only a running server needs.
extern int ap_configtestonly;

#ifdef __cplusplus
}
#endif
