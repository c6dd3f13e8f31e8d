// The configuration object: one reading of the configuration file, with
// its global settings and the lists of groups, routes, properties and TLS
// environments the loader fills.  One object is current at a time
// (ovConfig); requests pin it with the reference count, and a superseded
// object is marked dead and destroyed by its last user.  Apart from the
// reference count and the dead flag it is read-only once published.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ov_status_access.h"

struct List;
struct ListElement;
struct OVReqMetrics;
struct Property;
struct Route;
struct RouteIndex;
struct ServerGroup;
struct TProxyGroup;
struct UriGroup;
struct VHostGroup;

struct Config {
    List* vhostGroups = nullptr;       // owned, newest first
    List* tproxyGroups = nullptr;      // owned; only the head is consulted
    List* uriGroups = nullptr;         // owned
    List* serverGroups = nullptr;      // owned
    List* routes = nullptr;            // owned, walked in list order by route matching
    RouteIndex* routeIndex = nullptr;  // owned; the routes indexed by the loader once they are resolved
    List* properties = nullptr;        // owned, configuration-level Property elements
    List* securityConfigs = nullptr;   // owned, TLS environments shared by consolidation
    OVReqMetrics* reqMetrics = nullptr;
    int32_t hasCustomWLM = 0;
    int32_t referenceCount = 0;
    int32_t refreshInterval = 60;  // seconds; -1: never check the file again
    // Seconds since the epoch.  Read and advanced by request threads without
    // the configuration mutex, hence atomic.
    std::atomic<int64_t> nextStatTime{0};
    int32_t dead = 0;
    int32_t responseChunkSize = 0;  // KiB; 0: not set
    int32_t iisDisableNagle = 0;
    int32_t asDisableNagle = 0;
    int32_t iisDisableFlushFlag = 0;
    int32_t acceptAllContent = 1;
    int32_t chunkedResponse = 0;
    int32_t usePhysicalPortForMatching = 0;
    int32_t iisPriority = 0;        // 0 high, 1 medium, 2 low
    int32_t appServerPortPref = 0;  // 0 host header, 1 web-server port
    int32_t maximumHeaders = 300;
    int32_t trustedProxyEnable = 0;
    int32_t sslConsolidate = 0;
    std::optional<std::string> pkcsDriver;
    std::optional<std::string> pkcsPassword;  // never logged
    int32_t strictSecurity = 0;
    int32_t autoSecurity = 1;
    int32_t certValidate = 1;
    int32_t failoverToNext = 0;
    int32_t zr900ConvertQueryString = 0;
    int32_t busyDown = 0;
    // One view of the farm: health and counters shared by all serving
    // processes (SharedState), the size of the shared table of servers, and
    // the plug-in's own status page.
    int32_t sharedState = 1;
    int32_t sharedStateSlots = 256;
    std::optional<std::string> statusPath;  // unset: no status page
    std::vector<AddressRange> statusAllowFrom;
    int32_t statusAllowFromSet = 0;  // 0: loopback only
    int64_t loadedAt = 0;            // seconds since the epoch, set when it became current
};

constexpr int32_t CONFIG_MAX_HEADERS_LIMIT = 4000;

// Process-wide settings of the Config element.
extern int32_t fipsEnable;

// Creation and destruction.  configDestroy accepts null and gives 1.
Config* configCreate();
int configDestroy(Config* config);

// Adding (newest first); each gives 1, 0 when memory runs out.
int configAddVhostGroup(Config* config, VHostGroup* group);
int configAddTproxyGroup(Config* config, TProxyGroup* group);
int configAddUriGroup(Config* config, UriGroup* group);
int configAddServerGroup(Config* config, ServerGroup* group);
int configAddRoute(Config* config, Route* route);
int configAddProperty(Config* config, Property* property);

// Iteration; iter is the caller's cursor.  Null at the end.
VHostGroup* configGetFirstVhostGroup(Config* config, ListElement** iter);
VHostGroup* configGetNextVhostGroup(Config* config, ListElement** iter);
UriGroup* configGetFirstUriGroup(Config* config, ListElement** iter);
UriGroup* configGetNextUriGroup(Config* config, ListElement** iter);
ServerGroup* configGetFirstServerGroup(Config* config, ListElement** iter);
ServerGroup* configGetNextServerGroup(Config* config, ListElement** iter);
Route* configGetFirstRoute(Config* config, ListElement** iter);
Route* configGetNextRoute(Config* config, ListElement** iter);
Property* configGetFirstProperty(Config* config, ListElement** iter);
Property* configGetNextProperty(Config* config, ListElement** iter);

