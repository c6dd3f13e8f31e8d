// Server record: life cycle, settings, transports.
#include "ov_server.h"

#include <strings.h>
#include <cstdlib>
#include <new>

#include "lib_security.h"
#include "ov_config_util.h"
#include "ov_list.h"
#include "ov_log.h"
#include "ov_os.h"
#include "ov_server_walk.h"
#include "ov_shared_state.h"
#include "ov_transport.h"

// The caller gets a record with both lists or null; a half-built one goes back through
// serverDestroy.
Server* serverCreate() {
    OV_LOG_TRACE("ov_server: serverCreate: Creating the server object");
    Server* server = new (std::nothrow) Server;
    if (!server) return nullptr;
    // Handing transportDestroyData to both lists ties the transports' lifetime to them, which is
    // why serverDestroy has no loop of its own over the transports.
    server->transports = configListCreate(transportDestroyData);
    server->sslTransports = configListCreate(transportDestroyData);
    if (!server->transports || !server->sslTransports) {
        serverDestroy(server);
        return nullptr;
    }
    return server;
}

int serverDestroy(Server* server) {
    if (!server) return 1;
    OV_LOG_DEBUG("ov_server: destroyServer: Destroying the server");
    // The slot's reference belongs to the process recorded in sharedOwner. A forked child has the
    // same pointer in its copy of the record but another process id, so it must not give back a
    // reference it does not hold.
    if (server->shared && server->sharedOwner == static_cast<int32_t>(currentProcessId()))
        sharedStateRelease(server->shared);
    listDestroy(server->transports);
    listDestroy(server->sslTransports);
    delete server;
    return 1;
}

void serverDestroyData(void* server) { serverDestroy(static_cast<Server*>(server)); }

int serverSetName(Server* server, const char* name) {
    OV_LOG_TRACE("ov_server: serverSetName: Setting name %s", name ? name : "(null)");
    // A null name gives 0 whatever configStoreText reports, yet the call is still made first.
    return configStoreText(server->name, name) && name ? 1 : 0;
}

int serverSetCloneID(Server* server, const char* cloneID) {
    OV_LOG_TRACE("ov_server: serverSetCloneID: Setting clone id %s", cloneID ? cloneID : "(null)");
    return configStoreText(server->cloneID, cloneID) && cloneID ? 1 : 0;
}

int serverSetWaitForContinue(Server* server, int32_t flag) {
    server->waitForContinue = flag;
    return 1;
}

int serverSetUseExtendedHandshake(Server* server, int32_t flag) {
    server->useExtendedHandshake = flag;
    return 1;
}

int serverSetConnectTimeout(Server* server, int64_t seconds) {
    server->connectTimeout = seconds;
    return 1;
}

int serverSetServerIOTimeout(Server* server, int64_t seconds) {
    // For example, -60 stores 60 and sets the flag; a later 30 stores 30 and the flag stays 1.
    // Zero counts as non-negative.
    if (seconds < 0) {
        server->serverIOTimeoutDown = 1;
        server->serverIOTimeout = -seconds;
    } else {
        server->serverIOTimeout = seconds;
    }
    return 1;
}

// The local flag is written in both cases, but the shared slot is only ever cleared here: a
// non-zero flag does not reach it. The slot is read before it is written because a needless store
// would make other processes reload that cache line.
int serverSetRetrying(Server* server, int32_t flag) {
    server->retrying = flag;
    // Every request's end clears it: only a set value is written.
    if (server->shared && !flag && server->shared->retryingSince.load(std::memory_order_relaxed) != 0)
        server->shared->retryingSince.store(0, std::memory_order_relaxed);
    return 1;
}

void serverSetWLBMaxWt(Server* server, uint32_t weight) {
    if (server) server->wlbMaxWt = weight;
}

void serverSetMaxConnectionsCount(Server* server, int32_t count) {
    if (server) server->maxConnectionsCount = count;
}

void serverAlwaysUp(Server* server, int32_t flag) {
    if (server) server->alwaysUp = flag;
}

// The pointer refers to the record's own string, so it is good only until the name is set again or
// the server is destroyed.
const char* serverGetName(const Server* server) { return server->name ? server->name->c_str() : nullptr; }

const char* serverGetCloneID(const Server* server) { return server->cloneID ? server->cloneID->c_str() : nullptr; }

// Unlike serverGetName this takes a null server too, and its result can go straight to a %s.
const char* serverLogName(const Server* server) { return server && server->name ? server->name->c_str() : "(null)"; }

