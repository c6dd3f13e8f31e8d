/*
 * Stores routes in two stages: first the names of the three groups, later the groups those names
 * resolve to. The setters report refusal with 0 and leave the earlier value in place for a null
 * name or group. A route owns its names but not its groups, so destroying it leaves the groups
 * alone.
 */
#include "ov_route.h"

#include <new>

#include "ov_config_util.h"
#include "ov_log.h"

namespace {

// The checks run left to right, so route->*field is not touched for a null route, and a null name
// never reaches the copy.
int setName(Route* route, std::optional<std::string> Route::*field, const char* name) {
    return route && name && configStoreText(route->*field, name) ? 1 : 0;
}

// A null group is how a name the file never defined surfaces: refused, and
// the earlier value kept.
template <typename Group>
int setGroup(Route* route, Group* Route::*field, Group* group, const char* refusal) {
    // Tested before the route, so a null group is logged even when the route is null as well.
    if (!group) {
        OV_LOG_ERROR("%s", refusal);
        return 0;
    }
    if (!route) return 0;
    route->*field = group;
    return 1;
}

}  // namespace

Route* routeCreate() {
    // The default member initialisers leave the names unset and the groups null.
    Route* route = new (std::nothrow) Route;
    if (!route) OV_LOG_ERROR("ov_route: routeCreate: Failed to create route");
    return route;
}

int routeDestroy(Route* route) {
    delete route;
    return 1;
}

// Untyped form of routeDestroy for callers that hold a void pointer, which must point to a Route
// or be null.
void routeDestroyData(void* route) { routeDestroy(static_cast<Route*>(route)); }

int routeSetVhostGroupName(Route* route, const char* name) { return setName(route, &Route::vhostGroupName, name); }

int routeSetUriGroupName(Route* route, const char* name) { return setName(route, &Route::uriGroupName, name); }

int routeSetServerGroupName(Route* route, const char* name) { return setName(route, &Route::serverGroupName, name); }

const char* routeGetVhostGroupName(const Route* route) {
    // Null means either no route or a name that was not set.
    return route ? configTextOrNull(route->vhostGroupName) : nullptr;
}

const char* routeGetUriGroupName(const Route* route) { return route ? configTextOrNull(route->uriGroupName) : nullptr; }

const char* routeGetServerGroupName(const Route* route) {
    return route ? configTextOrNull(route->serverGroupName) : nullptr;
}

int routeSetVhostGroup(Route* route, VHostGroup* group) {
    return setGroup(route, &Route::vhostGroup, group,
                    "ov_route: routeSetVhostGroup: Attempted to set a NULL vhost group for route");
}

int routeSetUriGroup(Route* route, UriGroup* group) {
    return setGroup(route, &Route::uriGroup, group,
                    "ov_route: routeSetUriGroup: Attempted to set a NULL uri group for route");
}

int routeSetServerGroup(Route* route, ServerGroup* group) {
    return setGroup(route, &Route::serverGroup, group,
                    "ov_route: routeSetServerGroup: Attempted to set a NULL server group for route");
}

VHostGroup* routeGetVhostGroup(const Route* route) { return route ? route->vhostGroup : nullptr; }

UriGroup* routeGetUriGroup(const Route* route) { return route ? route->uriGroup : nullptr; }

// Null also for a route whose server group is unresolved; RouteRanking::offer checks for this.
ServerGroup* routeGetServerGroup(const Route* route) { return route ? route->serverGroup : nullptr; }
