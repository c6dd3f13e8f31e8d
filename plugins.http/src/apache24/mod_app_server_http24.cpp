// The Apache httpd 2.4 module: the OrvanePluginConfig directive and the hooks
// through which the web server drives the plug-in's core, as the Apache 1.3
// module does on its web server.  The core is the same; only the hooks and
// the host callbacks (mod_app_server_http24_callbacks.cpp) speak 2.4.
#include "mod_app_server_http24.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "as_adapter_common.h"
#include "lib_mpool.h"
#include "lib_util.h"
#include "ov_common.h"
#include "ov_config.h"
#include "ov_config_parser_check.h"
#include "ov_esi.h"
#include "ov_health_check.h"
#include "ov_log.h"
#include "ov_request_info.h"
#include "ov_result.h"
#include "ov_version.h"

APLOG_USE_MODULE(app_server_http);

namespace {

// The handler name the translate step gives the requests the plug-in takes.
constexpr const char* HANDLER_NAME = "app-server-handler";

struct ServerConfig {
    const char* configFile;
};

ServerConfig* serverConfig(server_rec* server) {
    return static_cast<ServerConfig*>(ap_get_module_config(server->module_config, &app_server_http_module));
}

void destroyInfoPool(RequestInfo* info) {
    if (info && info->pool) {
        mpoolDestroy(info->pool);
        info->pool = nullptr;
    }
}

void* as_create_config(apr_pool_t* pool, server_rec*) {
    initialLog.logFunc = as24::apacheLogger;
    ovLog = &initialLog;
    OV_LOG_DEBUG("mod_app_server_http: as_create_config: Creating as config");
    auto* config = static_cast<ServerConfig*>(apr_pcalloc(pool, sizeof(ServerConfig)));
    if (!config) OV_LOG_ERROR("mod_app_server_http: as_create_config: memory allocation failed");
    return config;
}

const char* as_config(cmd_parms* cmd, void*, const char* argument) {
    OV_LOG_DEBUG("mod_app_server_http: as_config: Setting the app server config");
    if (!argument) return "mod_app_server_http: as_config : Null value passed for config file name";
    ServerConfig* config = serverConfig(cmd->server);
    if (config) config->configFile = apr_pstrdup(cmd->pool, argument);
    return nullptr;
}

void logBanner(server_rec* server) {
    const char* webServer = ap_get_server_description();
    const char* lines[] = {
        "Orvane Plugins loaded.",
        "--------------------Plugin Information-----------------------",
    };
    for (const char* line : lines)
        ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, server, "PLUGIN: mod_app_server_http: apache_log_header: %s", line);
    ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, server, "PLUGIN: mod_app_server_http: apache_log_header: Bld version: %s",
                 ORV_PLUGIN_VERSION);
    ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, server,
                 "PLUGIN: mod_app_server_http: apache_log_header: Bld date: %s, %s", __DATE__, __TIME__);
    ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, server, "PLUGIN: mod_app_server_http: apache_log_header: Webserver: %s",
                 webServer);
    ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, server,
                 "PLUGIN: mod_app_server_http: apache_log_header: "
                 "--------------------------------------------------------------");
}

// Runs when the parent's configuration pool is cleared: at a restart the
// next configuration pass starts again from the static log, with the
// configuration in use set aside until the file has been read again.
apr_status_t as_plugin_cleanup(void*) {
    asadapter::setAsideForRestart();
    return APR_SUCCESS;
}

// Loads the plug-in's configuration; false (after the error line) when it
// cannot be loaded.
bool initializeCore(server_rec* server, bool checkOnly) {
    ServerConfig* config = serverConfig(server);
    if (!config || !config->configFile) {
        OV_LOG_ERROR("mod_app_server_http: as_init: unable to get module config");
        return false;
    }
    ovCallbacks = &as24::callbacks;
    OrvaneInitArgs args{config->configFile, ap_get_server_description(), checkOnly ? 1 : 0};
    if (orvaneInitWithConfigTest(&args) != OV_OK) {
        OV_LOG_ERROR("mod_app_server_http: as_init: unable to initialize orvane");
        return false;
    }
    return true;
}

