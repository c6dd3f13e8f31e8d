// Forwarding a prepared request: the loop over the group's servers and the
// single attempt on one server, which writes the request and reads the head
// of the answer.
#include <optional>
#include <string>

#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_mutex.h"
#include "lib_rio.h"
#include "lib_stream.h"
#include "ov_arm.h"
#include "ov_common.h"
#include "ov_common_timeout.h"
#include "ov_common_wlm_execute.h"
#include "ov_config.h"
#include "ov_log.h"
#include "ov_reqmetrics.h"
#include "ov_request.h"
#include "ov_request_info.h"
#include "ov_result.h"
#include "ov_server.h"
#include "ov_server_group.h"
#include "ov_transport.h"

namespace {

// The failover status is shared by the requests of a group, so it is changed under the group's
// mutex. Each server that orvaneWriteRequestReadResponse picks gets its outcome recorded here once
// per round.
void recordOutcome(OVRequest* request, int outcome) {
    MutexGuard guard(request->serverGroup ? request->serverGroup->mutex : nullptr);
    serverSetFailoverStatus(request->server, outcome);
}

void logAttemptFailure(OVRequest* request, int rc) {
    const char* server = serverLogName(request->server);
    const char* host = logText(transportGetHostname(request->transport));
    // The two table results come from a round that only fetched the partition table; the browser's
    // request is still to be sent, so they are not reported as a failed transaction.
    if (rc == OV_DWLM_UPDATED) {
        OV_LOG_DEBUG("ov_common: orvaneHandleRequest: Updated DWLM table retrieved from '%s'on host '%s'", server,
                     host);
    } else if (rc == OV_DWLM_NOT_UPDATED) {
        OV_LOG_ERROR(
            "ov_common: orvaneHandleRequest: Failed to retrieve update DWLM table retrieved from '%s'on host "
            "'%s'; using WLM to route request",
            server, host);
    } else if (logEnabled(ovLog, LOG_ERROR)) {
        logError(ovLog,
                 "ov_common: orvaneHandleRequest: Failed to execute the transaction to '%s'on host '%s'; will try "
                 "another one",
                 server, host);
    }
}

// Gives "-1" when there is no group, no stored version or an empty one, so the server is always
// told some version.
std::string storedVersion(ServerGroup* group) {
    std::optional<std::string> version = group ? serverGroupGetDwlmVersion(group) : std::nullopt;
    return version && !version->empty() ? *version : std::string("-1");
}

// Sends the request of this attempt (or the partition-table request); a
// result code.
int sendRequest(OVRequest* request, Stream* stream) {
    HTRequest* message = htclientGetRequest(request->client);
    ServerGroup* group = request->serverGroup;
    // These defaults hold for a request without a server group: no size limit, and a buffer of
    // 65536 bytes.
    int32_t postSizeLimit = -1;
    int32_t postBufferSize = 65536;
    if (group) {
        postSizeLimit = serverGroupGetPostSizeLimit(group);
        postBufferSize = serverGroupGetPostBufferSize(group);
        const RequestInfo* info = request->requestInfo;
        // A retry value set for this request goes before the group's, and it is applied anew for
        // each attempt.
        htclientSetRetryLimit(request->client, info->serverIOTimeoutRetryOverrideSet
                                                   ? info->serverIOTimeoutRetryOverride
                                                   : serverGroupGetServerIOTimeoutRetry(group));
    }
    // In this state only the table is asked for. The browser's request and its body are not
    // touched, so a later round can still send them.
    if (request->requestInfo->dwlmStatus == DWLM_GET_TABLE)
        return orvaneGetDWLMTable(stream, storedVersion(group).c_str());
    // Replaced, not added: an earlier attempt may have sent another version.
    htrequestReplaceHeaderNamed(message, "_OV_HAPRT_WLMVERSION", storedVersion(group).c_str());
    // Gives htrequestWrite access to the browser's body without tying it to the web server: each
    // function gets the RequestInfo that orvaneCreateClient stored in the message and goes through
    // ovCallbacks.
    const HTBodySource browserBody{
        [](void* info, char* buffer, int capacity, int* count) {
            // A missing callback counts as a client error, which ends the request instead of
            // trying another server.
            return ovCallbacks && ovCallbacks->read_body
                       ? ovCallbacks->read_body(static_cast<RequestInfo*>(info), buffer, capacity, count)
                       : OV_CLIENT_ERROR;
        },
        [](void* info, bool chunked) {
            // The flag is kept in the same RequestInfo that is passed to read_body, so that
            // callback can see it.
            if (info) static_cast<RequestInfo*>(info)->bodyChunked = chunked ? 1 : 0;
        },
        htrequestGetRequestInfo(message),
        [](void* info, int pipe, int capacity, int* moved) {
            *moved = 0;
            // Relaying through a pipe is optional: without the callback the answer is
            // HT_BODY_NOT_RELAYED with moved at 0.
            return ovCallbacks && ovCallbacks->relay_body
                       ? ovCallbacks->relay_body(static_cast<RequestInfo*>(info), pipe, capacity, moved)
                       : HT_BODY_NOT_RELAYED;
        }};
    return htrequestWrite(message, stream, &browserBody, postSizeLimit, postBufferSize);
}

// Takes a partition table the server sent along and keeps it from the
// browser; whether the answer carried one.
bool takePartitionTable(OVRequest* request, HTResponse* response) {
    const char* table = htresponseGetHeader(response, "$OVPT");
    if (!table) return false;
    const char* version = htresponseGetHeader(response, "_OV_HAPRT_WLMVERSION");
    ServerGroup* group = request->serverGroup;
    if (group) {
        const std::optional<std::string> stored = serverGroupGetDwlmVersion(group);
        // The table is taken over only when its version differs from the stored one: stored "7"
        // and new "7" changes nothing, new "8" updates. If either version is missing, they cannot
        // be compared and the table is taken.
        if (!stored || !version || *stored != version) {
            OV_LOG_DEBUG(" ov_common: orvaneExecute: stored: '%s' new: '%s'", stored ? stored->c_str() : "null",
                         version ? version : "null");
            dwlmUpdateTable(group, table, version);
        }
    }
    // Removed only now, after dwlmUpdateTable has used both texts, and also when the table was not
    // needed, because the browser should not get it either way.
    htresponseSetHeader(response, "$OVPT", nullptr);
    if (version) htresponseSetHeader(response, "_OV_HAPRT_WLMVERSION", nullptr);
    return true;
}

// The outcome of a head that could not be read.
int readFailure(OVRequest* request, bool reused, bool timedOut) {
    HTRequest* message = htclientGetRequest(request->client);
    // A reused connection may have been closed by the server while idle, which says little about
    // the server itself, so this case is kept apart from a failure on a new connection.
    if (reused && htrequestGetStreamRetryable(message)) {
        if (!timedOut && htrequestGetStreamRetryable(message) == 1)
            OV_LOG_DEBUG(
                "ov_common: orvaneExecute: Failed to read from an old stream; probably Keep-Alive timeout fired");
        // The other idle connections of this transport may be just as old, so they are closed too
        // and a repeat does not pick up one of them.
        closeKeepAliveStreams(request->transport);
        return ServerActionfromReadRC(request, request->client, timedOut);
    }
    if (!timedOut)
        OV_LOG_ERROR(
            "ov_common: orvaneExecute: Failed to read from a new stream; App Server may have gone down during read");
    // Set before ServerActionfromReadRC is called, which gets the request and chooses the result
    // code.
    htrequestSetStreamRetryable(message, 0);
    return ServerActionfromReadRC(request, request->client, timedOut);
}

}  // namespace

