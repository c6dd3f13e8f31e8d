#include "ov_transport_cache.h"

#include <strings.h>
#include <new>
#include <vector>

#include "lib_mutex.h"
#include "lib_security.h"
#include "ov_log.h"
#include "ov_transport.h"

namespace {

// Process-wide: created on first use and kept until the process ends, since
// requests of every configuration may hold cached transports.
Mutex cacheMutex;
Mutex* transportCacheMutex = &cacheMutex;
std::vector<Transport*>* transportCacheList = nullptr;

Transport* createCachedTransport(const TransportServerRef* reference) {
    Transport* transport = transportCreate();
    if (!transport) return nullptr;
    const bool secure = reference->protocol == TRANSPORT_REF_HTTPS;
    if (!transportSetHostname(transport, reference->hostname) || !transportSetPort(transport, reference->port) ||
        !transportSetProtocol(transport, secure ? "https" : "http")) {
        transportDestroy(transport);
        return nullptr;
    }
    // An unresolvable destination is logged and kept: its attempts fail
    // without addresses and the library's next destination is tried.
    transportSetServerAddress(transport);
    if (secure) transportInitializeSecurity(transport, nullptr, 0, nullptr, nullptr, 0, 0, 0);
    return transport;
}

}  // namespace

// The mutex is a static object, so lookups are guarded even before this runs.
int transportCacheInitialize() { return 1; }

Transport* transportCacheGetTransport(const TransportServerRef* reference) {
    if (!reference || !reference->hostname) return nullptr;
    MutexGuard guard(transportCacheMutex);
    if (!transportCacheList) {
        transportCacheList = new (std::nothrow) std::vector<Transport*>;
        if (!transportCacheList) return nullptr;
    }
    // Newest first, as entries are added at the head.
    for (auto it = transportCacheList->rbegin(); it != transportCacheList->rend(); ++it) {
        const char* host = transportGetHostname(*it);
        if (host && strcasecmp(host, reference->hostname) == 0 && transportGetPort(*it) == reference->port) return *it;
    }
    Transport* transport = createCachedTransport(reference);
    if (!transport) return nullptr;
    try {
        transportCacheList->push_back(transport);
    } catch (const std::bad_alloc&) {
        transportDestroy(transport);
        return nullptr;
    }
    return transport;
}

int transportCacheDestroy() { return 1; }