// Apache 2.4 reads its configuration twice when it starts: the first pass
// only checks it, so the plug-in waits for the second, which every restart
// repeats once.  A configuration that cannot be loaded stops the start; at
// a restart the previous one stays in use.
int as_post_config(apr_pool_t* configPool, apr_pool_t*, apr_pool_t*, server_rec* server) {
    if (ap_state_query(AP_SQ_MAIN_STATE) == AP_SQ_MS_CREATE_PRE_CONFIG) return OK;
    ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, server, "Initializing the Orvane Plugin");
    if (initializeCore(server, false))
        asadapter::dropSetAside();
    else if (!asadapter::restoreAfterFailedRestart())
        return DONE;
    logBanner(server);
    if (ovConfig) apr_pool_cleanup_register(configPool, nullptr, as_plugin_cleanup, apr_pool_cleanup_null);
    return OK;
}

// `apache2 -t`: the configuration is loaded as a start would load it, its
// messages on the console, and nothing that only a running server needs.
// A configuration that cannot be loaded fails the check (status 1).
void as_test_config(apr_pool_t*, server_rec* server) {
    const bool loaded = initializeCore(server, true);
    as_plugin_cleanup(nullptr);
    if (!loaded) std::exit(1);
}

int getListeningPort(request_rec* request) {
    if (!request || !request->connection->local_addr) return -1;
    return request->connection->local_addr->port;
}

int get_host_and_port(request_rec* request, char* host, size_t size, int* logicalPort) {
    const char* scheme = ap_http_scheme(request);
    const char* defaultHost = request->hostname ? request->hostname : request->server->server_hostname;
    return parseHostHeader(apr_table_get(request->headers_in, "Host"), scheme ? scheme : "http", host, size,
                           logicalPort, defaultHost ? defaultHost : "localhost", getListeningPort(request));
}

int as_translate(request_rec* request) {
    auto* cell = static_cast<as24::RequestCell*>(apr_pcalloc(request->pool, sizeof(as24::RequestCell)));
    auto* info = static_cast<RequestInfo*>(apr_pcalloc(request->pool, sizeof(RequestInfo)));
    cell->info = info;
    ap_set_module_config(request->request_config, &app_server_http_module, cell);
    requestInfoInit(info);

    char host[512];
    int logicalPort = 0;
    if (!get_host_and_port(request, host, sizeof host, &logicalPort)) return DECLINED;
    info->port = getListeningPort(request);
    info->logicalPort = logicalPort;
    info->hostname = apr_pstrdup(request->pool, host);
    info->uri = request->uri;
    info->time = static_cast<int64_t>(apr_time_sec(request->request_time));
    info->queryString = request->args;
    info->method = request->method;
    info->callbackArg = request;

    if (orvaneShouldHandleRequest(info) != OV_OK) return DECLINED;
    OV_LOG_DEBUG("mod_app_server_http: as_translate: Orvane will handle: %s", request->uri);
    cell->accepted = true;
    // No file is mapped: the name only keeps Apache's later phases, which
    // expect one, from looking for it on disk.
    request->filename = apr_pstrcat(request->pool, "app-server:", request->uri, nullptr);
    request->handler = HANDLER_NAME;
    return OK;
}

// The requests the plug-in took live on no file system: the directory walk
// (and any <Directory> section) does not apply to them.
int as_map_to_storage(request_rec* request) {
    as24::RequestCell* cell = as24::requestCell(request);
    return cell && cell->accepted ? OK : DECLINED;
}

