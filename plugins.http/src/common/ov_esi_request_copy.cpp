// The two request constructors the ESI engine uses: a copy that carries
// only the routing state of a page request (for an invalidation monitor's
// own connection) and a duplicate that keeps the browser's headers (for a
// page's includes).
#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "ov_esi_internal.h"
#include "ov_log.h"
#include "ov_request.h"
#include "ov_request_info.h"
#include "ov_result.h"
#include "ov_server_group.h"

namespace {

// Builds new core requests from an existing one, for use by the ESI engine. Both constructors
// first obtain a request, then run copyReq to give it the source's time, server group, virtual
// host group, listed headers and affinity names. They differ in ownership: ovEsiRequestCopy
// creates an independent request and must destroy it on failure, while ovEsiRequestDup gets one
// tied to the source's pool. The independent copy is also cut off from the page's host record at
// the end.
struct CopiedHeader {
    const char* name;
    const char* failure;
};

// Each header name is paired with the message logged when setting it fails. The loop in copyReq
// walks this table, so a further header to be carried over needs only a new row.
const CopiedHeader copiedHeaders[] = {
    {"Host", "ESI: copyReq: failed to copy host header"},
    {"$OVAT", "ESI: copyReq: failed to copy PRIVATE_HDR_AUTH_TYPE header"},
    {"$OVCC", "ESI: copyReq: failed to copy PRIVATE_HDR_CLIENT_CERTIFICATE header"},
    {"$OVCS", "ESI: copyReq: failed to copy PRIVATE_HDR_CIPHER_SUITE header"},
    {"$OVIS", "ESI: copyReq: failed to copy PRIVATE_HDR_IS_SECURE header"},
    {"$OVSC", "ESI: copyReq: failed to copy PRIVATE_HDR_SCHEME header"},
    {"$OVPR", "ESI: copyReq: failed to copy PRIVATE_HDR_PROTOCOL header"},
    {"$OVRA", "ESI: copyReq: failed to copy PRIVATE_HDR_REMOTE_ADDR header"},
    {"$OVRH", "ESI: copyReq: failed to copy PRIVATE_HDR_REMOTE_HOST header"},
    {"$OVRU", "ESI: copyReq: failed to copy PRIVATE_HDR_REMOTE_USER header"},
    {"$OVSN", "ESI: copyReq: failed to copy PRIVATE_HDR_SERVER_NAME header"},
    {"$OVSP", "ESI: copyReq: failed to copy PRIVATE_HDR_SERVER_PORT header"},
    {"$OVSI", "ESI: copyReq: failed to copy PRIVATE_HDR_SSL_SESSION_ID header"},
    {"rmcorrelator", "ESI: copyReq: failed to copy PRIVATE_HDR_PMIRM_CORRELATOR header"},
    {"_OV_HAPRT_WLMVERSION", "ESI: copyReq: failed to copy PRIVATE_HDR_PARTITION_VERSION header"},
};

OVRequest* of(EsiCoreRequest* request) { return static_cast<OVRequest*>(request); }

// Stops at the first failure with -1 and leaves the target partly filled; cleaning up is the
// caller's task. Both requests must already have a request info and a client, as neither is tested
// here.
int copyReq(OVRequest* source, OVRequest* target) {
    target->requestInfo->time = source->requestInfo->time;
    // A source without a server group is an error, since the callbacks that ask for the group
    // assert that there is one.
    if (!source->serverGroup || !requestSetServerGroup(target, source->serverGroup)) {
        OV_LOG_ERROR("ESI: copyReq: failed to copy server group");
        return -1;
    }
    if (!requestSetVhostGroup(target, source->vhostGroup)) {
        OV_LOG_ERROR("ESI: copyReq: failed to copy virtual host");
        return -1;
    }
    HTRequest* from = htclientGetRequest(source->client);
    HTRequest* to = htclientGetRequest(target->client);
    for (const CopiedHeader& header : copiedHeaders) {
        const char* value = htrequestGetHeader(from, header.name);
        // A header missing from the source is no error. If both requests share one message, there
        // is nothing to copy.
        if (!value || to == from) continue;
        // The duplicate already carries the browser's headers.
        if (htrequestGetHeader(to, header.name)) continue;
        if (!htrequestSetHeader(to, header.name, value)) {
            OV_LOG_ERROR("%s", header.failure);
            return -1;
        }
    }
    // The affinity names are fields of the request and not headers, so the table does not cover
    // them. A failure here still fails the whole copy.
    if (!requestSetAffinityCookie(target, source->affinityCookie)) {
        OV_LOG_ERROR("ESI: copyReq: failed to copy affinity cookie");
        return -1;
    }
    if (!requestSetAffinityURL(target, source->affinityURL)) {
        OV_LOG_ERROR("ESI: copyReq: failed to copy affinity URL");
        return -1;
    }
    OV_LOG_DEBUG("ESI: copyReq: success");
    return 0;
}

}  // namespace

EsiCoreRequest* ovEsiRequestCopy(EsiCoreRequest* sourceRequest) {
    OV_LOG_DEBUG("ESI: myRequestCopy");
    OVRequest* source = of(sourceRequest);
    OVRequest* copy = requestCreate();
    if (!copy) {
        OV_LOG_ERROR("ESI: myRequestCopy: requestCreate failed");
        return nullptr;
    }
    RequestInfo* info = copy->requestInfo;
    info->dwlmStatus = DWLM_NONE;
    if (copyReq(source, copy) != 0) {
        // Nobody else knows the copy yet, so it would leak if it were not destroyed here.
        requestDestroy(copy);
        return nullptr;
    }
    OV_LOG_DEBUG("ESI: myRequestCopy: x copy->reqInfo is %s", info ? "OK" : "NULL");
    // Both messages are tied to the copy's own request info, not to that of the page, which may be
    // gone while a monitor still uses the copy.
    htrequestSetRequestInfo(htclientGetRequest(copy->client), info);
    htresponseSetRequestInfo(htclientGetResponse(copy->client), info);
    // The copy outlives the page request (a monitor keeps it), so it must
    // never reach back into the host's record of that page.
    info->callbackArg = nullptr;
    OV_LOG_DEBUG("ESI: myRequestCopy: success");
    return copy;
}

EsiCoreRequest* ovEsiRequestDup(EsiCoreRequest* sourceRequest) {
    OV_LOG_DEBUG("ESI: myRequestDup");
    OVRequest* source = of(sourceRequest);
    OVRequest* duplicate = requestDup(source);
    // The client is tested as well because copyReq fetches the outgoing message from it without a
    // check.
    if (!duplicate || !duplicate->client) {
        OV_LOG_ERROR("ESI: myRequestDup: requestDup failed");
        return nullptr;
    }
    // Unlike in ovEsiRequestCopy, nothing is destroyed on failure: the duplicate lives in the
    // source's pool and goes with it. For the same reason it must not be used after the source has
    // ended.
    if (copyReq(source, duplicate) != 0) return nullptr;
    OV_LOG_DEBUG("ESI: myRequestDup: success");
    return duplicate;
}
