/*
 * Loads the configuration file by driving the SXP parser and passing each element to the handlers
 * that a table lists for its name. The parser calls back into handleStartElement and
 * handleEndElement, with the ConfigParser as the state they share: the objects still under
 * construction, the resulting configuration, the log and the first failure status. A caller
 * creates the loader, sets the sink if it wants one, parses once, reads the status and results,
 * and then destroys the loader. Whether the configuration survives that last step is the caller's
 * choice.
 */
#include "ov_config_parser.h"

#include <strings.h>
#include <cerrno>
#include <cstdio>
#include <new>

#include "lib_sxp.h"
#include "ov_config.h"
#include "ov_config_parser_internal.h"
#include "ov_log.h"
#include "ov_property.h"
#include "ov_reqmetrics.h"
#include "ov_route.h"
#include "ov_server.h"
#include "ov_server_group.h"
#include "ov_transport.h"
#include "ov_trusted_proxy.h"
#include "ov_uri.h"
#include "ov_vhost.h"

namespace {

using StartHandler = int (*)(ConfigParser*, List*);
using EndHandler = int (*)(ConfigParser*);

// A null handler: nothing to do at that end of the element.
struct ElementHandlers {
    const char* name;
    StartHandler start;
    EndHandler end;
};

// ServerCluster is a full synonym of ServerGroup, while ClusterAddress begins like a Server but
// has its own end handler. A new element needs only a row here and its handlers.
const ElementHandlers ELEMENTS[] = {
    {"Config", handleConfigStart, handleConfigEnd},
    {"Log", handleLogStart, handleLogEnd},
    {"Property", handlePropertyStart, handlePropertyEnd},
    {"TrustedProxyGroup", handleTproxyGroupStart, handleTproxyGroupEnd},
    {"TrustedProxy", handleTproxyStart, handleTproxyEnd},
    {"VirtualHostGroup", handleVhostGroupStart, handleVhostGroupEnd},
    {"VirtualHost", handleVhostStart, handleVhostEnd},
    {"UriGroup", handleUriGroupStart, handleUriGroupEnd},
    {"Uri", handleUriStart, handleUriEnd},
    {"ServerGroup", handleServerGroupStart, handleServerGroupEnd},
    {"ServerCluster", handleServerGroupStart, handleServerGroupEnd},
    {"Server", handleServerStart, handleServerEnd},
    {"ClusterAddress", handleServerStart, handleClusterAddressEnd},
    {"PrimaryServers", handlePrimaryServersStart, handlePrimaryServersEnd},
    {"BackupServers", handleBackupServersStart, handleBackupServersEnd},
    {"Transport", handleTransportStart, handleTransportEnd},
    {"Route", handleRouteStart, handleRouteEnd},
    {"RequestMetrics", handleReqMetricsStart, handleReqMetricsEnd},
    {"filters", handleRmFiltersStart, handleRmFiltersEnd},
    {"filterValues", handleRmFilterValueStart, nullptr},
};

const ElementHandlers* findElement(const char* name) {
    if (!name) return nullptr;
    // Names compare without regard to case, so "uri" finds the Uri row. An unknown name gives
    // null, which both callbacks treat as an element to pass over.
    for (const ElementHandlers& element : ELEMENTS)
        if (strcasecmp(element.name, name) == 0) return &element;
    return nullptr;
}

// Reports a load failure about the file as a whole; the plug-in's own
// loads also write it on both standard streams, where the web server's
// console or error log picks it up.
void reportLoadFailure(ConfigParser* loader, const char* format, const char* fileName) {
    {
        // The loader's own address serves as the key of the file as a whole; configParserParse
        // enters an empty position under it. The block ends this focus before the console output.
        const ObjectFocus wholeFile(loader, loader);
        CONFIG_LOG_ERROR(format, fileName);
    }
    // With a sink set, the host receives the diagnostics and the standard streams stay untouched.
    if (loader->sink) return;
    // The format is used three times with the same single argument, so it must hold exactly one %s
    // and no line end.
    std::fprintf(stderr, format, fileName);
    std::fputc('\n', stderr);
    std::fprintf(stdout, format, fileName);
    std::fputc('\n', stdout);
}

}  // namespace

// A missing attribute name matches nothing; expected must not be null.
bool attributeIs(const char* name, const char* expected) { return name && strcasecmp(name, expected) == 0; }

// The first failure wins: after CONFIG_PARSER_STATUS_INVALID, a later
// CONFIG_PARSER_STATUS_NO_MEMORY changes nothing. The result is 0 in either case, so a handler can
// return this call directly as its own failure.
int configParserFail(ConfigParser* loader, int32_t status) {
    if (loader->status == CONFIG_PARSER_STATUS_OK) loader->status = status;
    return 0;
}

// The loader has one pending holder for each kind of object, so an inner element of the same kind
// would need the place its outer one occupies. True means the failure is already reported and
// recorded, and the caller must not start the element; handler only names the reporting function
// in the message.
bool configParserRejectNested(ConfigParser* loader, bool pending, const char* handler, const char* element) {
    if (!pending) return false;
    CONFIG_LOG_ERROR("ov_config_parser: %s: A %s element cannot stand inside another %s element", handler, element,
                     element);
    configParserFail(loader, CONFIG_PARSER_STATUS_INVALID);
    return true;
}

