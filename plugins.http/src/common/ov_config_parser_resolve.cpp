// End of the Config element: the names that routes and server groups use
// to refer to each other are resolved once the whole file has been read.
#include <strings.h>
#include <cstring>
#include <vector>

#include "ov_config.h"
#include "ov_config_parser.h"
#include "ov_config_parser_internal.h"
#include "ov_log.h"
#include "ov_property.h"
#include "ov_route.h"
#include "ov_route_index.h"
#include "ov_server.h"
#include "ov_server_group.h"
#include "ov_uri.h"
#include "ov_wlm.h"

namespace {

// Looks a route's group up when the route names one; false after the
// lookup's and the setter's messages and one of its own.
template <class G>
bool resolveRouteGroup(Config* config, Route* route, const char* name, G* (*lookup)(Config*, const char*),
                       int (*set)(Route*, G*), const char* failure) {
    if (!name) return true;
    if (set(route, lookup(config, name))) return true;
    CONFIG_LOG_ERROR("%s", failure);
    return false;
}

using OwnedUri = Owned<Uri, uriDestroy>;

// A copy of uri for its name without the final "/*", or null.
OwnedUri exactMatchUri(const Uri* uri) {
    const char* name = uriGetName(uri);
    OwnedUri exact(uriCreate());
    if (!exact) return nullptr;
    try {
        std::string exactName(name, std::strlen(name) - 2);
        // An empty name makes no pattern: "/*" brings a URI that never matches.
        if ((!uriSetName(exact.get(), exactName.c_str()) && !exactName.empty()) ||
            !uriSetAffinityCookie(exact.get(), uriGetAffinityCookie(uri)) ||
            !uriSetAffinityURL(exact.get(), uriGetAffinityURL(uri)))
            return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return exact;
}

bool endsInSlashStar(const char* name) {
    if (!name) return false;
    size_t length = std::strlen(name);
    return length >= 2 && name[length - 2] == '/' && name[length - 1] == '*';
}

// The first server of the group with that name, without regard to case.
Server* findServerByName(ServerGroup* group, const char* name) {
    ListElement* iter = nullptr;
    for (Server* server = serverGroupGetFirstServer(group, &iter); server;
         server = serverGroupGetNextServer(group, &iter)) {
        const char* serverName = serverGetName(server);
        if (serverName && strcasecmp(serverName, name) == 0) return server;
    }
    return nullptr;
}

// Replaces a group's name list by the servers it names; a missing list is
// left alone.
void resolveList(ServerGroup* group, List* names, int (*set)(ServerGroup*, List*), int32_t ServerGroup::*count) {
    if (!names) return;
    int32_t found = 0;
    List* servers = convertNameListToServerList(group, names, &found);
    set(group, servers);
    group->*count = servers ? found : 0;
}

}  // namespace

int handleConfigEnd(ConfigParser* loader) {
    if (!resolveConfigRoutes(loader)) return 0;
    if (!addExactMatchUris(loader)) return 0;
    // Indexed once every URI, derived ones included, is in its group.
    loader->config->routeIndex = routeIndexCreate(loader->config);
    if (!loader->config->routeIndex) return configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
    resolveServerLists(loader);
    ListElement* iter = nullptr;
    for (Property* property = configGetFirstProperty(loader->config, &iter); property;
         property = configGetNextProperty(loader->config, &iter)) {
        const char* name = propertyGetName(property);
        if (!name || strcasecmp(name, "WLMLibrary") != 0) continue;
        const ObjectFocus focus(loader, property);
        int result = wlmInit(propertyGetValue(property), loader->fileName.c_str());
        configSetHasCustomWLM(loader->config, result == 0 ? 1 : 0);
    }
    return 1;
}

int resolveConfigRoutes(ConfigParser* loader) {
    Config* config = loader->config;
    ListElement* iter = nullptr;
    for (Route* route = configGetFirstRoute(config, &iter); route; route = configGetNextRoute(config, &iter)) {
        const ObjectFocus focus(loader, route);
        if (!resolveRouteGroup(config, route, routeGetVhostGroupName(route), configGetVhostGroup, routeSetVhostGroup,
                               "ov_config_parser: resolveConfigRoutes: Failed to set the vhost group") ||
            !resolveRouteGroup(config, route, routeGetUriGroupName(route), configGetUriGroup, routeSetUriGroup,
                               "ov_config_parser: resolveConfigRoutes: Failed to set the uri group") ||
            !resolveRouteGroup(config, route, routeGetServerGroupName(route), configGetServerGroup, routeSetServerGroup,
                               "ov_config_parser: resolveConfigRoutes: Failed to set the server group"))
            return configParserFail(loader, CONFIG_PARSER_STATUS_INVALID);
    }
    return 1;
}

int addExactMatchUris(ConfigParser* loader) {
    Config* config = loader->config;
    ListElement* groupIter = nullptr;
    for (UriGroup* group = configGetFirstUriGroup(config, &groupIter); group;
         group = configGetNextUriGroup(config, &groupIter)) {
        // Collected first: the new URIs go into the list being walked.
        std::vector<const Uri*> wildcards;
        try {
            ListElement* iter = nullptr;
            for (Uri* uri = uriGroupGetFirstUri(group, &iter); uri; uri = uriGroupGetNextUri(group, &iter))
                if (endsInSlashStar(uriGetName(uri))) wildcards.push_back(uri);
        } catch (const std::bad_alloc&) {
            return configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
        }
        for (const Uri* uri : wildcards) {
            OwnedUri exact = exactMatchUri(uri);
            if (!exact) return configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
            OV_LOG_TRACE("ov_config_parser: addExactMatchUris: Adding exact match URI for |%s|", uriGetName(uri));
            if (!uriGroupAddUri(group, exact.get())) return configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
            exact.release();  // the group's now
        }
    }
    return 1;
}

int resolveServerLists(ConfigParser* loader) {
    Config* config = loader->config;
    ListElement* iter = nullptr;
    for (ServerGroup* group = configGetFirstServerGroup(config, &iter); group;
         group = configGetNextServerGroup(config, &iter)) {
        const ObjectFocus focus(loader, group);
        resolveList(group, group->primaryServers, serverGroupSetPrimaryServerList, &ServerGroup::numPrimaryServers);
        resolveList(group, group->backupServers, serverGroupSetBackupServerList, &ServerGroup::numBackupServers);
    }
    return 1;
}

List* convertNameListToServerList(ServerGroup* group, List* names, int32_t* count) {
    *count = 0;
    Owned<List, listDestroy> servers(listCreate());
    if (!servers) {
        CONFIG_LOG_ERROR("ov_config_parser: convertNameListToServerList: Failed to create the return list");
        return nullptr;
    }
    int32_t found = 0;
    ListElement* nameIter = nullptr;
    for (void* data = listGetHead(names, &nameIter); data; data = listGetNext(names, &nameIter)) {
        const char* name = static_cast<const char*>(data);
        Server* match = findServerByName(group, name);
        if (!match) {
            CONFIG_LOG_ERROR("ov_config_parser: converNameListToServerList: Failed to find server %s", name);
            continue;
        }
        // The names are held newest first; adding at the head restores the
        // order of the file.
        if (!listAddToHead(servers.get(), match)) {
            CONFIG_LOG_ERROR("ov_config_parser: convertNameListToServerList: Failed to create the return list");
            return nullptr;
        }
        ++found;
    }
    *count = found;
    return servers.release();
}
