// What the agent knows: registered applications and transaction
// definitions, started application instances and running transactions.
// One lock guards all of it and the record file, so that the records of a
// transaction appear in the order its calls were made.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "buffer4.h"
#include "json_line.h"
#include "ov_arm_types.h"
#include "recorder.h"

#define ARM4_EXPORT extern "C" __attribute__((visibility("default")))

namespace arm4 {

using IdKey = std::array<uint8_t, 16>;

IdKey keyOf(const arm_id_t& id);
arm_id_t idOf(const IdKey& key);
std::string idHex(const arm_id_t& id);
// A stable id for a name (the same name always gets the same id), so that
// registrations agree across processes.
arm_id_t idForName(const std::string& scope, const std::string& name);

struct AppDefinition {
    arm_id_t id{};
    std::string name;
    std::vector<Property> identity;
    std::vector<std::string> contextNames;
};

struct TranDefinition {
    arm_id_t id{};
    arm_id_t appId{};
    std::string name;
    std::vector<Property> identity;
    std::vector<std::string> contextNames;
    std::string uri;
};

struct AppInstance {
    arm_id_t appId{};
    std::string group;
    std::string instance;
};

struct RunningTransaction {
    arm_app_start_handle_t appHandle = 0;
    arm_id_t tranId{};
    std::string name;
    std::vector<std::string> contextNames;
    std::vector<std::string> contextValues;
    std::string uri;
    std::optional<std::string> parent;      // hex
    std::optional<std::string> correlator;  // hex
    int64_t startNs = 0;                    // monotonic
    std::map<arm_tran_block_handle_t, int64_t> openBlocks;
    int64_t blockedNs = 0;
    int32_t updates = 0;
};

struct AgentState {
    std::mutex mutex;
    std::map<IdKey, AppDefinition> applications;
    std::map<IdKey, TranDefinition> transactions;
    std::map<arm_app_start_handle_t, AppInstance> instances;
    std::map<arm_tran_start_handle_t, RunningTransaction> running;
    int64_t nextHandle = 1;  // handles of every kind share one sequence; 0 is never one
    Recorder recorder;

    int64_t newHandle() { return nextHandle++; }
};

// The process's agent; never destroyed, so that calls made while the
// process exits still find it.
AgentState& agentState();

// The start of every record: event, process, thread and wall time.
JsonLine recordOf(const char* event);
// Adds the call's result and writes the record; the caller holds the
// agent's lock.  Gives rc, so that a call can end with its record.
arm_error_t emit(AgentState& state, JsonLine& line, arm_error_t rc);

int64_t monotonicNs();
const char* statusName(arm_tran_status_t status);

}  // namespace arm4
