/*
 * Builds server groups through the server and group API and runs selections on them with a
 * controlled clock. The time lives in one atomic for the whole program, because the clock is
 * installed as a plain function without an object; two FixedServerClock objects alive together
 * therefore share it.
 */
#include "server_fixtures.h"

#include <atomic>

#include "lib_mutex.h"
#include "ov_list.h"

namespace {

std::atomic<int64_t> fixedNow{0};

int64_t fixedClock() { return fixedNow.load(); }

// Names are looked up in the group, so its servers must have been added before this is called.
List* resolvedList(ServerGroup* group, const std::vector<std::string>& names) {
    List* list = listCreate();
    for (const auto& name : names) listAddToTail(list, findServer(group, name));
    return list;
}

}  // namespace

FixedServerClock::FixedServerClock(int64_t now) {
    // The time is stored before the clock is installed, so the first reading already gives now.
    fixedNow.store(now);
    previous_ = serverSetClock(fixedClock);
}

FixedServerClock::~FixedServerClock() { serverSetClock(previous_); }

void FixedServerClock::set(int64_t now) { fixedNow.store(now); }

GroupPtr makeGroup(const std::vector<GroupMember>& servers, const std::vector<std::string>& primaries,
                   const std::vector<std::string>& backups) {
    GroupPtr group(serverGroupCreate());
    serverGroupSetName(group.get(), "cluster");
    // Adding puts a server at the front of the group's list, hence the backward walk: for A, B, C
    // the calls add C, B, A and the list reads A, B, C.
    for (auto def = servers.rbegin(); def != servers.rend(); ++def) {
        Server* server = serverCreate();
        serverSetName(server, def->name.c_str());
        if (!def->cloneID.empty()) serverSetCloneID(server, def->cloneID.c_str());
        serverSetWLBMaxWt(server, def->weight);
        serverSetMaxConnectionsCount(server, def->maxConnections);
        serverGroupAddServer(group.get(), server);
    }
    if (!primaries.empty()) {
        serverGroupSetPrimaryServerList(group.get(), resolvedList(group.get(), primaries));
        group->numPrimaryServers = static_cast<int32_t>(primaries.size());
    }
    if (!backups.empty()) {
        serverGroupSetBackupServerList(group.get(), resolvedList(group.get(), backups));
        group->numBackupServers = static_cast<int32_t>(backups.size());
    }
    return group;
}

Server* findServer(ServerGroup* group, const std::string& name) {
    ListElement* iter = nullptr;
    for (Server* s = serverGroupGetFirstServer(group, &iter); s; s = serverGroupGetNextServer(group, &iter))
        if (name == serverGetName(s)) return s;
    return nullptr;
}

std::string nameOf(const Server* server) { return server ? serverGetName(server) : "-"; }

// Called for its effect on the group's position; the result is dropped. With three runtime servers
// the position becomes index 2, and the next step wraps to index 0.
void startRoundRobinAtFirst(ServerGroup* group) {
    serverGroupGetServerIterator(group, serverGroupGetRuntimeCount(group) - 1);
}

std::string selectAndRecord(ServerGroup* group, int64_t requestTime, int outcome, int32_t* status) {
    FakeRequest request;
    int32_t ignored = 0;
    Server* server = NewserverGroupSelectServer(group, requestTime, status ? status : &ignored, &request);
    // The group's mutex is taken inside recordOutcome, after the selection has returned.
    if (server) recordOutcome(group, server, outcome);
    return nameOf(server);
}

void recordOutcome(ServerGroup* group, Server* server, int outcome) {
    MutexGuard lock(group->mutex);
    serverSetFailoverStatus(server, outcome);
}

// The list points into the strings of this object's own copy, so ids must not change while the
// list is in use. The destructor's body runs before ids is destroyed, so the pointers stay valid
// until the list is gone.
IdList::IdList(const std::vector<std::string>& values) : ids(values), list(listCreate()) {
    for (auto& id : ids) listEnqueue(list, id.data());
}

IdList::~IdList() { listDestroy(list); }
