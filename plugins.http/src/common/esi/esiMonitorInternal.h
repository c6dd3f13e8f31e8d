// The monitor record and its wire codec, shared by the monitor's life cycle
// and its message loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "esiCallbacks.h"

struct esiMonitors;

struct esiMonitor {
    EsiCoreRequest* request = nullptr;  // owned: carries the connection
    std::string groupName;
    std::string serverName;
    esiMonitors* set = nullptr;
    bool inSet = false;  // guarded by the set's lock
    std::atomic<bool> markedDown{false};
    const char* inPosition = nullptr;  // the unread part of the last piece
    const char* inEnd = nullptr;
    std::string string;  // the last string read
    std::vector<char> out;
};

// Capacity of a monitor's output buffer: one reply is one chunk.
inline constexpr size_t ESI_MONITOR_OUT_CAPACITY = 4196;

// Reads fail (false) when the connection ends; the monitor is then marked
// down.  Integers and shorts are big-endian; a string is a short length
// and that many bytes.
bool esiMonitorReadInt(esiMonitor* monitor, int32_t* value);
bool esiMonitorReadShort(esiMonitor* monitor, int16_t* value);
bool esiMonitorReadStr(esiMonitor* monitor, const char** text);
// Writes are buffered until esiMonitorFlushOut; a failed write marks the
// monitor down.
void esiMonitorWriteInt(esiMonitor* monitor, int32_t value);
void esiMonitorWriteShort(esiMonitor* monitor, int16_t value);
void esiMonitorWriteStr(esiMonitor* monitor, const char* text);
void esiMonitorFlushOut(esiMonitor* monitor);

// One message of the servlet, its type already read; false ends the loop.
bool esiMonitorHandleMessage(esiMonitor* monitor, int32_t type);
// Reads and answers the servlet's messages until the connection ends, the
// monitor is marked down or a message cannot be understood.
void esiMonitorServe(esiMonitor* monitor);
