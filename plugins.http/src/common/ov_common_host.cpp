// Small services around the host callbacks shared by the forwarding steps:
// the state callback and the request's identification in failure lines.
#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "ov_common.h"
#include "ov_request.h"
#include "ov_request_info.h"

void orvaneSetState(RequestInfo* info, int state) {
    if (info && info->callbackArg && ovCallbacks && ovCallbacks->set_state) ovCallbacks->set_state(info, state);
}

const char* orvaneLogClient(OVRequest* request) {
    HTRequest* outgoing = request->client ? htclientGetRequest(request->client) : nullptr;
    if (!outgoing) return "";
    const char* host = htrequestGetHeader(outgoing, "$OVRH");
    if (!host) host = htrequestGetHeader(outgoing, "$OVRA");
    return host ? host : "";
}

const char* orvaneLogURL(OVRequest* request) {
    HTRequest* outgoing = request->client ? htclientGetRequest(request->client) : nullptr;
    const char* url = outgoing ? htrequestGetURL(outgoing) : nullptr;
    if (!url && request->requestInfo) url = request->requestInfo->encodedUri;
    // The line's format puts the slash in front of the URL already.
    if (url && *url == '/') ++url;
    return url ? url : "";
}