// Separates results that are final for the browser's request from those that send
// orvaneWriteRequestReadResponse on to another server. Codes not listed, such as OV_SERVER_ERROR
// and the two table results, go on.
bool orvaneResultEndsRequest(int rc) {
    switch (rc) {
        case OV_OK:
        case OV_BAD_REQUEST:
        case OV_CLIENT_ERROR:
        case OV_POST_TOO_LARGE:
        case OV_NO_RETRY:
        case OV_DOWN_NO_RETRY:
        case OV_TIMEOUT_NO_RETRY:
        case OV_TIMEOUT_DOWN_NO_RETRY:
            return true;
        default:
            return false;
    }
}

// Makes one attempt on the server and transport already chosen in request. The loop repeats only
// on this same server, after a reused connection turned out to be dead; everything else is
// returned for the caller to judge. After OV_OK the client still holds the stream.
int orvaneExecute(OVRequest* request, int waitForContinue, int64_t connectTimeout, int64_t ioTimeout,
                  int useExtendedHandshake, int64_t connectionTTL, int useExistingStream) {
    RequestInfo* info = request->requestInfo;
    HTClient* client = request->client;
    HTRequest* message = htclientGetRequest(client);
    Transport* transport = request->transport;
    OV_LOG_DEBUG(
        "ov_common: orvaneExecute: Executing the transaction with the app server reqInfo is %suseExistingStream=%d, "
        "client->stream=%p",
        info ? "OK" : "NULL", useExistingStream, static_cast<void*>(htclientGetStream(client)));
    int rc = OV_OK;
    bool reused = false;
    // A stale pooled stream is replaced once by a fresh connection to the
    // same server when the answer could not be read.
    bool staleReadRetried = false;
    Stream* stream = nullptr;
    for (;;) {
        if (rc != OV_CLIENT_ERROR) orvaneSetState(info, 2);
        int isNew = 0;
        // Here isNew stays 0, so the client's own stream counts as reused in the failure handling
        // below.
        if (useExistingStream && htclientGetStream(client)) {
            stream = htclientGetStream(client);
            OV_LOG_DEBUG("ov_common: orvaneExecute: Using existing stream with socket %d", streamGetSocket(stream));
        } else {
            stream = orvaneGetStream(transport, info, &rc, &isNew, connectTimeout, ioTimeout, useExtendedHandshake,
                                     connectionTTL, request->config);
        }
        // The extended handshake can leave a stream whose socket the server has already closed. It
        // is given up before anything is written, and the replacement is asked for without the
        // handshake.
        if (useExtendedHandshake && stream && orvaneSocketIsClosed(streamGetSocket(stream))) {
            OV_LOG_DEBUG("ov_common: orvaneExecute: Destroying ExtendedHandshake stream; socket already closed");
            // A stream the client holds is given up through the client, so that it keeps no
            // pointer to it; one it does not hold yet is destroyed directly.
            if (stream == htclientGetStream(client))
                htclientSetStream(client, nullptr);
            else
                destroyStream(stream);
            stream = orvaneGetStream(transport, info, &rc, &isNew, connectTimeout, ioTimeout, 0, connectionTTL,
                                     request->config);
        }
        if (!stream) {
            OV_LOG_ERROR("ov_common: orvaneExecute: Failed to create the stream");
            return rc;
        }
        reused = !isNew;
        if (stream != htclientGetStream(client)) htclientSetStream(client, stream);
        htrequestSetWaitForContinue(message, waitForContinue);
        // The ARM transaction is blocked while the back end has the request.
        const OVReqMetrics* metrics = configGetReqMetrics(request->config);
        startArmBlock(metrics, info);
        // The counters run for the whole life of a connection, so only the difference belongs to
        // this request: 5000 before and 5800 after makes 800 bytes.
        const int64_t sentBefore = rsent(streamGetIOHandle(stream));
        rc = sendRequest(request, stream);
        const int64_t sent = rsent(streamGetIOHandle(stream)) - sentBefore;
        reqMetricsDetailAddBytesIn(static_cast<OVReqMetricsDetail*>(info->reqMetricsDetail), sent);
        // Counted before the result is looked at, so the bytes of a failed write are included.
        serverCountBytes(request->server, 0, sent);
        if (rc == OV_OK) {
            OV_LOG_DEBUG("ov_common: orvaneExecute: Wrote the request; reading the response (timeout %d)",
                         static_cast<int>(ioTimeout));
            HTResponse* response = htclientGetResponse(client);
            // Used twice: for the byte count and, after a failed read, to tell whether any part of
            // an answer arrived.
            const int64_t receivedBefore = rreceived(streamGetIOHandle(stream));
            const bool read = htresponseRead(response, stream) == 1;
            stopArmBlock(metrics, info);
            const bool timedOut = orvaneStreamTimedOut(stream);
            serverCountBytes(request->server, rreceived(streamGetIOHandle(stream)) - receivedBefore, 0);
            if (!read) {
                // Only a pooled connection that the server had closed while
                // it was idle (not a byte of answer, no time-out) is stale;
                // any other failure goes to the next server, never twice to
                // this one.  Judged before the classification may destroy
                // the stream.
                const bool stale = !timedOut && rreceived(streamGetIOHandle(stream)) == receivedBefore;
                rc = readFailure(request, reused, timedOut);
                // All conditions must hold for a second try on this server. Clearing
                // useExistingStream makes the next round ask orvaneGetStream, and staleReadRetried
                // allows this once, so another dead connection goes back to the caller.
                if (rc == OV_RETRY && reused && stale && !staleReadRetried) {
                    OV_LOG_DEBUG(
                        "ov_common: orvaneExecute: Failed to read with an old stream, retrying on same server.");
                    staleReadRetried = true;
                    useExistingStream = 0;
                    continue;
                }
                return rc;
            }
            const bool tableReceived = takePartitionTable(request, response);
            if (info->dwlmStatus == DWLM_GET_TABLE) {
                // Leaving DWLM_GET_TABLE makes the caller's next round send the browser's own
                // request, whether or not a table came.
                info->dwlmStatus = tableReceived ? DWLM_TABLE_UPDATED : DWLM_TABLE_NOT_RECEIVED;
                // This answer belonged to the table request, so its connection is dropped and not
                // kept for the browser's answer.
                htclientSetStream(client, nullptr);
                OV_LOG_DEBUG(tableReceived
                                 ? "ov_common: orvaneExecute: Updated DWLM table received; dwlmStatus = %d"
                                 : "ov_common: orvaneExecute: Did not receive updated DWLM table; dwlmStatus = %d",
                             info->dwlmStatus);
                return tableReceived ? OV_DWLM_UPDATED : OV_DWLM_NOT_UPDATED;
            }
            if (logEnabled(ovLog, LOG_DEBUG)) {
                logDebug(ovLog, "ov_common: orvaneExecute: Read the response; breaking out of loop");
                logDebug(ovLog, "ov_common: orvaneExecute: Done with Request to app server processing");
            }
            return OV_OK;
        }

        stopArmBlock(metrics, info);
        // Both questions read the stream, so they must be asked before the client gives it up two
        // lines below.
        const bool writeTimedOut = orvaneStreamTimedOut(stream);
        const bool handshakeFailed = (rerror(streamGetIOHandle(stream)) & RIO_HANDSHAKE_TIMEOUT) != 0;
        htclientSetStream(client, nullptr);
        useExistingStream = 0;
        // The browser's side failed or broke the body rules, and another server would meet the
        // same request, so the code is returned as it is.
        if (rc == OV_CLIENT_ERROR || rc == OV_POST_TOO_LARGE || rc == OV_BAD_REQUEST) {
            OV_LOG_WARN("ov_common: orvaneExecute: Error reading post data from client");
            return rc;
        }
        if (reused) closeKeepAliveStreams(transport);
        // The server did not get as far as taking the request, so it is marked retryable and the
        // caller can go to another server.
        if (handshakeFailed) {
            OV_LOG_DETAIL("SSL handhshake, Extended Handshake, or 100-Continue timed out for %s:%d",
                          logText(transportGetHostname(transport)), transportGetPort(transport));
            htrequestSetStreamRetryable(message, 1);
            return OV_SERVER_ERROR;
        }
        // Staying on this server needs a reused connection, a retryable request and no time-out.
        // Otherwise the attempt ends here: OV_NO_RETRY is kept and ends the request, while any
        // other code becomes OV_SERVER_ERROR and leads to the next server.
        if (!reused || !htrequestGetStreamRetryable(message) || writeTimedOut) {
            if (rc != OV_NO_RETRY) {
                rc = OV_SERVER_ERROR;
                htrequestSetStreamRetryable(message, 1);
            }
            OV_LOG_DEBUG(
                "ov_common: orvaneExecute: Failed to write with a %s stream; App Server may have gone down during "
                "write %s %s",
                reused ? "existing" : "new", writeTimedOut ? "(write timed out)" : "",
                rc == OV_NO_RETRY ? "(will not retry)" : "(will retry)");
            return rc;
        }
        // The idle connections are closed and useExistingStream is 0, so the next round asks for
        // another stream. As soon as a write fails on a new one, the test above ends the loop.
        OV_LOG_DEBUG("ov_common: orvaneExecute: Failed to write with an old stream, retrying on same server.");
    }
}

