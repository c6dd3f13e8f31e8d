// Server groups built directly through the server and group API, a fixed
// clock for health decisions, and a stand-in for the request record's
// round-robin fields.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ov_server.h"
#include "ov_server_group.h"

// The clock of health decisions stays at the given time while the object
// lives; set() moves it.
class FixedServerClock {
public:
    explicit FixedServerClock(int64_t now);
    ~FixedServerClock();
    FixedServerClock(const FixedServerClock&) = delete;
    FixedServerClock& operator=(const FixedServerClock&) = delete;
    void set(int64_t now);

private:
    ServerClockFunc previous_;
};

// The two round-robin fields of a request record.
struct FakeRequest {
    ListElement* rrPosition = nullptr;
    int32_t rrCount = 0;
};

struct GroupMember {
    GroupMember(std::string name_, uint32_t weight_ = 1, std::string cloneID_ = "", int32_t maxConnections_ = 0)
        : name(std::move(name_)), weight(weight_), cloneID(std::move(cloneID_)), maxConnections(maxConnections_) {}
    std::string name;
    uint32_t weight;
    std::string cloneID;  // empty: none
    int32_t maxConnections;
};

struct GroupDeleter {
    void operator()(ServerGroup* group) const { serverGroupDestroy(group); }
};
using GroupPtr = std::unique_ptr<ServerGroup, GroupDeleter>;

// A group whose server list holds the servers in the order given (the
// loader's list holds them newest first, so this is a file written in the
// reverse order).  Primary and backup names, when given, become the
// resolved lists in the order given.
GroupPtr makeGroup(const std::vector<GroupMember>& servers, const std::vector<std::string>& primaries = {},
                   const std::vector<std::string>& backups = {});

Server* findServer(ServerGroup* group, const std::string& name);
std::string nameOf(const Server* server);

// Puts the group's round-robin position on its last runtime server, so that
// the next round-robin selection starts with the first.
void startRoundRobinAtFirst(ServerGroup* group);

// One ordinary selection for a fresh request; when a server comes back its
// attempt is recorded with outcome (under the group's mutex).  Gives the
// server's name, or "-" for none.
std::string selectAndRecord(ServerGroup* group, int64_t requestTime, int outcome = 0, int32_t* status = nullptr);
// Records the outcome of an attempt on server under its group's mutex.
void recordOutcome(ServerGroup* group, Server* server, int outcome);

// Builds a list of texts (not owned) for clone or partition ids.
struct IdList {
    explicit IdList(const std::vector<std::string>& ids);
    ~IdList();
    IdList(const IdList&) = delete;
    IdList& operator=(const IdList&) = delete;
    std::vector<std::string> ids;
    List* list;
};
