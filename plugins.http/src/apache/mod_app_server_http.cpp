// The Apache 1.3 module: its record, the OrvanePluginConfig directive, and
// the hooks through which the web server drives the plug-in's core.
#include "mod_app_server_http.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>

#include "ap13_log.h"
#include "ap13_protocol.h"
#include "as_adapter_common.h"
#include "lib_mpool.h"
#include "lib_util.h"
#include "lib_wait.h"
#include "ov_arm.h"
#include "ov_common.h"
#include "ov_config.h"
#include "ov_config_parser_check.h"
#include "ov_esi.h"
#include "ov_health_check.h"
#include "ov_log.h"
#include "ov_request_info.h"
#include "ov_result.h"
#include "ov_version.h"

namespace {

// Apache's module configuration slot for a server holds one of these. as_create_config hands it
// out zero-filled, so configFile stays null until the directive is read and armProcess stays null
// until a first ARM caller fills it. The hooks pass the address of armProcess, not its value, so
// that the callee can create or clear the record in place.
struct AsServerConfig {
    const char* configFile;
    ArmInitArgs* armProcess;  // the ARM record of this server process, when ARM is on
};

// The module's per-request slot: the request's RequestInfo, and whether
// the translate step took the request (only those reach the core).
struct AsRequestCell {
    // The RequestInfo lies in Apache's request pool and goes with the request. Its own info->pool
    // is separate and must be destroyed explicitly, through destroyInfoPool.
    RequestInfo* info;
    // Zero from ap_pcalloc; as_translate sets it to 1 as its last decision, once the core has
    // agreed to handle the request.
    int accepted;
};

AsServerConfig* serverConfig(server_rec* server) {
    return static_cast<AsServerConfig*>(ap_get_module_config(server->module_config, &app_server_http_module));
}

// Null when as_translate stored no cell for this request, so callers check before using it.
AsRequestCell* requestCell(request_rec* request) {
    return static_cast<AsRequestCell*>(ap_get_module_config(request->request_config, &app_server_http_module));
}

// Clearing the pointer makes a second call harmless: as_handler destroys the pool after the core
// has run, and as_logger calls this again for the same request.
void destroyInfoPool(RequestInfo* info) {
    if (info && info->pool) {
        mpoolDestroy(info->pool);
        info->pool = nullptr;
    }
}

void* as_create_config(pool* p, server_rec*) {
    // The static log goes in first, because the messages of this configuration pass are written
    // before any log from the plug-in's own configuration exists.
    initialLog.logFunc = apacheLogger;
    ovLog = &initialLog;
    OV_LOG_DEBUG("mod_app_server_http: as_create_config: Creating as config");
    auto* config = static_cast<AsServerConfig*>(ap_pcalloc(p, sizeof(AsServerConfig)));
    if (!config) OV_LOG_ERROR("mod_app_server_http: as_create_config: memory allocation failed");
    return config;
}

// Apache takes a returned string as a configuration error and null as success. The argument is
// copied into the command's pool, and a repeated directive for the same server replaces the
// earlier name.
const char* as_config(cmd_parms* cmd, void*, const char* argument) {
    OV_LOG_DEBUG("mod_app_server_http: as_config: Setting the app server config");
    if (!argument) return "mod_app_server_http: as_config : Null value passed for config file name";
    AsServerConfig* config = serverConfig(cmd->server);
    if (config) config->configFile = ap_pstrdup(cmd->pool, argument);
    return nullptr;
}

void apache_log_header(const char* webServer) {
    const int level = APLOG_NOTICE | APLOG_NOERRNO;
    ap_log_error(APLOG_MARK, level, nullptr, "PLUGIN: mod_app_server_http: apache_log_header: Orvane Plugins loaded.");
    ap_log_error(APLOG_MARK, level, nullptr,
                 "PLUGIN: mod_app_server_http: apache_log_header: --------------------Plugin "
                 "Information-----------------------");
    ap_log_error(APLOG_MARK, level, nullptr, "PLUGIN: mod_app_server_http: apache_log_header: Bld version: %s",
                 ORV_PLUGIN_VERSION);
    ap_log_error(APLOG_MARK, level, nullptr, "PLUGIN: mod_app_server_http: apache_log_header: Bld date: %s, %s",
                 __DATE__, __TIME__);
    ap_log_error(APLOG_MARK, level, nullptr, "PLUGIN: mod_app_server_http: apache_log_header: Webserver: %s",
                 webServer);
    ap_log_error(APLOG_MARK, level, nullptr,
                 "PLUGIN: mod_app_server_http: apache_log_header: "
                 "--------------------------------------------------------------");
}

// Runs when the parent's configuration pool is cleared: at a restart the
// next configuration pass starts again from the static log, with the
// configuration in use set aside until the file has been read again.
void as_plugin_cleanup(void*) { asadapter::setAsideForRestart(); }

// Apache 1.3 calls this once per configuration pass. At a fresh start the first pass finds no
// variable, sets it, sees generation 0 and returns; the second finds it set and initialises the
// core. The variable stays in the process environment, so passes after a restart go straight to
// initialisation.
void as_init(server_rec* server, pool* p) {
    // A host that runs requests on an event loop waits for the back ends
    // without holding a thread; looked up, so the module loads in any host.
    ovSetWaitHook(reinterpret_cast<OvWaitHook>(dlsym(RTLD_DEFAULT, "ap_wait_io")));
    if (!std::getenv("KAP_ORVANE_INIT_VARIABLE")) {
        // The first of the two start-up passes only reads the configuration.
        setenv("KAP_ORVANE_INIT_VARIABLE", "Orvane", 1);
        // A generation above 0 means a restart rather than a first start, so the pass is a real
        // one even if the variable was absent.
        if (ap_my_generation <= 0) return;
    }
    ap_log_error(APLOG_MARK, APLOG_NOTICE | APLOG_NOERRNO, server, "Initializing the Orvane Plugin");
    AsServerConfig* config = serverConfig(server);
    if (!config) {
        OV_LOG_ERROR("mod_app_server_http: as_init: unable to get module config");
        std::exit(1);
    }
    // The core reads requests and writes answers through this table, so it is in place before the
    // core is initialised.
    ovCallbacks = &ov_callbacks;
    OrvaneInitArgs args{config->configFile, ap_get_server_version(), ap_configtestonly};
    if (orvaneInitWithConfigTest(&args) != OV_OK) {
        OV_LOG_ERROR("mod_app_server_http: as_init: unable to initialize orvane");
        // A failed read is fatal only when no earlier configuration was set aside, as at first
        // start. After a restart the old one returns and start-up continues below.
        if (!asadapter::restoreAfterFailedRestart()) std::exit(1);
    } else {
        asadapter::dropSetAside();
    }
    apache_log_header(ap_get_server_version());
    // A cleanup runs once, when p is cleared, so each successful pass registers it again,
    // including one that fell back to the old configuration. The null cleanup is for child
    // processes about to exec, which must leave the configuration alone.
    if (ovConfig) ap_register_cleanup(p, nullptr, as_plugin_cleanup, ap_null_cleanup);
}

// The port of the connection's local end, whatever the Host header claims. It is stored in network
// order: bytes 0x1F 0x90 give 8080.
int getListeningPort(request_rec* request) {
    if (!request) return -1;
    return ntohs(request->connection->local_addr.sin_port);
}

// Supplies parseHostHeader with fallbacks for what the Host header leaves out: the request's host
// name, then the server's, then "localhost", and the listening port. A zero result makes
// as_translate decline.
int get_host_and_port(request_rec* request, char* host, size_t size, int* logicalPort) {
    const char* scheme = static_cast<const char*>(ap_ctx_get(request->ctx, "ap::http::method"));
    if (!scheme) scheme = "http";
    const char* defaultHost = request->hostname ? request->hostname : request->server->server_hostname;
    return parseHostHeader(ap_table_get(request->headers_in, "Host"), scheme, host, size, logicalPort,
                           defaultHost ? defaultHost : "localhost", getListeningPort(request));
}

int as_translate(request_rec* request) {
    auto* cell = static_cast<AsRequestCell*>(ap_pcalloc(request->pool, sizeof(AsRequestCell)));
    auto* info = static_cast<RequestInfo*>(ap_pcalloc(request->pool, sizeof(RequestInfo)));
    if (!cell || !info) return DECLINED;
    cell->info = info;
    // Stored before the checks that can decline, so that as_fixups and as_logger still find the
    // RequestInfo of a request the plug-in does not serve.
    ap_set_module_config(request->request_config, &app_server_http_module, cell);
    requestInfoInit(info);

    char host[512];
    int logicalPort = 0;
    if (!get_host_and_port(request, host, sizeof host, &logicalPort)) return DECLINED;
    info->port = getListeningPort(request);
    info->logicalPort = logicalPort;
    // host is a local array, while info is used by later hooks, so the name is copied into the
    // request's pool.
    info->hostname = ap_pstrdup(request->pool, host);
    info->uri = request->uri;
    info->time = static_cast<int64_t>(request->request_time);
    info->queryString = request->args;
    info->method = request->method;
    // The host callbacks get only the RequestInfo and recover Apache's request record from this
    // field.
    info->callbackArg = request;
    if (isArmEnabled()) {
        AsServerConfig* config = serverConfig(request->server);
        if (config) asadapter::armAttachRequest(info, &config->armProcess, ap_get_server_version());
    }

    if (orvaneShouldHandleRequest(info) != OV_OK) return DECLINED;
    OV_LOG_DEBUG("mod_app_server_http: as_translate: Orvane will handle: %s", request->uri);
    cell->accepted = 1;
    // No file stands behind the request; a null filename keeps Apache's directory walk from
    // looking for one. Returning OK then ends the translate phase for other modules.
    request->filename = nullptr;
    return OK;
}

// The web server's answer for a result code of the core.
int answerFor(request_rec* request, int rc) {
    // A request with a main request is a subrequest, which the shared mapping may answer
    // differently.
    const asadapter::Answer answer = asadapter::answerFor(rc, request->main != nullptr);
    if (answer.statusToRecord) request->status = answer.statusToRecord;
    return answer.handlerResult;
}

int as_handler(request_rec* request) {
    OV_LOG_DEBUG("mod_app_server_http: as_handler: In the app server handler");
    AsRequestCell* cell = requestCell(request);
    // The "*/*" entry offers every request to this handler; only those the
    // translate step took belong to the plug-in.
    if (!cell || !cell->accepted) return DECLINED;
    RequestInfo* info = cell->info;
    // cb_get_extended_info fills in nothing without this pool, so it must exist before the core
    // runs.
    if (!info->pool) info->pool = mpoolCreate();
    if (!info->pool) return HTTP_INTERNAL_SERVER_ERROR;
    const char* trimmed = uriTrimQuery(info->pool, request->uri);
    info->encodedUri = trimmed ? encodeURI(info->pool, trimmed) : nullptr;

    const int rc = orvaneHandleRequest(info);
    // Whatever was allocated from the pool, such as the encoded URI, is gone after this; only the
    // integer rc is carried on to the answer.
    destroyInfoPool(info);
    return answerFor(request, rc);
}

int as_fixups(request_rec* request) {
    if (!isArmEnabled()) return OK;
    OV_LOG_DEBUG("mod_app_server_http: as_fixups");
    AsRequestCell* cell = requestCell(request);
    RequestInfo* info = cell ? cell->info : nullptr;
    if (!info) return OK;
    AsServerConfig* config = serverConfig(request->server);
    // Attaches only when as_translate left the request without an ARM handle.
    if (!info->armHandle && config) asadapter::armAttachRequest(info, &config->armProcess, ap_get_server_version());
    const auto* arm = static_cast<const ArmReqArgs*>(info->armRequest);
    // A request without a valid arrival time is not started here; armEndRequest starts it in the
    // logging step instead.
    if (info->armHandle && arm && arm->arrivalTimeValid) asadapter::armStartRequest(info, apacheArmHost, request);
    return OK;
}

// Runs for declined requests too, since their cell is set. The ARM step comes before the pool is
// destroyed, and the destroy catches a pool that as_handler never reached.
int as_logger(request_rec* request) {
    OV_LOG_DEBUG("mod_app_server_http: in as_logger");
    AsRequestCell* cell = requestCell(request);
    if (cell && cell->info) {
        asadapter::armEndRequest(cell->info, request->status, apacheArmHost, request);
        destroyInfoPool(cell->info);
    }
    return OK;
}

// Threads do not survive a fork, so the health checker starts in each child and not in as_init.
// The pid is logged in hexadecimal: 4660 appears as 00001234.
void as_child_init(server_rec* server, pool*) {
    OV_LOG_DEBUG("mod_app_server_http: as_child_init pid= %08X", static_cast<unsigned>(getpid()));
    AsServerConfig* config = serverConfig(server);
    if (config && isArmEnabled()) asadapter::armProcessRecord(&config->armProcess, ap_get_server_version());
    healthCheckStart();
}

void as_child_exit(server_rec* server, pool*) {
    // The child's health checker and ESI invalidation monitors end, their
    // threads joined.
    healthCheckStop();
    esiTerminate();
    OV_LOG_DEBUG("mod_app_server_http: as_child_exit");
    AsServerConfig* config = serverConfig(server);
    // Last, after the background threads have been joined.
    if (config) asadapter::armProcessEnd(&config->armProcess);
}

// RSRC_CONF keeps the directive out of directory sections and .htaccess files, and TAKE1 demands
// exactly one argument. The null row ends the table.
const command_rec as_config_params[] = {
    {"OrvanePluginConfig", as_config, nullptr, RSRC_CONF, TAKE1, "Orvane module config file"},
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};

// Apache 1.3 matches these against the request's handler name or content type, trying exact
// entries before wildcards. When as_handler returns DECLINED, the search moves on to other
// modules.
const handler_rec as_handlers[] = {
    {"app-server-handler", as_handler},
    {"httpd/unix-directory", as_handler},
    {"*/*", as_handler},
    {nullptr, nullptr},
};

}  // namespace

// C linkage comes from the declaration in mod_app_server_http.h.
module app_server_http_module = {
    MODULE_MAGIC_NUMBER_MAJOR,
    MODULE_MAGIC_NUMBER_MINOR,
    -1,
    "mod_app_server_http.c",
    nullptr,
    nullptr,
    MODULE_MAGIC_COOKIE_EAPI,
    as_init,
    nullptr,
    nullptr,
    as_create_config,
    nullptr,
    as_config_params,
    as_handlers,
    as_translate,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    as_fixups,
    as_logger,
    nullptr,
    as_child_init,
    as_child_exit,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