ConfigParser* configParserCreate(const char* fileName) {
    if (!fileName) return nullptr;
    try {
        ConfigParser* loader = new ConfigParser;
        // The loader keeps its own copy, so the caller's text need not outlive this call.
        loader->fileName = fileName;
        return loader;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void configParserSetKeepLog(ConfigParser* loader, int keep) {
    if (loader) loader->keepLog = keep ? 1 : 0;
}

// Call this before configParserParse, which hands the sink to the SXP parser when creating it. The
// sink remains the caller's: configParserDestroy does not free it.
void configParserSetDiagnosticSink(ConfigParser* loader, DiagnosticSink* sink) {
    if (loader) loader->sink = sink;
}

SxpPosition configParserGetPosition(const ConfigParser* loader) { return configParserFocusPosition(loader); }

int configParserParse(ConfigParser* loader) {
    if (!loader) return 0;
    // Declared ahead of all other work so that it spans the reports of the handlers too, which do
    // not pass the loader to CONFIG_LOG_ERROR.
    const ConfigReportScope reporting(loader);
    // The file as a whole has no place in it.
    try {
        loader->objectPositions[loader] = SxpPosition{};
    } catch (const std::bad_alloc&) {
        loader->status = CONFIG_PARSER_STATUS_NO_MEMORY;
        return 0;
    }
    const char* fileName = loader->fileName.c_str();
    loader->parser = sxpCreate(fileName, loader->sink);
    if (!loader->parser) {
        reportLoadFailure(loader, "ov_config_parser: configParserParse: Failed to create the sxpParser object for %s",
                          fileName);
        loader->status = CONFIG_PARSER_STATUS_NO_MEMORY;
        return 0;
    }
    // The callbacks and their argument must be in place before sxpParse, since all elements are
    // handled during that call.
    sxpSetStartFunc(loader->parser, handleStartElement);
    sxpSetEndFunc(loader->parser, handleEndElement);
    sxpSetCallbackArg(loader->parser, loader);
    if (!sxpParse(loader->parser)) {
        reportLoadFailure(loader, "ov_config_parser: configParserParse: Failed to parse the config file %s", fileName);
        // Keeps a status that a handler recorded during the parse, such as lack of memory. INVALID
        // is stored only when nothing more exact is known, for example after malformed text.
        configParserFail(loader, CONFIG_PARSER_STATUS_INVALID);
        return 0;
    }
    // Reached only after a complete parse, so a rejected file is not echoed.
    echoConfigFile(fileName);
    return 1;
}

int32_t configParserGetStatus(const ConfigParser* loader) { return loader ? loader->status : 0; }

Config* configParserGetConfig(const ConfigParser* loader) { return loader ? loader->config : nullptr; }

Log* configParserGetLog(const ConfigParser* loader) { return loader ? loader->log : nullptr; }

int configParserDestroy(ConfigParser* loader, int destroyPartial) {
    if (!loader) return 1;
    sxpDestroy(loader->parser);
    // Objects whose element never ended belong to nobody else.  Children
    // first: a pending child may refer to a pending parent.
    loader->property.discard(propertyDestroy);
    // A file that breaks off inside a Transport can leave the transport, its server and the server
    // group all pending; they go in that order, innermost first.
    loader->transport.discard(transportDestroy);
    loader->server.discard(serverDestroy);
    loader->serverGroup.discard(serverGroupDestroy);
    loader->route.discard(routeDestroy);
    loader->uri.discard(uriDestroy);
    loader->uriGroup.discard(uriGroupDestroy);
    loader->vhost.discard(vhostDestroy);
    loader->vhostGroup.discard(vhostGroupDestroy);
    loader->tproxy.discard(tproxyDestroy);
    loader->tproxyGroup.discard(tproxyGroupDestroy);
    loader->rmFilters.discard(reqMetricsFilterConfigDestroy);
    loader->reqMetrics.discard(reqMetricsDestroy);
    loader->newLog.discard(logClose);
    // Pass 0 when the configuration from configParserGetConfig is to live on, as it is then left
    // alone. Any other value destroys it, finished or not; a load that never made one is no
    // problem, since configDestroy accepts null.
    if (destroyPartial) configDestroy(loader->config);
    delete loader;
    return 1;
}

int handleStartElement(const char* name, List* attributes, void* arg) {
    ConfigParser* loader = static_cast<ConfigParser*>(arg);
    const ElementHandlers* element = findElement(name);
    // Unknown elements count as handled, so a file may contain elements this table does not know.
    if (!loader || !element || !element->start) return 1;
    // The start handlers do not say what they created, so the pending objects before and after the
    // call are compared. This happens even if the handler failed, so an object it left behind is
    // recorded as well.
    const ElementObjects before = configParserPendingObjects(loader);
    const int result = element->start(loader, attributes);
    configParserRecordNewObjects(loader, before);
    return result;
}

int handleEndElement(const char* name, void* arg) {
    ConfigParser* loader = static_cast<ConfigParser*>(arg);
    // Tested before the name is looked up, so without a configuration even the end of an unknown
    // element fails.
    if (!loader || !loader->config) {
        CONFIG_LOG_ERROR("ov_config_parser: handleEndElement: current config is NULL");
        return 0;
    }
    const ElementHandlers* element = findElement(name);
    // An element without an end handler, such as filterValues, was dealt with completely at its
    // start.
    if (!element || !element->end) return 1;
    return element->end(loader);
}
