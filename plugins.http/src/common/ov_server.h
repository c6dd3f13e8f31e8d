// A back-end application server of a server group: identity, transports,
// connection settings, load-balancing weight, health and request counters,
// and the random-number source used by server selection.
//
// Settings and transports are written while a configuration loads and are
// read without a lock afterwards.  Health, weight and counters belong to the
// server's group and change only with the group's mutex held.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "ov_health_check_settings.h"

struct List;
struct ListElement;
struct RequestInfo;
struct SharedServerSlot;
struct Transport;

struct Server {
    std::optional<std::string> name;
    std::optional<std::string> cloneID;  // a server with one makes its group use affinity
    int32_t waitForContinue = 0;
    List* transports = nullptr;  // plain HTTP, newest first, owned
    int32_t transportCount = 0;
    List* sslTransports = nullptr;  // HTTPS, newest first, owned
    int32_t sslTransportCount = 0;
    int64_t connectTimeout = 0;       // seconds; 0: blocking connect
    int64_t serverIOTimeout = 900;    // seconds, never negative
    int32_t serverIOTimeoutDown = 0;  // 1: an I/O time-out marks the server down
    int64_t failedAt = 0;             // 0 while up, else the time it was marked down
    int32_t retrying = 0;             // one request is retrying this down server
    uint32_t wlbMaxWt = 1;            // configured weight after the group's GCD reduction
    int32_t wlbCurWt = 0;             // current weight; may become negative
    int32_t useExtendedHandshake = 0;
    int32_t alwaysUp = 0;                 // lone server of its group: never marked down
    int32_t maxConnectionsCount = 0;      // <= 0: no limit
    int32_t currentConnectionsCount = 0;  // requests in progress ("pendingRequests")
    int64_t failedRequests = 0;
    int64_t totalRequests = 0;
    int64_t affinityRequests = 0;
    // The farm's state of this server in the shared segment.  While it is
    // set, health, connections in use and counters live there and the
    // fields above of the same meaning are not used; null keeps them here.
    SharedServerSlot* shared = nullptr;
    int32_t sharedOwner = 0;  // process that holds the slot's reference
    // Figures of this process that only the status page reads; changed
    // outside the group's mutex, hence atomic.
    std::atomic<int64_t> retriesTaken{0};
    std::atomic<int64_t> failovers{0};
    std::atomic<int32_t> lastDownReason{0};
    std::atomic<int64_t> bytesIn{0};
    std::atomic<int64_t> bytesOut{0};
    // Active health checks (ov_health_check.h): the settings, and whether
    // the checker holds the server down; with a shared slot that flag is
    // the slot's.
    HealthCheckSettings healthCheck;
    std::atomic<int32_t> healthHeldDown{0};
    // Slow start and drain (ov_server_slow_start.h, ov_server_drain.h).
    // With a shared slot, up-since, drain and last affinity are the slot's.
    uint32_t slowStartCarry = 0;           // ramp remainder between refills, thousandths of a pick
    int32_t drainConfigured = 0;           // the Drain attribute of the loaded file
    std::atomic<int64_t> upSince{0};       // when it came up or was added; 0: not ramping
    std::atomic<int32_t> draining{0};      // takes only requests its sessions name
    std::atomic<int64_t> lastAffinity{0};  // latest request routed here by affinity; 0: none
};

// Life cycle.  serverCreate gives null when memory runs out; serverDestroy
// releases texts and both transport lists with their transports, accepts
// null and gives 1.
Server* serverCreate();
int serverDestroy(Server* server);
// serverDestroy with the signature of a list destroy function.
void serverDestroyData(void* server);

// Setters give 1, the text setters 0 when the copy could not be made.
int serverSetName(Server* server, const char* name);
int serverSetCloneID(Server* server, const char* cloneID);
int serverSetWaitForContinue(Server* server, int32_t flag);
int serverSetUseExtendedHandshake(Server* server, int32_t flag);
int serverSetConnectTimeout(Server* server, int64_t seconds);
// Stores the absolute value; a negative value also sets serverIOTimeoutDown
// (a later non-negative value leaves the flag set).
int serverSetServerIOTimeout(Server* server, int64_t seconds);
int serverSetRetrying(Server* server, int32_t flag);
// These three ignore a null server.
void serverSetWLBMaxWt(Server* server, uint32_t weight);
void serverSetMaxConnectionsCount(Server* server, int32_t count);
void serverAlwaysUp(Server* server, int32_t flag);

// Getters; text getters give null when the text is not set.
const char* serverGetName(const Server* server);
const char* serverGetCloneID(const Server* server);
// The name for log lines: "(null)" when it is not set.
const char* serverLogName(const Server* server);
int32_t serverGetWaitForContinue(const Server* server);
int32_t serverGetUseExtendedHandshake(const Server* server);
int64_t serverGetConnectTimeout(const Server* server);
int64_t serverGetFailedAt(const Server* server);
int32_t serverGetTransportCount(const Server* server);
int32_t serverGetSSLTransportCount(const Server* server);
// 1 for a null server.
uint32_t serverGetWLBMaxWt(const Server* server);
int serverIsMarkedDown(const Server* server);
// The request information does not change the result.
int64_t serverGetServerIOTimeout(const Server* server, const RequestInfo* requestInfo);
int32_t serverGetServerIOTimeoutDown(const Server* server, const RequestInfo* requestInfo);