// Lookup by exact name: the group added last of that name, or null with an
// error message.
VHostGroup* configGetVhostGroup(Config* config, const char* name);
UriGroup* configGetUriGroup(Config* config, const char* name);
ServerGroup* configGetServerGroup(Config* config, const char* name);
// The trusted-proxy group added last, or null.
TProxyGroup* configGetTproxyGroup(Config* config);
List* configGetSecurityConfigs(Config* config);

// Reference count and dead flag; the caller holds the core's configuration
// mutex.
int configIncReferenceCount(Config* config);
int configDecReferenceCount(Config* config);
int32_t configGetReferenceCount(const Config* config);
int configSetDead(Config* config, int32_t flag);
int32_t configIsDead(const Config* config);

// Refresh timing.
int configSetRefreshInterval(Config* config, int32_t seconds);
int32_t configGetRefreshInterval(const Config* config);
int configSetNextStatTime(Config* config, int64_t now);
int64_t configGetNextStatTime(const Config* config);

// Settings.  Setters give 1, or 0 for a null object where they accept one
// (noted); such a getter then gives 0.
int configSetHasCustomWLM(Config* config, int32_t flag);
int32_t configHasCustomWLM(const Config* config);
// Stores n, capped at CONFIG_MAX_HEADERS_LIMIT (with an error message).
int configSetMaximumHeaders(Config* config, int32_t n);
int32_t configGetMaximumHeaders(const Config* config);
int configSetReqMetrics(Config* config, OVReqMetrics* reqMetrics);
OVReqMetrics* configGetReqMetrics(const Config* config);
int configSetResponseChunkSize(Config* config, int32_t kib);  // null-safe
// Bytes: the stored KiB times 1024; 0 when not set.
int32_t configGetResponseChunkSize(const Config* config);
int32_t configGetAcceptAllContent(const Config* config);
int32_t configShouldDisableIISNagle(const Config* config);              // null-safe
int32_t configShouldDisableASNagle(const Config* config);               // null-safe
int32_t configShouldDisableIISFlushFlag(const Config* config);          // null-safe
int configSetUsePhysicalPortForMatching(Config* config, int32_t flag);  // null-safe
int32_t configUsePhysicalPortForMatching(const Config* config);         // null-safe
int configSetAppserverPortPref(Config* config, int32_t preference);     // null-safe
int32_t configGetAppserverPortPref(const Config* config);
int configSetIISPriority(Config* config, int32_t priority);  // null-safe
int32_t configGetIISPriority(const Config* config);
int configSetTrustedProxyEnable(Config* config, int32_t flag);  // null-safe
int32_t configGetTrustedProxyEnable(const Config* config);
int configSetFailoverToNext(Config* config, int32_t flag);        // null-safe
int32_t configGetFailoverToNext(const Config* config);            // null-safe
int configSetSSLConsolidation(Config* config, int32_t flag);      // null-safe
int32_t configGetSSLConsolidation(const Config* config);          // null-safe
int configSetStrictSecurity(Config* config, int32_t flag);        // null-safe
int32_t configGetStrictSecurity(const Config* config);            // null-safe
int configSetAutoSecurity(Config* config, int32_t flag);          // null-safe
int32_t configGetAutoSecurity(const Config* config);              // null-safe; stored value exactly 1
int configSetCertValidate(Config* config, int32_t flag);          // null-safe
int32_t configGetCertValidate(const Config* config);              // null-safe; stored value exactly 1
int configSetPKCSDriver(Config* config, const char* driver);      // null-safe
int configSetPKCSPassword(Config* config, const char* password);  // null-safe
const char* configGetPKCSDriver(const Config* config);
const char* configGetPKCSPassword(const Config* config);
int configSetZR900ConvertQueryStringToJobCCSID(Config* config, int32_t flag);  // null-safe
int32_t configGetZR900ConvertQueryStringToJobCCSID(const Config* config);      // null-safe
int configSetBusyDown(Config* config, int32_t flag);                           // null-safe
int32_t configGetBusyDown(const Config* config);                               // null-safe
int configSetStatusPath(Config* config, const char* path);
// Fails for a list with an entry that is neither an address nor a range.
int configSetStatusAllowFrom(Config* config, const char* list);
int configSetShouldKillWebServerStartUp(int32_t flag);
int32_t configGetShouldKillWebServerStartUp();

// Value conversions used by the loader.  The weight reduction of server
// groups lives with the groups (ov_server_group.h).
// True exactly for "True" in any case.
bool stringToBoolean(const char* text);
// 0 hostheader, 1 webserverport; anything else 0 with a warning.
int32_t stringToPortSwitch(const char* text);
// 0 high, 1 medium, 2 low; anything else 0 with a warning.
int32_t stringToIISPriority(const char* text);
