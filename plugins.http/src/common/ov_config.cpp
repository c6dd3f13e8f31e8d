/*
 * Builds, queries and destroys the object that holds one reading of the configuration.
 * configCreate makes an empty owning list for each kind of member, the add functions fill the
 * lists, and the iteration and lookup functions read them through a few untyped-list templates.
 * Beside the lists it keeps a reference count, a dead flag and the time of the next file check,
 * which callers combine to decide when to reload or destroy an object. Two settings, fipsEnable
 * and killWebServerStartUp, live outside the object and belong to the whole process.
 */
#include "ov_config.h"

#include <cstring>
#include <ctime>
#include <new>

#include "lib_security_config.h"
#include "ov_config_util.h"
#include "ov_list.h"
#include "ov_log.h"
#include "ov_property.h"
#include "ov_reqmetrics.h"
#include "ov_route.h"
#include "ov_route_index.h"
#include "ov_server_group.h"
#include "ov_trusted_proxy.h"
#include "ov_uri.h"
#include "ov_vhost.h"

// Outlives every Config: neither configCreate nor configDestroy touches it, so a value set by one
// reading stays until something assigns another.
int32_t fipsEnable = 0;

namespace {

// Reached only through the two accessors near the end. Like fipsEnable it is not reset when a new
// Config is created.
int32_t killWebServerStartUp = 0;

// The list hands its members back as void*, so this adapter restores the type that
// serverGroupDestroy expects.
void serverGroupDestroyData(void* group) { serverGroupDestroy(static_cast<ServerGroup*>(group)); }

// The first member of list whose name (by getName) equals name exactly.
template <class T>
T* findByName(List* list, const char* name, const char* (*getName)(const T*)) {
    // A null list or name matches nothing, which lets the callers pass their arguments on
    // unchecked.
    if (!list || !name) return nullptr;
    ListElement* iter = nullptr;
    for (void* data = listGetHead(list, &iter); data; data = listGetNext(list, &iter)) {
        const char* candidate = getName(static_cast<T*>(data));
        // A member without a name is skipped, since strcmp must not see null. The walk stops at
        // the first match, so with newest-first lists a duplicate name resolves to the member
        // added last.
        if (candidate && std::strcmp(candidate, name) == 0) return static_cast<T*>(data);
    }
    return nullptr;
}

// The cast is unchecked: T has to be the type stored in that list, because the list itself knows
// only void*.
template <class T>
T* first(List* list, ListElement** iter) {
    return list ? static_cast<T*>(listGetHead(list, iter)) : nullptr;
}

template <class T>
T* next(List* list, ListElement** iter) {
    return list ? static_cast<T*>(listGetNext(list, iter)) : nullptr;
}

// Gives 0 for a null list or member without touching either. A refused member is not freed here.
int add(List* list, void* member) { return list && member ? listAdd(list, member) : 0; }

}  // namespace

Config* configCreate() {
    Config* config = new (std::nothrow) Config;
    if (!config) return nullptr;
    config->vhostGroups = configListCreate(vhostGroupDestroyData);
    config->tproxyGroups = configListCreate(tproxyGroupDestroyData);
    config->uriGroups = configListCreate(uriGroupDestroyData);
    config->serverGroups = configListCreate(serverGroupDestroyData);
    config->routes = configListCreate(routeDestroyData);
    config->properties = configListCreate(propertyDestroyData);
    config->securityConfigs = configListCreate(htsecurityConfigDestroyData);
    // One check after all seven calls is enough, because the members start as null and
    // configDestroy takes the half-built object apart. The destroy functions it calls therefore
    // have to accept null.
    if (!config->vhostGroups || !config->tproxyGroups || !config->uriGroups || !config->serverGroups ||
        !config->routes || !config->properties || !config->securityConfigs) {
        configDestroy(config);
        return nullptr;
    }
    // Uses the default interval, so a file read at 1000 is next due at 1060 until
    // configSetRefreshInterval says otherwise.
    config->nextStatTime = static_cast<int64_t>(std::time(nullptr)) + config->refreshInterval;
    OV_LOG_DEBUG("ov_config: configCreate: Created a new config at %p", static_cast<void*>(config));
    return config;
}