// Transport iteration, newest first; iter is the caller's cursor.  Null at
// the end.
Transport* serverGetFirstTransport(Server* server, ListElement** iter);
Transport* serverGetNextTransport(Server* server, ListElement** iter);
Transport* serverGetFirstSSLTransport(Server* server, ListElement** iter);
Transport* serverGetNextSSLTransport(Server* server, ListElement** iter);

// Registers a transport made by the loader; the server takes ownership.
// Resolves its address (0 when that fails; the transport stays the
// caller's), then files it by protocol.  An HTTPS transport whose TLS set-up
// fails is released and left out, and the result is still 1.  The TLS
// arguments are handed unchanged to transportInitializeSecurity.
int serverAddTransport(Server* server, Transport* transport, List* tlsEnvironments, int sslConsolidate,
                       const char* pkcsDriver, const char* pkcsPassword, int strictSecurity, int autoSecurity,
                       int strictCertificateValidation);

// Health and counters.  The recording operations expect the caller to hold
// the mutex of the server's group.
//
// 1 when the server is down, nobody retries it yet and retryInterval
// seconds have passed since it was marked down.
int serverRetryNow(const Server* server, int64_t retryInterval, int64_t now);
// 1 when a limit is set and the requests in progress reach it.
int serverHasReachedMaxConnections(const Server* server);
// Records the outcome of an attempt (0 success, 2/13/15 mark down, any other
// value a failure that leaves the server up) and ends the attempt.
void serverSetFailoverStatus(Server* server, int outcome);
// The health part of serverSetFailoverStatus only, for a failure found after
// the attempt was recorded; no counter changes.
void serverSetFailoverStatusJustMarkDown(Server* server, int outcome);

// Lets one request retry a marked-down server: false when another request
// (of any process, with shared state) has taken the retry already.
bool serverClaimRetry(Server* server, int64_t now);
// A 503 shows the server alive: it is up again and nobody retries it.
void serverMarkAlive(Server* server);
// Bytes received from and sent to the server (a null server is ignored:
// a workload-management library's destination).
void serverCountBytes(Server* server, int64_t in, int64_t out);
int64_t serverBytesIn(const Server* server);
int64_t serverBytesOut(const Server* server);
// The request moves on to another server after a failure on this one.
void serverCountFailover(Server* server);
// Connections: a limited shared server takes its connection when the
// status test finds it selectable (serverGroupCheckServerStatus), so that
// the limit holds across processes; serverGroupIncrementConnectionCount
// then only counts the request.  A test whose server is not used gives it
// back (serverReleaseReservation); so does the next status test of the
// thread, for a selection that returned early.
bool serverReserveConnection(Server* server);
// What serverGroupIncrementConnectionCount and the affinity accounting
// count on the server.
void serverCountRequestStart(Server* server);
void serverCountAffinity(Server* server);
void serverReleaseReservation();
int32_t serverConnectionsInUse(const Server* server);
// Counters as the status page shows them (the farm's with shared state).
int64_t serverAttempts(const Server* server);
int64_t serverFailures(const Server* server);
int64_t serverRetries(const Server* server);
int64_t serverAffinityHits(const Server* server);
int64_t serverFailovers(const Server* server);
int32_t serverDownReason(const Server* server);

// The verdicts of the health checker; the caller holds the mutex of the
// server's group.  A server marked down by it is not retried by requests
// until it is marked up again; `why` names the check and its result for
// the log line.  Marking down keeps an earlier mark-down time.
void serverHealthMarkDown(Server* server, const char* why);
void serverHealthMarkUp(Server* server, const char* why);
// Ends the hold of a server that is no longer checked: requests retry it
// after the group's RetryInterval as after any mark-down.
void serverHealthRelease(Server* server);
bool serverHealthHeldDown(const Server* server);
// Down reason recorded by serverHealthMarkDown.
constexpr int32_t SERVER_DOWN_HEALTH_CHECK = 100;

// Clock of health decisions, seconds since the epoch.  The default reads
// time(); a test may install a fixed clock (null restores the default).
// Gives the previous clock.
using ServerClockFunc = int64_t (*)();
ServerClockFunc serverSetClock(ServerClockFunc clock);
int64_t serverNow();

// Random source of server selection: a value in 0..n-1, 0 when n <= 0.
// Advances SafetySeed for every draw with n > 0.
int32_t getRandom(int32_t n, int64_t requestTime);
// Process-wide; advanced by every draw and every round-robin attempt, never
// reset.  Atomic because requests of all threads move it without a lock.
extern std::atomic<uint32_t> SafetySeed;
