// Loader state and element handlers shared by the ov_config_parser_*.cpp
// files.  Not for use outside the loader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "lib_nvpair.h"
#include "lib_sxp.h"
#include "ov_config_parser_report.h"
#include "ov_list.h"

struct Config;
struct Log;
struct OVReqMetrics;
struct OVReqMetricsFilterConfig;
struct Property;
struct Route;
struct Server;
struct ServerGroup;
struct SxpParser;
struct TProxy;
struct TProxyGroup;
struct Transport;
struct Uri;
struct UriGroup;
struct VHost;
struct VHostGroup;

// The object of one element kind that children attach to.  While pending,
// its element is open and the loader still owns it; once its end handler
// has attached it to its parent it stays current (an out-of-place child
// still finds it) but is no longer the loader's to destroy.
template <class T>
struct ElementSlot {
    T* current = nullptr;
    bool pending = false;

    void start(T* object) {
        current = object;
        pending = true;
    }
    void attached() { pending = false; }
    // Destroys a pending object; a dropped current object is forgotten.
    void discard(int (*destroy)(T*)) {
        if (pending) {
            destroy(current);
            current = nullptr;
        }
        pending = false;
    }
};

// An object built by hand that is released with its destroy function
// unless it is handed on (release()) first.
template <auto destroy>
struct DestroyWith {
    template <class T>
    void operator()(T* object) const {
        destroy(object);
    }
};
template <class T, auto destroy>
using Owned = std::unique_ptr<T, DestroyWith<destroy>>;

struct ConfigParser {
    std::string fileName;
    int32_t inPrimaryServers = 0;
    int32_t inBackupServers = 0;
    int32_t ignoreDNSFailures = 0;
    int32_t skipServer = 0;
    int32_t status = 0;
    Config* config = nullptr;
    Log* log = nullptr;   // the log the Log element made the process log
    int32_t keepLog = 0;  // a configuration check: the Log element is read, not opened
    ElementSlot<Log> newLog;
    ElementSlot<Property> property;
    ElementSlot<Route> route;
    ElementSlot<Server> server;
    ElementSlot<ServerGroup> serverGroup;
    ElementSlot<Transport> transport;
    ElementSlot<Uri> uri;
    ElementSlot<UriGroup> uriGroup;
    ElementSlot<VHost> vhost;
    bool vhostNameInvalid = false;
    ElementSlot<VHostGroup> vhostGroup;
    ElementSlot<TProxyGroup> tproxyGroup;
    ElementSlot<TProxy> tproxy;
    ElementSlot<OVReqMetrics> reqMetrics;
    ElementSlot<OVReqMetricsFilterConfig> rmFilters;
    bool tproxyResolved = false;
    SxpParser* parser = nullptr;
    // Where the messages go (null: the plug-in log) and what they are about.
    DiagnosticSink* sink = nullptr;
    const char* focusAttribute = nullptr;
    const void* focusObject = nullptr;
    std::unordered_map<const void*, SxpPosition> objectPositions;
};

// Attribute access.  Pairs come in reverse order of the tag, so when a name
// occurs twice the first occurrence in the file is applied last and wins.
template <class Apply>
bool forEachAttribute(List* attributes, Apply apply) {
    if (!attributes) return true;
    ListElement* iter = nullptr;
    for (void* data = listGetHead(attributes, &iter); data; data = listGetNext(attributes, &iter)) {
        const NVPair* pair = static_cast<const NVPair*>(data);
        const char* name = nvpairGetName(pair);
        const char* value = nvpairGetValue(pair);
        if (!apply(name ? name : "", value ? value : "")) return false;
    }
    return true;
}

bool attributeIs(const char* name, const char* expected);

// Failure of an element: sets the status (unless one is set) and gives 0.
int configParserFail(ConfigParser* loader, int32_t status);
// Fails an element whose kind is already open: nested elements of one kind
// would leave the outer object without an owner.
bool configParserRejectNested(ConfigParser* loader, bool pending, const char* handler, const char* element);

// Element handlers.  Start handlers get the attribute list (may be null).
int handleConfigStart(ConfigParser* loader, List* attributes);
int handleConfigEnd(ConfigParser* loader);
int handleLogStart(ConfigParser* loader, List* attributes);
int handleLogEnd(ConfigParser* loader);
int handleVhostGroupStart(ConfigParser* loader, List* attributes);
int handleVhostGroupEnd(ConfigParser* loader);
int handleVhostStart(ConfigParser* loader, List* attributes);
int handleVhostEnd(ConfigParser* loader);
int handleTproxyGroupStart(ConfigParser* loader, List* attributes);
int handleTproxyGroupEnd(ConfigParser* loader);
int handleTproxyStart(ConfigParser* loader, List* attributes);
int handleTproxyEnd(ConfigParser* loader);
int handleUriGroupStart(ConfigParser* loader, List* attributes);
int handleUriGroupEnd(ConfigParser* loader);
int handleUriStart(ConfigParser* loader, List* attributes);
int handleUriEnd(ConfigParser* loader);
int handlePropertyStart(ConfigParser* loader, List* attributes);
int handlePropertyEnd(ConfigParser* loader);
int handleRouteStart(ConfigParser* loader, List* attributes);
int handleRouteEnd(ConfigParser* loader);
int handleServerGroupStart(ConfigParser* loader, List* attributes);
int handleServerGroupEnd(ConfigParser* loader);
int handleServerStart(ConfigParser* loader, List* attributes);
int handleServerEnd(ConfigParser* loader);
int handleClusterAddressEnd(ConfigParser* loader);
int handlePrimaryServersStart(ConfigParser* loader, List* attributes);
int handlePrimaryServersEnd(ConfigParser* loader);
int handleBackupServersStart(ConfigParser* loader, List* attributes);
int handleBackupServersEnd(ConfigParser* loader);
int handleTransportStart(ConfigParser* loader, List* attributes);
int handleTransportEnd(ConfigParser* loader);
int handleReqMetricsStart(ConfigParser* loader, List* attributes);
int handleReqMetricsEnd(ConfigParser* loader);
int handleRmFiltersStart(ConfigParser* loader, List* attributes);
int handleRmFiltersEnd(ConfigParser* loader);
int handleRmFilterValueStart(ConfigParser* loader, List* attributes);

// Writes the file into the log at debug level, one "Config: " line per
// line of the file, with passwords masked.
void echoConfigFile(const char* fileName);

// Steps at the end of the Config element.
int resolveConfigRoutes(ConfigParser* loader);
int addExactMatchUris(ConfigParser* loader);
int resolveServerLists(ConfigParser* loader);
List* convertNameListToServerList(ServerGroup* group, List* names, int32_t* count);