// The answer of the handler in Apache 2.4's terms.  Once the answer's head
// has gone out, an error page cannot follow it: the status is recorded for
// the log and the connection is not kept.
int answerFor(request_rec* request, int rc) {
    const asadapter::Answer answer = asadapter::answerFor(rc, request->main != nullptr);
    if (answer.statusToRecord) request->status = answer.statusToRecord;
    if (answer.handlerResult == asadapter::AS_DONE) return OK;
    if (answer.handlerResult > 0 && request->sent_bodyct) {
        request->status = answer.handlerResult;
        request->connection->keepalive = AP_CONN_CLOSE;
        return OK;
    }
    return answer.handlerResult;
}

int as_handler(request_rec* request) {
    if (!request->handler || std::strcmp(request->handler, HANDLER_NAME) != 0) return DECLINED;
    OV_LOG_DEBUG("mod_app_server_http: as_handler: In the app server handler");
    as24::RequestCell* cell = as24::requestCell(request);
    if (!cell || !cell->accepted) return DECLINED;
    RequestInfo* info = cell->info;
    if (!info->pool) info->pool = mpoolCreate();
    if (!info->pool) return HTTP_INTERNAL_SERVER_ERROR;
    const char* trimmed = uriTrimQuery(info->pool, request->uri);
    info->encodedUri = trimmed ? encodeURI(info->pool, trimmed) : nullptr;

    const int rc = orvaneHandleRequest(info);
    destroyInfoPool(info);
    return answerFor(request, rc);
}

// Modules that map handlers by file name (mod_mime's AddHandler) may have
// renamed the handler of a request the plug-in took after translation.
int as_fixups(request_rec* request) {
    as24::RequestCell* cell = as24::requestCell(request);
    if (cell && cell->accepted) request->handler = HANDLER_NAME;
    return DECLINED;
}

int as_logger(request_rec* request) {
    OV_LOG_DEBUG("mod_app_server_http: in as_logger");
    as24::RequestCell* cell = as24::requestCell(request);
    if (cell) destroyInfoPool(cell->info);
    return DECLINED;
}

apr_status_t as_child_exit(void*) {
    // The child's health checker and ESI invalidation monitors end, their
    // threads joined.
    healthCheckStop();
    esiTerminate();
    OV_LOG_DEBUG("mod_app_server_http: as_child_exit");
    return APR_SUCCESS;
}

void as_child_init(apr_pool_t* childPool, server_rec*) {
    OV_LOG_DEBUG("mod_app_server_http: as_child_init pid= %08X", static_cast<unsigned>(getpid()));
    apr_pool_cleanup_register(childPool, nullptr, as_child_exit, apr_pool_cleanup_null);
    healthCheckStart();
}

void register_hooks(apr_pool_t*) {
    ap_hook_post_config(as_post_config, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_test_config(as_test_config, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_child_init(as_child_init, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_translate_name(as_translate, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_map_to_storage(as_map_to_storage, nullptr, nullptr, APR_HOOK_FIRST);
    ap_hook_fixups(as_fixups, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_handler(as_handler, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_log_transaction(as_logger, nullptr, nullptr, APR_HOOK_MIDDLE);
}

const command_rec as_config_params[] = {
    AP_INIT_TAKE1("OrvanePluginConfig", reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(as_config)), nullptr,
                  RSRC_CONF, "Orvane module config file"),
    {nullptr, {nullptr}, nullptr, 0, RAW_ARGS, nullptr},
};

}  // namespace

as24::RequestCell* as24::requestCell(request_rec* request) {
    return static_cast<RequestCell*>(ap_get_module_config(request->request_config, &app_server_http_module));
}

// C linkage comes from the declaration in mod_app_server_http24.h.
module AP_MODULE_DECLARE_DATA app_server_http_module = {
    STANDARD20_MODULE_STUFF,
    nullptr,           // per-directory configuration
    nullptr,           // merge per-directory
    as_create_config,  // per-server configuration
    nullptr,           // merge per-server
    as_config_params,
    register_hooks,
    0,  // flags
};