int32_t serverGetWaitForContinue(const Server* server) { return server->waitForContinue; }
int32_t serverGetUseExtendedHandshake(const Server* server) { return server->useExtendedHandshake; }
int64_t serverGetConnectTimeout(const Server* server) { return server->connectTimeout; }
// With a shared slot the mark-down time is the one all attached processes see, and the local field
// is ignored. The relaxed load gives just this value; it does not order reads of the slot's other
// fields.
int64_t serverGetFailedAt(const Server* server) {
    return server->shared ? server->shared->failedAt.load(std::memory_order_relaxed) : server->failedAt;
}
int32_t serverGetTransportCount(const Server* server) { return server->transportCount; }
int32_t serverGetSSLTransportCount(const Server* server) { return server->sslTransportCount; }
uint32_t serverGetWLBMaxWt(const Server* server) { return server ? server->wlbMaxWt : 1; }
// Down is not stored separately: any non-zero mark-down time means down, so this follows the
// shared slot whenever there is one.
int serverIsMarkedDown(const Server* server) { return serverGetFailedAt(server) != 0 ? 1 : 0; }

int64_t serverGetServerIOTimeout(const Server* server, const RequestInfo*) { return server->serverIOTimeout; }

int32_t serverGetServerIOTimeoutDown(const Server* server, const RequestInfo*) { return server->serverIOTimeoutDown; }

// The First call sets the cursor that Next advances, so both need the same iter and the same list;
// walking plain and HTTPS transports together takes two cursors.
Transport* serverGetFirstTransport(Server* server, ListElement** iter) {
    return listFirstOf<Transport>(server->transports, iter);
}
Transport* serverGetNextTransport(Server* server, ListElement** iter) {
    return listNextOf<Transport>(server->transports, iter);
}

Transport* serverGetFirstSSLTransport(Server* server, ListElement** iter) {
    return listFirstOf<Transport>(server->sslTransports, iter);
}

Transport* serverGetNextSSLTransport(Server* server, ListElement** iter) {
    return listNextOf<Transport>(server->sslTransports, iter);
}

// A result of 1 does not mean the transport was kept: after a failed TLS set-up it is already
// destroyed. The caller must therefore not touch the pointer after 1 on the strength of the result
// alone, and should look at the two counts to learn what was filed.
int serverAddTransport(Server* server, Transport* transport, List* tlsEnvironments, int sslConsolidate,
                       const char* pkcsDriver, const char* pkcsPassword, int strictSecurity, int autoSecurity,
                       int strictCertificateValidation) {
    const char* hostname = transportGetHostname(transport);
    OV_LOG_TRACE("ov_server: serverAddTransport: Adding transport %s", hostname ? hostname : "(null)");

    // Comes before the protocol is looked at, so plain and HTTPS transports alike need an address,
    // and a failure here leaves lists and counts unchanged.
    if (!transportSetServerAddress(transport)) {
        OV_LOG_ERROR("ov_server: serverAddTransport: Failed to initialize server address");
        return 0;
    }

    const char* protocol = transportGetProtocol(transport);
    // The comparison ignores case, so "https" is secure too. A missing protocol falls through to
    // the plain list.
    if (protocol && strcasecmp(protocol, "HTTPS") == 0) {
        OV_LOG_DEBUG("ov_server: serverAddTransport: Transport is secure. Initializing security");
        if (!transportInitializeSecurity(transport, tlsEnvironments, sslConsolidate, pkcsDriver, pkcsPassword,
                                         strictSecurity, autoSecurity, strictCertificateValidation)) {
            if (logEnabled(ovLog, LOG_ERROR)) {
                logError(ovLog,
                         "ov_server: serverAddTransport: Failed to initialize security. Secure "
                         "transports are not possible.");
                logError(ovLog,
                         "ov_server: serverAddTransport: HTTPS Transport is skipped. IMPORTANT: If a "
                         "HTTP transport is defined, it will be used for communication to the "
                         "application server.");
            }
            // No list has taken the transport yet, so nothing else would release it. Returning 1
            // lets the caller carry on, and the server may still be reached over a plain
            // transport.
            transportDestroy(transport);
            return 1;
        }
        // The count goes up only after the add succeeded, which keeps sslTransportCount equal to
        // the number of transports filed in the list.
        if (!listAdd(server->sslTransports, transport)) return 0;
        server->sslTransportCount++;
        return 1;
    }

    // Whatever is not HTTPS ends up here, with the same order of add first and count second.
    if (!listAdd(server->transports, transport)) return 0;
    server->transportCount++;
    return 1;
}