// Tries servers until a result is final or the attempts are used up. With reuseStream set,
// request->server must already be chosen and the client must hold its stream; the first round then
// uses these, and later rounds choose as usual.
int orvaneWriteRequestReadResponse(OVRequest* request, int64_t ioTimeout, int reuseStream) {
    RequestInfo* info = request->requestInfo;
    OV_LOG_DEBUG("ov_common: orvaneWriteRequestReadResponse: Enter reqInfo is %s", info ? "OK" : "NULL");
    ServerGroup* group = request->serverGroup;
    // The destinations of a workload-management library are not servers of
    // the configuration: the library's own loop tries them.
    if (!reuseStream && configHasCustomWLM(request->config)) return orvaneWlmWriteRequestReadResponse(request);
    if (!group) return OV_NO_SERVER;
    const int32_t servers = serverGroupGetNumServers(group);
    int32_t attempts = 0;
    int32_t tableAttempts = 0;
    // Returned as it is when no round runs at all, for example for a group with no servers.
    int last = OV_NO_RETRY;
    bool existing = reuseStream != 0;
    // The first round skips orvaneFindServer, so the use of the server is counted here instead,
    // under the group's mutex; recordOutcome then follows as in any other round.
    if (existing) {
        MutexGuard guard(group->mutex);
        lockedServerGroupUseServer(request->server, 1, 0, serverGroupIgnoreAffinityRequests(group));
        serverGroupIncrementConnectionCount(request->server);
    }
    for (bool first = true;; first = false) {
        if (!(existing && first)) {
            // Request rounds and table rounds are counted apart. In a group of 3 servers the loop
            // stops after 3 request rounds or after 3 table rounds, and a first round on a reused
            // stream counts as one.
            if (attempts >= servers || tableAttempts > servers - 1) break;
            const int rc = orvaneFindServer(request);
            if (rc != OV_OK) {
                OV_LOG_ERROR("ov_common: orvaneWriteRequestReadResponse: Failed to find a server");
                return rc;
            }
        }
        if (info->dwlmStatus == DWLM_GET_TABLE)
            ++tableAttempts;
        else
            ++attempts;
        request->tried.add(request->server);
        int rc = orvaneFindTransport(request);
        if (rc != OV_OK) {
            OV_LOG_ERROR("ov_common: orvaneWriteRequestReadResponse: Failed to find a transport");
            // The selection counted the server as in use.
            recordOutcome(request, rc);
            return rc;
        }
        Server* server = request->server;
        // -1 asks for the server's own time-out; any other value, 0 included, is passed on.
        const int64_t timeout = ioTimeout == -1 ? orvaneServerIOTimeout(server, info) : ioTimeout;
        const bool usedExisting = existing && first;
        rc = orvaneExecute(request, serverGetWaitForContinue(server), serverGetConnectTimeout(server), timeout,
                           serverGetUseExtendedHandshake(server), transportGetConnectionTTL(request->transport),
                           usedExisting ? 1 : 0);
        last = rc;
        // The same test as at the top of the loop, now with this round counted, so it tells
        // whether another round can follow. With 2 busy servers, the first round goes on and the
        // second turns its busy result into OV_OK.
        const bool exhausted = attempts >= servers || tableAttempts > servers - 1;
        if (rc == OV_SERVER_BUSY && !usedExisting && exhausted) {
            // The last busy answer goes to the browser.
            rc = OV_OK;
        } else if (rc == OV_SERVER_BUSY) {
            recordOutcome(request, rc);
            serverCountFailover(server);
            htclientSetStream(request->client, nullptr);
            continue;
        }
        recordOutcome(request, rc);
        if (orvaneResultEndsRequest(rc)) {
            if (rc != OV_CLIENT_ERROR) orvaneSetState(info, 0);
            return rc;
        }
        logAttemptFailure(request, rc);
        // A round that fetched the table is no failover, because the browser's request had not
        // been sent to that server.
        if (rc != OV_DWLM_UPDATED && rc != OV_DWLM_NOT_UPDATED) serverCountFailover(server);
    }
    OV_LOG_ERROR("ov_common: orvaneWriteRequestReadResponse: Failed to find an app server to handle this request");
    // The table results have a meaning only inside this loop; if the rounds ran out on one, the
    // caller gets a plain server error.
    if (last == OV_DWLM_UPDATED || last == OV_DWLM_NOT_UPDATED) last = OV_SERVER_ERROR;
    if (last != OV_CLIENT_ERROR) orvaneSetState(info, 0);
    return last;
}
