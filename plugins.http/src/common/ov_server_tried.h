// The servers one request has already sent an attempt to, so that its
// further attempts go to the others while any of them can take it.
#pragma once

#include <algorithm>
#include <cstdint>

struct Server;

struct TriedServers {
    // Beyond this many attempts the earliest are no longer remembered; the
    // attempts of a request are bounded by its group's size, and groups are
    // far smaller in practice.
    static constexpr int32_t capacity = 32;
    const Server* servers[capacity] = {};
    int32_t count = 0;

    bool contains(const Server* server) const {
        const int32_t held = std::min(count, capacity);
        return std::find(servers, servers + held, server) != servers + held;
    }
    void add(const Server* server) {
        if (!server || contains(server)) return;
        servers[count % capacity] = server;
        ++count;
    }
};
