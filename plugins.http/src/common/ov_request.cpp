/*
 * Keeps the state that routing gathers for one browser request, and builds, copies and ends whole
 * requests. The set and get functions are plain field accesses: they need a non-null request, take
 * no ownership and copy no text, so the affinity names must outlive their use. requestCreate makes
 * a heap request that requestDestroy ends, while requestDup makes one inside an existing request's
 * pool that must not be passed to requestDestroy.
 */
#include "ov_request.h"

#include <new>

#include "lib_htclient.h"
#include "lib_mpool.h"
#include "ov_common.h"
#include "ov_config.h"
#include "ov_log.h"
#include "ov_request_info.h"

// Overwrites every field without releasing anything, so it is meant for fresh memory; on a request
// in use it would lose the configuration reference and the record.
int requestInit(OVRequest* request) {
    *request = OVRequest{};
    return 1;
}

int requestSetRequestInfo(OVRequest* request, RequestInfo* info) {
    request->requestInfo = info;
    return 1;
}
RequestInfo* requestGetRequestInfo(const OVRequest* request) { return request->requestInfo; }
int requestSetVhostGroup(OVRequest* request, VHostGroup* group) {
    request->vhostGroup = group;
    return 1;
}
VHostGroup* requestGetVhostGroup(const OVRequest* request) { return request->vhostGroup; }
int requestSetServerGroup(OVRequest* request, ServerGroup* group) {
    request->serverGroup = group;
    return 1;
}
ServerGroup* requestGetServerGroup(const OVRequest* request) { return request->serverGroup; }
int requestSetServer(OVRequest* request, Server* server) {
    request->server = server;
    return 1;
}
Server* requestGetServer(const OVRequest* request) { return request->server; }
int requestSetConfig(OVRequest* request, Config* config) {
    request->config = config;
    return 1;
}
Config* requestGetConfig(const OVRequest* request) { return request->config; }
int requestSetTransport(OVRequest* request, Transport* transport) {
    request->transport = transport;
    return 1;
}
Transport* requestGetTransport(const OVRequest* request) { return request->transport; }
int requestSetClient(OVRequest* request, HTClient* client) {
    request->client = client;
    return 1;
}
HTClient* requestGetClient(const OVRequest* request) { return request->client; }
void* requestGetWLMInfo(const OVRequest* request) { return request->wlmInfo; }
int requestSetAffinityCookie(OVRequest* request, const char* name) {
    request->affinityCookie = name;
    return 1;
}
const char* requestGetAffinityCookie(const OVRequest* request) { return request->affinityCookie; }
int requestSetAffinityURL(OVRequest* request, const char* name) {
    request->affinityURL = name;
    return 1;
}
const char* requestGetAffinityURL(const OVRequest* request) { return request->affinityURL; }

OVRequest* requestCreate() {
    OVRequest* request = new (std::nothrow) OVRequest;
    if (!request) {
        OV_LOG_ERROR("OVRequest: requestCreate: malloc failed");
        return nullptr;
    }
    // Plain new leaves the pointer fields indeterminate. They must be cleared before any failure
    // path reaches requestDestroy, which reads them.
    requestInit(request);
    request->requestInfo = requestInfoCreate();
    if (!request->requestInfo) {
        OV_LOG_ERROR("ov_request: requestCreate: failed to create request info");
        // Fields not reached yet are still null, so requestDestroy can be given a half-built
        // request; orvaneEndRequest has to accept null fields for that reason.
        requestDestroy(request);
        return nullptr;
    }
    request->config = orvaneGetConfig();
    if (!request->config) {
        OV_LOG_ERROR("ov_request: requestCreate: failed to get config");
        requestDestroy(request);
        return nullptr;
    }
    // The client comes last because it needs the record's pool and the header limit from the
    // configuration.
    request->client = htclientCreate(request->requestInfo->pool, configGetMaximumHeaders(request->config));
    if (!request->client) {
        OV_LOG_ERROR("ov_request: requestCreate: failed to create client");
        requestDestroy(request);
        return nullptr;
    }
    return request;
}

OVRequest* requestDup(OVRequest* request) {
    MPool* pool = request && request->requestInfo ? request->requestInfo->pool : nullptr;
    auto* copy = static_cast<OVRequest*>(mpoolAlloc(pool, sizeof(OVRequest)));
    if (!copy) {
        OV_LOG_ERROR("OVRequest: requestCreate: malloc failed");
        return nullptr;
    }
    // The copy starts with no groups, server, transport, affinity names or tried servers; the
    // record, configuration and client are filled in below.
    requestInit(copy);
    copy->requestInfo = request->requestInfo;
    // No second reference is taken, so the configuration must be released once for both requests,
    // not once for each.
    copy->config = request->config;
    copy->client = request->client ? htclientDup(request->client) : nullptr;
    return copy;
}

int requestDestroy(OVRequest* request) {
    if (!request) return 1;
    // orvaneEndRequest destroys the pool; the record itself goes after it.
    RequestInfo* info = request->requestInfo;
    orvaneEndRequest(request);
    // This call destroys a pool that is still set in the record, so orvaneEndRequest has to leave
    // info->pool null after destroying it.
    requestInfoDestroy(info);
    delete request;
    return 1;
}
