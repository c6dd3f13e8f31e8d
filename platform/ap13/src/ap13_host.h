// Process-wide state of the host and the entry points its parts share.
#pragma once

#include <cstddef>
#include <string>

#include "ap13_config.h"
#include "ap13_host_config.h"

namespace ap13 {

struct HostState {
    HostConfig config;             // of the current generation
    server_rec* server = nullptr;  // from the configuration pool
    pool* pconf = nullptr;
    int transferLogFd = -1;
    bool singleProcess = false;  // -X
};

HostState& hostState();

// Reads the configuration file into `cfg` and a new server record allocated
// from `pconf`; loads modules and dispatches their directives.  On failure
// `error` holds the message, with file and line where there is one.
bool readConfiguration(const std::string& file, pool* pconf, pool* ptemp, HostConfig& cfg, server_rec** server,
                       std::string& error);

ap_ctx* ctxCreate(pool* p);

// The bytes of a pool's own record, as makePoolIn places it.
constexpr size_t poolRecordBytes = 176;
// A pool in its owner's memory: `room` (16-byte aligned, `bytes` long)
// holds the record and, behind it, the pool's first block, so that a
// long-lived record (a connection's) and its pool are one allocation.
// ap_destroy_pool ends it without freeing `room`; later blocks are standard
// ones.  Null when `room` is too small or misaligned.
pool* makePoolIn(void* room, size_t bytes);
// Frees the emptied pools and blocks the calling thread keeps for its next
// requests (when a burst is over and its memory goes back to the system).
void releaseSparePools();
// The same for the parsed heads and output buffers of finished requests.
void releaseSpareHeads();
void releaseSpareWires();

}  // namespace ap13
