// A walk over every server of every group of a configuration, for the
// modules that act on them all at a load (shared state, drain and slow
// start) and for orvane-cfg.
#pragma once

#include <string>
#include <type_traits>

#include "ov_config.h"
#include "ov_list.h"
#include "ov_server.h"
#include "ov_server_group.h"
#include "ov_shared_state.h"

// Calls visit(group, server) for each server in file order.  A visit that
// returns bool ends the walk by returning true; the walk then gives that
// server (else null).
template <class Visit>
Server* configForEachServer(Config* config, Visit visit) {
    ListElement* groups = nullptr;
    for (ServerGroup* group = configGetFirstServerGroup(config, &groups); group;
         group = configGetNextServerGroup(config, &groups)) {
        ListElement* iter = nullptr;
        for (Server* server = serverGroupGetFirstServer(group, &iter); server;
             server = serverGroupGetNextServer(group, &iter)) {
            if constexpr (std::is_same_v<decltype(visit(group, server)), bool>) {
                if (visit(group, server)) return server;
            } else {
                visit(group, server);
            }
        }
    }
    return nullptr;
}

// The key of a server for state kept across reloads (see sharedStateKey).
inline std::string configServerKey(const ServerGroup* group, const Server* server) {
    return sharedStateKey(serverGroupGetName(group), serverGetName(server), serverGetCloneID(server));
}
