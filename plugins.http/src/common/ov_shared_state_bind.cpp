// Binding a loaded configuration's servers to the shared segment.
#include "ov_shared_state_bind.h"

#include <string>

#include "ov_config.h"
#include "ov_config_servers.h"
#include "ov_list.h"
#include "ov_log.h"
#include "ov_os.h"
#include "ov_server.h"
#include "ov_server_group.h"
#include "ov_shared_state.h"

namespace {

// The slot and the id of this process are stored together, and only after the slot was acquired.
// On failure neither field is touched, and the caller's loop goes on with the next server, so one
// refusal does not stop the others.
void bindServer(ServerGroup* group, Server* server) {
    const char* groupName = serverGroupGetName(group);
    std::string why;
    SharedServerSlot* slot = sharedStateAcquire(groupName, serverGetName(server), serverGetCloneID(server), &why);
    if (!slot) {
        OV_LOG_ERROR("ov_shared_state: server %s of group %s keeps its own state in this process: %s",
                     serverLogName(server), groupName ? groupName : "(null)", why.c_str());
        return;
    }
    server->shared = slot;
    server->sharedOwner = static_cast<int32_t>(currentProcessId());
}

}  // namespace

void sharedStateBindConfig(Config* config, bool mayCreate) {
    if (!config) return;
    // With SharedState off no server is bound, but the start-up load still drops inherited
    // references.
    if (!config->sharedState) {
        if (mayCreate) sharedStateDropInheritedReferences();
        return;
    }
    // Only the start-up load may get past this point without a segment, and only by making one. A
    // reload logs and returns with every server unbound.
    if (!sharedStateAvailable()) {
        if (!mayCreate) {
            OV_LOG_ERROR(
                "ov_shared_state: SharedState is on but the web server started without it; every process keeps "
                "its own state until the web server is restarted");
            return;
        }
        std::string why;
        if (!sharedStateCreate(static_cast<uint32_t>(config->sharedStateSlots), &why)) {
            OV_LOG_ERROR(
                "ov_shared_state: the shared segment could not be made (%s); every process keeps its own "
                "state",
                why.c_str());
            return;
        }
        OV_LOG_DEBUG("ov_shared_state: shared segment made with %u server slots", sharedStateSlotCount());
    } else if (static_cast<uint32_t>(config->sharedStateSlots) != sharedStateSlotCount()) {
        OV_LOG_WARN("ov_shared_state: SharedStateSlots %d takes effect at the next start; the table keeps %u slots",
                    config->sharedStateSlots, sharedStateSlotCount());
    }
    // Reaping must precede the binding below, so that what dead processes held is free again when
    // servers ask for slots.
    sharedStateReapDeadProcesses();
    configForEachServer(config, bindServer);
    // A group's cluster address is a server outside its list.
    ListElement* groups = nullptr;
    for (ServerGroup* group = configGetFirstServerGroup(config, &groups); group;
         group = configGetNextServerGroup(config, &groups))
        if (Server* cluster = serverGroupGetClusterAddrServer(group)) bindServer(group, cluster);
    if (mayCreate) sharedStateDropInheritedReferences();
}
