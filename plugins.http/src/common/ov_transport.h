// A transport: one way of reaching a server (host, port, HTTP or HTTPS), the
// addresses its host name resolved to, its TLS environment, the properties
// of its configuration element, and its pool of idle keep-alive streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "lib_nvpair.h"
#include "lib_security.h"

struct addrinfo;
struct HTSecurityConfig;
struct Mutex;
struct Stream;

struct Transport {
    std::optional<std::string> hostname;
    int32_t port = 0;
    std::optional<std::string> protocol;  // "HTTP"/"HTTPS", compared without regard to case
    addrinfo* serverAddress = nullptr;    // owned resolver result, in resolver order
    HTSecurityConfig* securityConfig = nullptr;
    std::vector<NVPair> properties;  // in the order added; iterated newest first
    Mutex* mutex = nullptr;          // guards streams
    std::deque<Stream*> streams;     // idle connections, oldest at the front
    int32_t connectionTTL = 0;       // seconds an idle stream may wait; <= 0: no limit
};

Transport* transportCreate();
// Releases texts, properties, every pooled stream, the mutex, the TLS
// environment unless it is shared, and the addresses; accepts null; 1.
int transportDestroy(Transport* transport);
// transportDestroy with the signature of a list destroy function.
void transportDestroyData(void* transport);

int transportSetHostname(Transport* transport, const char* hostname);
int transportSetPort(Transport* transport, int32_t port);
int transportSetProtocol(Transport* transport, const char* protocol);
int transportSetConnectionTTL(Transport* transport, int32_t seconds);
// Resolves hostname and port (getaddrinfo, stream sockets of any family);
// 1 when resolved, else 0 with the resolver's error in the log.
int transportSetServerAddress(Transport* transport);
// The transport keeps its own copy of a Property child of its element:
// the loader calls transportAddProperty(transport, propertyGetName(p),
// propertyGetValue(p)) and stays owner of its own property record.  1, or 0
// for a null transport or name or when memory runs out.
int transportAddProperty(Transport* transport, const char* name, const char* value);
int transportSetSecurityConfig(Transport* transport, HTSecurityConfig* config);

const char* transportGetHostname(const Transport* transport);
int32_t transportGetPort(const Transport* transport);
const char* transportGetProtocol(const Transport* transport);
// 1 when the protocol is "HTTPS" in any case.
int transportIsSecure(const Transport* transport);
int32_t transportGetConnectionTTL(const Transport* transport);
addrinfo* transportGetServerAddress(const Transport* transport);
HTSecurityConfig* transportGetSecurityConfig(const Transport* transport);
// Properties newest first; iter is the caller's cursor.  Null at the end.
const NVPair* transportGetFirstProperty(const Transport* transport, size_t* iter);
const NVPair* transportGetNextProperty(const Transport* transport, size_t* iter);

// Idle-stream pool, first in first out.  Enqueue flushes the stream, gives
// its I/O buffers back until its next use and stamps lastUsed with the
// current time.
// Takes the stream in every case; one that cannot be queued is closed.
int transportStreamEnqueue(Transport* transport, Stream* stream);
Stream* transportStreamDequeue(Transport* transport);
// Puts a stream back at the head (taken next).
int transportStreamPush(Transport* transport, Stream* stream);
// Destroys every idle stream of the pool (after a failure on a reused one).
int transportDrainStreams(Transport* transport);
// Idle streams in the pool.
size_t transportGetStreamCount(Transport* transport);
