// Relaying the back end's answer to the browser: the head once, then the
// body block by block as it arrives, nothing held beyond one block.

#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_mutex.h"
#include "lib_stream.h"
#include "ov_common.h"
#include "ov_common_timeout.h"
#include "ov_config.h"
#include "ov_log.h"
#include "ov_os.h"
#include "ov_reqmetrics.h"
#include "ov_request.h"
#include "ov_request_info.h"
#include "ov_result.h"
#include "ov_server.h"
#include "ov_server_group.h"
#include "lib_ascii.h"

namespace {

void logReplyFailure(OVRequest* request, const char* what, int rc) {
    const auto level = static_cast<uint32_t>(levelFor(rc));
    if (logEnabled(ovLog, level))
        logAt(level, ovLog, "[%s:/%s] ov_common: orvaneReplyToBrowser: %s rc=%d", orvaneLogClient(request),
              orvaneLogURL(request), what, rc);
}

// The server broke off in the middle of the body: its attempt was already
// counted as a success, so only its health is corrected.
// The connection delivered the head, so the failure is the server's and not
// that of a stale keep-alive connection: the classification must not take
// it for one.
void chargeServer(OVRequest* request, Stream* stream) {
    const int timedOut = orvaneStreamTimedOut(stream) ? 1 : 0;
    HTRequest* message = htclientGetRequest(request->client);
    const int32_t retryable = htrequestGetStreamRetryable(message);
    htrequestSetStreamRetryable(message, 0);
    const int outcome = ServerActionfromReadRC(request, request->client, timedOut);
    htrequestSetStreamRetryable(message, retryable);
    if (!request->server) return;
    MutexGuard guard(request->serverGroup ? request->serverGroup->mutex : nullptr);
    serverSetFailoverStatusJustMarkDown(request->server, outcome);
}

// The browser has a head and part of a body that will never be completed:
// the host must end the browser's connection without the marks of a
// complete answer (the last chunk), or the truncated body would pass for
// the whole one.
void cutBrowserConnection(RequestInfo* info) {
    OV_LOG_DEBUG(
        "ov_common: orvaneReplyToBrowser: The body broke off; asking the host to cut the browser's connection");
    ovCallbacks->write_body(info, nullptr, OV_BODY_BROKEN_OFF);
}

}  // namespace

int orvaneReplyToBrowser(OVRequest* request) {
    OV_LOG_TRACE("ov_common: orvaneReplyToBrowser");
    RequestInfo* info = request->requestInfo;
    HTClient* client = request->client;
    HTResponse* response = htclientGetResponse(client);
    int rc = ovCallbacks->write_headers(info, response);
    if (rc != OV_OK) {
        logReplyFailure(request, "Failed to write the headers", rc);
        return rc;
    }
    const char* method = htrequestGetMethod(htclientGetRequest(client));
    if (method && asciiEqualsNoCase(method, "HEAD")) {
        OV_LOG_DEBUG("ov_common: orvaneReplyToBrowser: Head request so no body to read");
        return OV_OK;
    }
    orvaneSetState(info, 7);

    Stream* stream = htclientGetStream(client);
    const int32_t chunkSize = configGetResponseChunkSize(request->config);
    int32_t length = 0;
    // Counted on the server once, not per block: with shared state the
    // counter's cache line is written by every process.
    int64_t relayed = 0;
    while (rc == OV_OK) {
        const char* block = htresponseReadBody(response, stream, chunkSize, &length);
        if (!block || length < 1) break;
        OV_LOG_DEBUG("ov_common: orvaneReplyToBrowser: Read body of length |%d|", length);
        rc = ovCallbacks->write_body(info, block, length);
        if (rc == OV_OK) reqMetricsDetailAddBytesOut(static_cast<OVReqMetricsDetail*>(info->reqMetricsDetail), length);
        relayed += length;
    }
    serverCountBytes(request->server, relayed, 0);
    if (rc != OV_OK) {
        logReplyFailure(request, "Failed to write the chunked body to the browser", rc);
        // The rest of the body is still on its way: the connection cannot
        // carry another request.
        if (stream) setStreamIsClosing(stream, 1);
    } else if (length < 0) {
        chargeServer(request, stream);
        cutBrowserConnection(info);
    }
    if (rc != OV_CLIENT_ERROR) orvaneSetState(info, 0);
    if (rc == OV_OK) return OV_OK;
    logReplyFailure(request, "Failed to reply to the browser", rc);
    return rc;
}

int orvaneGetChunkedResponse() {
    Config* config = orvaneGetConfig();
    const int chunked = config ? config->chunkedResponse : 0;
    orvaneReleaseConfig(config);
    return chunked;
}
