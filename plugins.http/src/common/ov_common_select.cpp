// Choosing the server of an attempt and the transport through which it is
// reached.

#include "ov_common.h"
#include "ov_list.h"
#include "ov_log.h"
#include "ov_request.h"
#include "ov_request_info.h"
#include "ov_result.h"
#include "ov_server.h"
#include "ov_server_group.h"
#include "ov_transport.h"
#include "ov_vhost.h"
#include "lib_ascii.h"

namespace {

// Returns OV_OK every time, so that orvaneFindTransport can return the call directly. The case
// number serves the log line only.
int chooseTransport(OVRequest* request, Transport* transport, int which) {
    request->transport = transport;
    OV_LOG_DETAIL("ov_common: orvaneFindTransport: Setting the transport(case %d): %s on port %d", which,
                  logText(transportGetHostname(transport)), transportGetPort(transport));
    return OV_OK;
}

// Whether any virtual host of the request's group listens on port.
bool vhostGroupHasPort(VHostGroup* group, int32_t port) {
    // Without a group no port can match, and orvaneFindTransport then falls back to the first
    // transport. Ports are compared literally here: a virtual host with port -1 is not taken as
    // accepting any port.
    if (!group) return false;
    ListElement* iter = nullptr;
    for (VHost* vhost = vhostGroupGetFirstVhost(group, &iter); vhost; vhost = vhostGroupGetNextVhost(group, &iter))
        if (vhostGetPort(vhost) == port) return true;
    return false;
}

}  // namespace

// Tries session affinity first, then the cluster address server, then normal selection; the first
// that yields a server ends the search.
int orvaneFindServer(OVRequest* request) {
    ServerGroup* group = request->serverGroup;
    if (serverGroupHasSessionAffinity(group)) {
        const int rc = orvaneHandleSessionAffinity(request);
        if (rc == OV_OK) return OV_OK;
        // Only this code ends the search with an error. Any other failure of affinity falls
        // through, and the request may go to another server.
        if (rc == DWLM_NO_SERVER) return OV_SERVER_ERROR;
    }
    if (Server* cluster = serverGroupGetClusterAddrServer(group)) {
        OV_LOG_DEBUG("ov_common: orvaneFindServer: Have a cluster address server so using it: %s",
                     serverLogName(cluster));
        request->server = cluster;
        return OV_OK;
    }
    int32_t reason = SERVER_SELECTABLE;
    Server* server = NewserverGroupSelectServer(group, request->requestInfo->time, &reason, request);
    if (server) {
        request->server = server;
        return OV_OK;
    }
    // A group at its connection limit is reported as busy, apart from a group where no server
    // could be found, so the caller can tell the two apart.
    if (reason == SERVER_AT_LIMIT) {
        OV_LOG_WARN("ov_common: orvaneFindServer: Application servers have reached maximum connection limit");
        return OV_SERVER_BUSY;
    }
    OV_LOG_ERROR("ov_common: orvaneFindServer: Failed to find a server");
    return OV_NO_SERVER;
}

// Needs request->server to be set. A single transport of the fitting kind is taken at once, and so
// is a single one of the other kind if that is all there is; the rest is decided by port.
int orvaneFindTransport(OVRequest* request) {
    Server* server = request->server;
    const char* scheme = request->requestInfo->extRequestInfo.scheme;
    const bool https = scheme && asciiEqualsNoCase(scheme, "HTTPS");
    const int32_t secureCount = serverGetSSLTransportCount(server);
    const int32_t plainCount = serverGetTransportCount(server);
    ListElement* iter = nullptr;
    if (https && secureCount == 1) return chooseTransport(request, serverGetFirstSSLTransport(server, &iter), 1);
    if (!https && plainCount == 1) return chooseTransport(request, serverGetFirstTransport(server, &iter), 2);
    if (https && secureCount == 0 && plainCount == 1)
        return chooseTransport(request, serverGetFirstTransport(server, &iter), 3);
    if (!https && secureCount == 1 && plainCount == 0)
        return chooseTransport(request, serverGetFirstSSLTransport(server, &iter), 4);

    // HTTPS with two secure transports searches the secure list, HTTPS with none and three plain
    // ones the plain list. Plain HTTP turns to the secure list only when the server has no plain
    // transport.
    const bool searchSecure = (https && secureCount > 1) || (!https && plainCount == 0);
    auto first = searchSecure ? serverGetFirstSSLTransport : serverGetFirstTransport;
    auto next = searchSecure ? serverGetNextSSLTransport : serverGetNextTransport;
    // Kept apart from the loop variable, because it is the fallback when no transport's port
    // appears in the virtual host group.
    Transport* head = first(server, &iter);
    for (Transport* transport = head; transport; transport = next(server, &iter))
        if (vhostGroupHasPort(request->vhostGroup, transportGetPort(transport)))
            return chooseTransport(request, transport, 5);
    if (head) return chooseTransport(request, head, 6);
    OV_LOG_ERROR("ov_common: orvaneFindTransport: Unable to find a transport");
    return OV_NO_SERVER;
}
