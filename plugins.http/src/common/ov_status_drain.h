// Drain orders sent to the status page: POST <StatusPath>?drain=GROUP/SERVER
// sets the drain of the servers of that name in that group, ?undrain=...
// clears it.  With shared state the order holds for every process.
#pragma once

#include <string>

struct Config;

struct DrainOrder {
    bool drain = true;
    std::string group;
    std::string server;
};

// The order in a query string: exactly one drain= or undrain= parameter
// whose value (percent-decoded) is GROUP/SERVER, split at the first slash.
// False, with the reason in `why`, for anything else.
bool statusParseDrainOrder(const char* query, DrainOrder* order, std::string* why);

struct DrainResult {
    int servers = 0;      // servers of that group and name; 0: none
    bool shared = false;  // every one of them has a shared slot
};

// Applies the order to the configuration's servers.
DrainResult statusApplyDrainOrder(Config* config, const DrainOrder& order);