int configDestroy(Config* config) {
    if (!config) return 1;
    OV_LOG_DEBUG("ov_config: configDestroy: Destroying the config");
    // The index goes before the routes it was built over, so that it never outlives them. The
    // reference count is not consulted here: the caller must know that no request still uses the
    // object.
    routeIndexDestroy(config->routeIndex);
    listDestroy(config->routes);
    listDestroy(config->serverGroups);
    listDestroy(config->uriGroups);
    listDestroy(config->vhostGroups);
    listDestroy(config->tproxyGroups);
    listDestroy(config->properties);
    listDestroy(config->securityConfigs);
    reqMetricsDestroy(config->reqMetrics);
    delete config;
    return 1;
}

int configAddVhostGroup(Config* config, VHostGroup* group) { return config ? add(config->vhostGroups, group) : 0; }

int configAddTproxyGroup(Config* config, TProxyGroup* group) { return config ? add(config->tproxyGroups, group) : 0; }

int configAddUriGroup(Config* config, UriGroup* group) { return config ? add(config->uriGroups, group) : 0; }

int configAddServerGroup(Config* config, ServerGroup* group) { return config ? add(config->serverGroups, group) : 0; }

int configAddRoute(Config* config, Route* route) { return config ? add(config->routes, route) : 0; }

int configAddProperty(Config* config, Property* property) { return config ? add(config->properties, property) : 0; }

// The iteration functions keep their position in the caller's cursor and none in the Config, so
// several walks can run over one list. Each walk starts with the First function, which sets the
// cursor that Next advances.
VHostGroup* configGetFirstVhostGroup(Config* config, ListElement** iter) {
    return config ? first<VHostGroup>(config->vhostGroups, iter) : nullptr;
}

VHostGroup* configGetNextVhostGroup(Config* config, ListElement** iter) {
    return config ? next<VHostGroup>(config->vhostGroups, iter) : nullptr;
}

UriGroup* configGetFirstUriGroup(Config* config, ListElement** iter) {
    return config ? first<UriGroup>(config->uriGroups, iter) : nullptr;
}

UriGroup* configGetNextUriGroup(Config* config, ListElement** iter) {
    return config ? next<UriGroup>(config->uriGroups, iter) : nullptr;
}

ServerGroup* configGetFirstServerGroup(Config* config, ListElement** iter) {
    return config ? first<ServerGroup>(config->serverGroups, iter) : nullptr;
}

ServerGroup* configGetNextServerGroup(Config* config, ListElement** iter) {
    return config ? next<ServerGroup>(config->serverGroups, iter) : nullptr;
}

Route* configGetFirstRoute(Config* config, ListElement** iter) {
    return config ? first<Route>(config->routes, iter) : nullptr;
}

Route* configGetNextRoute(Config* config, ListElement** iter) {
    return config ? next<Route>(config->routes, iter) : nullptr;
}

Property* configGetFirstProperty(Config* config, ListElement** iter) {
    return config ? first<Property>(config->properties, iter) : nullptr;
}

Property* configGetNextProperty(Config* config, ListElement** iter) {
    return config ? next<Property>(config->properties, iter) : nullptr;
}

VHostGroup* configGetVhostGroup(Config* config, const char* name) {
    VHostGroup* group = config ? findByName(config->vhostGroups, name, vhostGroupGetName) : nullptr;
    // A null config, a null name and an unknown name all end here with the same message. The name
    // is replaced by an empty text when null, because %s must not be given a null pointer.
    if (!group) OV_LOG_ERROR("ov_config: configGetVhostGroup: Failed to find vhost group for %s", name ? name : "");
    return group;
}

