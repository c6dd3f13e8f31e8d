/*
 * Creates, configures and tears down transports and runs each one's pool of idle streams. The
 * setters and getters work without the mutex, which guards the stream queue alone, so changing a
 * transport's settings while other threads use it is not protected. Streams are taken from the
 * front and come back either at the back, through enqueue, or at the front, through push. A queued
 * stream belongs to the pool; a dequeued one belongs to the caller and is not reached by draining
 * or destruction.
 */
#include "ov_transport.h"

#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <ctime>
#include <new>
#include <string>

#include "lib_mutex.h"
#include "lib_security_config.h"
#include "lib_stream.h"
#include "ov_log.h"

namespace {

int storeText(std::optional<std::string>& field, const char* text) {
    // A null text is refused and leaves the earlier value in place.
    if (!text) return 0;
    try {
        // The new string is complete before the field is touched, so running out of memory also
        // keeps the old value.
        field = std::string(text);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

const char* textOf(const std::optional<std::string>& field) { return field ? field->c_str() : nullptr; }

// Releases the transport's TLS environment unless the configuration's list
// of shared environments owns it.
void releaseSecurityConfig(Transport* transport) {
    if (transport->securityConfig && htsecurityConfigGetCommon(transport->securityConfig) != 1)
        htsecurityConfigDestroy(transport->securityConfig);
    // Cleared in both cases, so that a second release finds nothing to destroy.
    transport->securityConfig = nullptr;
}

}  // namespace

Transport* transportCreate() {
    Transport* transport = new (std::nothrow) Transport;
    if (!transport) {
        OV_LOG_ERROR("ov_transport: transportCreate: Failed to create transport");
        return nullptr;
    }
    transport->mutex = mutexCreate();
    if (!transport->mutex) {
        OV_LOG_ERROR("ov_transport: transportCreate: Failed to create streams queue mutex");
        transportDestroy(transport);
        return nullptr;
    }
    OV_LOG_TRACE("ov_transport: transportCreate: Created transport at %p", static_cast<void*>(transport));
    return transport;
}

int transportDestroy(Transport* transport) {
    if (!transport) return 1;
    OV_LOG_DEBUG("ov_transport: transportDestroy: Destroying transport");
    // Draining locks the mutex, so it has to come before mutexDestroy. No other thread may still
    // use the transport by now.
    transportDrainStreams(transport);
    if (transport->mutex) mutexDestroy(transport->mutex);
    releaseSecurityConfig(transport);
    if (transport->serverAddress) freeaddrinfo(transport->serverAddress);
    delete transport;
    return 1;
}

void transportDestroyData(void* transport) { transportDestroy(static_cast<Transport*>(transport)); }

int transportSetHostname(Transport* transport, const char* hostname) {
    if (!transport) return 0;
    if (logEnabled(ovLog, LOG_TRACE) && hostname)
        logTrace(ovLog, "ov_transport: transportSetHostname: Setting the hostname %s", hostname);
    return storeText(transport->hostname, hostname);
}

int transportSetPort(Transport* transport, int32_t port) {
    if (!transport) return 0;
    OV_LOG_TRACE("ov_transport: transportSetPort: Setting the port %d", port);
    transport->port = port;
    return 1;
}

int transportSetProtocol(Transport* transport, const char* protocol) {
    if (!transport) return 0;
    if (logEnabled(ovLog, LOG_TRACE) && protocol)
        logTrace(ovLog, "ov_transport: transportSetProtocol: Setting the protocol %s", protocol);
    return storeText(transport->protocol, protocol);
}

int transportSetConnectionTTL(Transport* transport, int32_t seconds) {
    if (!transport) return 0;
    OV_LOG_TRACE("ov_transport: transportSetConnectionTTL: Setting the ConnectionTTL %d", seconds);
    transport->connectionTTL = seconds;
    return 1;
}

// Uses the stored hostname and port, so both must be set first; changing either later does not
// refresh the addresses until this runs again.
int transportSetServerAddress(Transport* transport) {
    if (!transport) return 0;
    const std::string port = std::to_string(transport->port);
    const char* host = textOf(transport->hostname);
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list each address several times, once per type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* result = nullptr;
    // getaddrinfo would take a null host as the loopback address, so a missing hostname is made a
    // failure without asking it.
    int rc = host ? getaddrinfo(host, port.c_str(), &hints, &result) : EAI_NONAME;
    if (rc != 0 || !result) {
        OV_LOG_ERROR("ov_transport: transportSetServerAddress: Failed to resolve address [%s] and port [%s], error %d",
                     host ? host : "", port.c_str(), rc);
        return 0;
    }
    // The old list goes only after a successful lookup, so a failed one keeps the earlier
    // addresses. After a success, pointers obtained from transportGetServerAddress before are no
    // longer valid.
    if (transport->serverAddress) freeaddrinfo(transport->serverAddress);
    transport->serverAddress = result;
    return 1;
}

int transportAddProperty(Transport* transport, const char* name, const char* value) {
    if (!transport || !name) return 0;
    OV_LOG_DEBUG("ov_transport: transportAddProperty: Adding property %s", name);
    try {
        // The pair is built apart from the list, so a failed copy leaves no half-filled property
        // behind. A null value leaves pair.value as constructed.
        NVPair pair;
        pair.name = std::string(name);
        if (value) pair.value = std::string(value);
        // Growth may move the elements, so NVPair pointers handed out earlier must not be used
        // after an addition.
        transport->properties.push_back(std::move(pair));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

int transportSetSecurityConfig(Transport* transport, HTSecurityConfig* config) {
    if (!transport) return 0;
    // Setting the environment the transport already holds must not release it, or the pointer
    // stored next would be dangling. An environment not marked as common belongs to the transport
    // from here on.
    if (transport->securityConfig != config) releaseSecurityConfig(transport);
    transport->securityConfig = config;
    return 1;
}

const char* transportGetHostname(const Transport* t) { return t ? textOf(t->hostname) : nullptr; }
int32_t transportGetPort(const Transport* t) { return t ? t->port : 0; }
const char* transportGetProtocol(const Transport* t) { return t ? textOf(t->protocol) : nullptr; }

int transportIsSecure(const Transport* t) {
    const char* protocol = transportGetProtocol(t);
    // A null transport or an unset protocol counts as not secure.
    return protocol && strcasecmp(protocol, "HTTPS") == 0 ? 1 : 0;
}

int32_t transportGetConnectionTTL(const Transport* t) { return t ? t->connectionTTL : 0; }
addrinfo* transportGetServerAddress(const Transport* t) { return t ? t->serverAddress : nullptr; }
HTSecurityConfig* transportGetSecurityConfig(const Transport* t) { return t ? t->securityConfig : nullptr; }

// The cursor counts properties from the newest one.
const NVPair* transportGetFirstProperty(const Transport* transport, size_t* iter) {
    if (!transport || !iter) return nullptr;
    *iter = 0;
    return transportGetNextProperty(transport, iter);
}

const NVPair* transportGetNextProperty(const Transport* transport, size_t* iter) {
    if (!transport || !iter || *iter >= transport->properties.size()) return nullptr;
    // With three properties the cursor values 0, 1 and 2 give the indexes 2, 1 and 0, and 3 ends
    // the walk. Adding a property in mid-walk shifts this: with the cursor at 1 and a fourth
    // added, index 2 is returned again.
    const size_t index = transport->properties.size() - 1 - *iter;
    ++*iter;
    return &transport->properties[index];
}

// The queue takes the stream in every case: one it cannot keep is closed.
int transportStreamEnqueue(Transport* transport, Stream* stream) {
    if (!transport) {
        destroyStream(stream);
        return 0;
    }
    if (!stream) {
        OV_LOG_ERROR("ov_transport: transportStreamEnqueue: Tried to enqueue a NULL stream");
        return 0;
    }
    OV_LOG_DEBUG("ov_transport: transportStreamEnqueue: Adding existing stream to the queue");
    // Flushed before the buffers are given back, so that output still waiting in them is sent
    // first.
    flushStream(stream);
    // An idle connection keeps no buffers: a burst leaves as many pooled
    // connections as it had requests at once.
    streamReleaseBuffers(stream);
    streamSetLastUsed(stream, static_cast<int64_t>(std::time(nullptr)));
    try {
        // The guard ends with the try block, so the handler closes the stream without holding the
        // lock.
        MutexGuard guard(transport->mutex);
        transport->streams.push_back(stream);
    } catch (const std::bad_alloc&) {
        destroyStream(stream);
        return 0;
    }
    return 1;
}

Stream* transportStreamDequeue(Transport* transport) {
    if (!transport) return nullptr;
    OV_LOG_DEBUG("ov_transport: transportStreamDequeue: Checking for existing stream from the queue");
    // The emptiness test and the removal share one lock, so two threads cannot take the same
    // stream. Age is not checked here against connectionTTL.
    MutexGuard guard(transport->mutex);
    if (transport->streams.empty()) return nullptr;
    Stream* stream = transport->streams.front();
    transport->streams.pop_front();
    return stream;
}

// Unlike enqueue, this leaves the stream with the caller when the transport is null, and it
// neither flushes nor stamps a new time of last use. If memory runs out the stream is destroyed,
// so it must not be used after that.
int transportStreamPush(Transport* transport, Stream* stream) {
    if (!transport) return 0;
    if (!stream) {
        OV_LOG_ERROR("ov_transport: transportStreamPush: Tried to push a NULL stream");
        return 0;
    }
    OV_LOG_DEBUG("ov_transport: transportStreamPush: Pushing stream back on queue");
    streamReleaseBuffers(stream);
    try {
        MutexGuard guard(transport->mutex);
        transport->streams.push_front(stream);
    } catch (const std::bad_alloc&) {
        destroyStream(stream);
        return 0;
    }
    return 1;
}

int transportDrainStreams(Transport* transport) {
    if (!transport) return 0;
    std::deque<Stream*> idle;
    {
        MutexGuard guard(transport->mutex);
        // The swap empties the pool in one short step; streams queued after it stay in the pool
        // and are not destroyed by this call.
        idle.swap(transport->streams);
    }
    // Sockets are closed outside the lock: closing may flush pending output.
    for (Stream* stream : idle) destroyStream(stream);
    return 1;
}

size_t transportGetStreamCount(Transport* transport) {
    if (!transport) return 0;
    MutexGuard guard(transport->mutex);
    // The count may be out of date as soon as the lock is released, so it suits reporting and not
    // a decision to dequeue.
    return transport->streams.size();
}
