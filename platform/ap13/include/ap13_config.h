// Module record, directives and content handlers of the Apache 1.3 module
// interface with the EAPI extension.  A module is a shared object exporting
// one `module` record (extern "C") under the name given to LoadModule.
#pragma once

#include "ap13_httpd.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MODULE_MAGIC_NUMBER_MAJOR 19990320
#define MODULE_MAGIC_NUMBER_MINOR 10
// The four characters "EAPI" as one number.
#define MODULE_MAGIC_COOKIE_EAPI 0x45415049UL

// Where a directive may stand (only server configuration exists here).
#define OR_NONE 0
#define OR_LIMIT 1
#define OR_OPTIONS 2
#define OR_FILEINFO 4
#define OR_AUTHCFG 8
#define OR_INDEXES 16
#define OR_UNSET 32
#define ACCESS_CONF 64
#define RSRC_CONF 128
#define OR_ALL (OR_LIMIT | OR_OPTIONS | OR_FILEINFO | OR_AUTHCFG | OR_INDEXES)

// How a directive takes its arguments.  This host offers TAKE1 (exactly one
// word), RAW_ARGS (the rest of the line, as written), NO_ARGS (argument
// null) and FLAG (On or Off, passed as the text "On" or "Off").
enum cmd_how { RAW_ARGS, TAKE1, TAKE2, ITERATE, ITERATE2, FLAG, NO_ARGS, TAKE12, TAKE3, TAKE23, TAKE123, TAKE13 };

typedef struct command_rec command_rec;
typedef struct module_struct module;

typedef struct cmd_parms {
    void* info;  // command_rec.cmd_data
    int override;
    int limited;
    void* config_file;
    pool* pool;  // the configuration pool
    struct pool* temp_pool;
    server_rec* server;
    char* path;
    const command_rec* cmd;
    const char* end_token;
    void* context;
    const char* config_file_name;  // file and line of the directive
    int config_line;
} cmd_parms;

// `mconfig` is the module's per-directory configuration of the server (null
// when the module has none).  A non-null result is the error text.
typedef const char* (*cmd_func)(cmd_parms* cmd, void* mconfig, const char* arg);

struct command_rec {
    const char* name;  // null ends the table
    cmd_func func;
    void* cmd_data;
    int req_override;
    enum cmd_how args_how;
    const char* errmsg;  // help text
};

typedef struct handler_rec {
    const char* content_type;  // "type/sub", "type/*" or "*/*"; null ends
    int (*handler)(request_rec* r);
} handler_rec;

struct module_struct {
    int version;        // MODULE_MAGIC_NUMBER_MAJOR
    int minor_version;  // MODULE_MAGIC_NUMBER_MINOR
    int module_index;   // -1; assigned by the host
    const char* name;
    void* dynamic_load_handle;
    struct module_struct* next;
    unsigned long magic;  // MODULE_MAGIC_COOKIE_EAPI

    void (*init)(server_rec* s, pool* p);
    void* (*create_dir_config)(pool* p, char* dir);
    void* (*merge_dir_config)(pool* p, void* base, void* add);
    void* (*create_server_config)(pool* p, server_rec* s);
    void* (*merge_server_config)(pool* p, void* base, void* add);
    const command_rec* cmds;
    const handler_rec* handlers;

    int (*translate_handler)(request_rec* r);
    int (*check_user_id)(request_rec* r);
    int (*auth_checker)(request_rec* r);
    int (*access_checker)(request_rec* r);
    int (*type_checker)(request_rec* r);
    int (*fixer_upper)(request_rec* r);
    int (*logger)(request_rec* r);
    int (*header_parser)(request_rec* r);
    void (*child_init)(server_rec* s, pool* p);
    void (*child_exit)(server_rec* s, pool* p);
    int (*post_read_request)(request_rec* r);

    // EAPI hooks.
    void (*add_module)(module* m);
    void (*remove_module)(module* m);
    char* (*rewrite_command)(cmd_parms* cmd, void* config, const char* line);
    void (*new_connection)(conn_rec* c);
    void (*close_connection)(conn_rec* c);
};

void* ap_get_module_config(void* conf_vector, module* m);
void ap_set_module_config(void* conf_vector, module* m, void* val);

#ifdef __cplusplus
}
#endif