UriGroup* configGetUriGroup(Config* config, const char* name) {
    UriGroup* group = config ? findByName(config->uriGroups, name, uriGroupGetName) : nullptr;
    if (!group) OV_LOG_ERROR("ov_config: configGetUriGroup: Failed to find uri group for %s", name ? name : "");
    return group;
}

ServerGroup* configGetServerGroup(Config* config, const char* name) {
    ServerGroup* group = config ? findByName(config->serverGroups, name, serverGroupGetName) : nullptr;
    if (!group) OV_LOG_ERROR("ov_config: configGetServerGroup: Failed to find server group for %s", name ? name : "");
    return group;
}

TProxyGroup* configGetTproxyGroup(Config* config) {
    // The cursor is thrown away, as only the head is wanted. Unlike the lookups by name, finding
    // no group is not reported.
    ListElement* iter = nullptr;
    return config ? first<TProxyGroup>(config->tproxyGroups, &iter) : nullptr;
}

List* configGetSecurityConfigs(Config* config) { return config ? config->securityConfigs : nullptr; }

int configIncReferenceCount(Config* config) {
    if (!config) return 0;
    // A plain increment, not an atomic one, which is why the callers must hold the mutex.
    ++config->referenceCount;
    return 1;
}

int configDecReferenceCount(Config* config) {
    if (!config) return 0;
    // Reaching zero destroys nothing. The caller has to look at the count and the dead flag
    // afterwards and call configDestroy itself.
    --config->referenceCount;
    return 1;
}

int32_t configGetReferenceCount(const Config* config) { return config ? config->referenceCount : 0; }

int configSetDead(Config* config, int32_t flag) {
    if (!config) return 0;
    config->dead = flag;
    return 1;
}

int32_t configIsDead(const Config* config) { return config ? config->dead : 0; }

int configSetRefreshInterval(Config* config, int32_t seconds) {
    if (!config) return 0;
    config->refreshInterval = seconds;
    // Counts afresh from the present, not from the earlier due time: setting 10 at 1000 gives
    // 1010, even if 1060 was stored before. With -1 the result lies a second in the past, so the
    // due time alone does not tell that checking is switched off.
    config->nextStatTime = static_cast<int64_t>(std::time(nullptr)) + seconds;
    return 1;
}

int32_t configGetRefreshInterval(const Config* config) { return config ? config->refreshInterval : 0; }

// Takes the current time, not the due time: with an interval of 60, passing 1000 stores 1060.
int configSetNextStatTime(Config* config, int64_t now) {
    if (!config) return 0;
    config->nextStatTime = now + config->refreshInterval;
    return 1;
}

int64_t configGetNextStatTime(const Config* config) { return config ? config->nextStatTime.load() : 0; }

int configSetShouldKillWebServerStartUp(int32_t flag) {
    killWebServerStartUp = flag;
    return 1;
}

int32_t configGetShouldKillWebServerStartUp() {
    OV_LOG_TRACE("ov_config: configGetShouldKillWebServerStartUp: returning killWebServer to %d", killWebServerStartUp);
    return killWebServerStartUp;
}

int configSetStatusPath(Config* config, const char* path) {
    // Null and the empty text both mean no status page, so an empty attribute also clears a path
    // set earlier.
    if (!path || !*path) {
        config->statusPath.reset();
        return 1;
    }
    config->statusPath = path;
    return 1;
}

int configSetStatusAllowFrom(Config* config, const char* list) {
    std::string bad;
    if (!parseAddressRanges(list, &config->statusAllowFrom, &bad)) {
        OV_LOG_ERROR("ov_config: StatusAllowFrom: '%s' is neither an address nor an address/prefix range", bad.c_str());
        return 0;
    }
    // Reached only when the list was parsed, so after a bad entry the flag keeps its earlier
    // value.
    config->statusAllowFromSet = 1;
    return 1;
}
