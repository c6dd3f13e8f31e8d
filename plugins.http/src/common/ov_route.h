// Routes: a route joins a virtual-host group, a URI group and a server
// group, named in the file and resolved to the groups once the whole file
// has been read.
#pragma once

#include <optional>
#include <string>

struct ServerGroup;
struct UriGroup;
struct VHostGroup;

struct Route {
    std::optional<std::string> vhostGroupName;  // unset: any host
    std::optional<std::string> uriGroupName;    // unset: any URI
    std::optional<std::string> serverGroupName;
    VHostGroup* vhostGroup = nullptr;  // not owned; null until resolved
    UriGroup* uriGroup = nullptr;
    ServerGroup* serverGroup = nullptr;
};

Route* routeCreate();
int routeDestroy(Route* route);
void routeDestroyData(void* route);

// 0 for a null text or a failed copy.
int routeSetVhostGroupName(Route* route, const char* name);
int routeSetUriGroupName(Route* route, const char* name);
int routeSetServerGroupName(Route* route, const char* name);
const char* routeGetVhostGroupName(const Route* route);
const char* routeGetUriGroupName(const Route* route);
const char* routeGetServerGroupName(const Route* route);

// Refuse a null group with 0 and an error, keeping the earlier value.
int routeSetVhostGroup(Route* route, VHostGroup* group);
int routeSetUriGroup(Route* route, UriGroup* group);
int routeSetServerGroup(Route* route, ServerGroup* group);
VHostGroup* routeGetVhostGroup(const Route* route);
UriGroup* routeGetUriGroup(const Route* route);
ServerGroup* routeGetServerGroup(const Route* route);
