// The figures the status page shows, collected in one pass so that every
// format reports the same moment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ov_status_notes.h"

struct Config;

struct ServerFigures {
    std::string name;
    std::string cloneID;
    bool shared = false;  // the farm's figures rather than this process's
    bool down = false;
    bool retrying = false;
    int64_t downSince = 0;  // seconds since the epoch; 0 while up
    int32_t downReason = 0;
    uint32_t weight = 0;         // configured, after the group's reduction
    int32_t currentWeight = 0;   // this process's round-robin weight
    int32_t maxConnections = 0;  // 0: no limit
    int32_t connections = 0;     // in use
    int64_t requests = 0;        // attempts started
    int64_t failures = 0;
    int64_t retries = 0;
    int64_t affinity = 0;
    int64_t failovers = 0;
    int64_t bytesIn = 0;          // received from the server
    int64_t bytesOut = 0;         // sent to the server
    int64_t idleConnections = 0;  // pooled in this process
    bool clusterAddress = false;
    // Slow start and drain.
    bool draining = false;
    int64_t lastAffinity = 0;           // latest affinity request, seconds since the epoch; 0: none
    int64_t upSince = 0;                // start of its slow start; 0: none
    uint32_t slowStartPermille = 1000;  // part of its weight it has now, thousandths
};

struct GroupFigures {
    std::string name;
    std::string loadBalance;
    int32_t retryInterval = 0;
    int32_t slowStart = 0;  // seconds; 0: off
    std::vector<ServerFigures> servers;
};

struct EsiFigures {
    bool present = false;
    int64_t entries = 0;
    int64_t bytes = 0;
    int64_t maxBytes = 0;
    uint64_t hits = 0, misses = 0, expires = 0, evictions = 0;
};

struct StatusSnapshot {
    int64_t now = 0;
    uint32_t pid = 0;
    bool sharedState = false;  // the configuration asks for it and the segment exists
    uint32_t slots = 0;
    uint32_t slotsInUse = 0;
    uint64_t refusedClaims = 0;
    ConfigNotes config;
    std::vector<GroupFigures> groups;
    EsiFigures esi;
};

StatusSnapshot statusSnapshot(Config* config);
