// Process-wide cache of transports created on demand for destinations named
// at run time (by host and port) by a workload-management library.
#pragma once

#include <cstdint>

struct Transport;

// A destination: host name, port and protocol (2 means HTTPS, anything
// else HTTP).
struct TransportServerRef {
    const char* hostname;
    int32_t port;
    int32_t protocol;
};

constexpr int32_t TRANSPORT_REF_HTTPS = 2;

// Creates the cache's mutex; whether it could be created.
int transportCacheInitialize();
// The cached transport for the host name (any case) and port, created,
// resolved and cached when absent; null when it cannot be created.
Transport* transportCacheGetTransport(const TransportServerRef* reference);
// Cached transports live as long as the process; this releases nothing; 1.
int transportCacheDestroy();
