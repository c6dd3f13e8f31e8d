// What a failed read of the back end's answer means for the server and for
// the request: mark the server down or not, try another server or not.

#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_mutex.h"
#include "ov_common.h"
#include "ov_common_timeout.h"
#include "ov_log.h"
#include "ov_request.h"
#include "ov_request_info.h"
#include "ov_result.h"
#include "ov_server.h"
#include "ov_server_group.h"
#include "lib_ascii.h"

namespace {

// A 503 proves the server alive: it is up again. Its weight stays as it
// is: a busy server given a full share would draw every further attempt of
// the requests whose other servers had used theirs.
void markAlive(ServerGroup* group, Server* server) {
    if (!server) return;  // a workload-management library's destination
    {
        MutexGuard guard(group ? group->mutex : nullptr);
        serverMarkAlive(server);
    }
    OV_LOG_WARN("ov_common: Received 503; server %s available\n", serverLogName(server));
}

int busyOutcome(HTRequest* message, ServerGroup* group) {
    const bool busyDown = group && serverGroupGetBusyDown(group);
    if (htrequestGetExpectContent(message) && !htrequestGetContentBuffered(message)) {
        if (!busyDown) return OV_OK;
        OV_LOG_TRACE(
            "ov_common: ServerActionfromReadRC: 503 received and custom property set; marking server down, no "
            "retry possible");
        return OV_DOWN_NO_RETRY;
    }
    if (!busyDown) return OV_SERVER_BUSY;
    OV_LOG_TRACE(
        "ov_common: ServerActionfromReadRC: 503 received and custom property set; marking server down, trying another");
    return OV_SERVER_ERROR;
}

bool isPostOrPut(const HTRequest* message) {
    const char* method = htrequestGetMethod(message);
    return method && (asciiEqualsNoCase(method, "POST") || asciiEqualsNoCase(method, "PUT"));
}

}  // namespace

int ServerActionfromReadRC(OVRequest* request, HTClient* client, int timedOut) {
    HTRequest* message = htclientGetRequest(client);
    HTResponse* response = htclientGetResponse(client);
    ServerGroup* group = request->serverGroup;
    Server* server = request->server;
    const RequestInfo* info = request->requestInfo;
    const bool down = orvaneServerIOTimeoutDown(server, info) != 0;

    // The reader reports a 503 whose head it read completely as a failure.
    if (response && htresponseGetReturnCode(response) == 503 && !response->errorSet) {
        markAlive(group, server);
        return busyOutcome(message, group);
    }
    if (group && serverGroupGetPostBufferSize(group) == 0 && isPostOrPut(message)) {
        OV_LOG_TRACE("ov_common: ServerActionfromReadRC: Request timed out.  Won't retry since PostBufferSize is 0.");
        return timedOut && down ? OV_DOWN_NO_RETRY : OV_NO_RETRY;
    }
    int rc;
    if (!htrequestGetExpectContent(message) || htrequestGetContentBuffered(message)) {
        if (!timedOut) {
            rc = htrequestGetStreamRetryable(message) == 1 ? OV_RETRY : OV_SERVER_ERROR;
        } else {
            const bool allowed = htclientRetryAllowed(client) != 0;
            if (allowed)
                rc = down ? OV_SERVER_ERROR : OV_RETRY;
            else
                rc = down ? OV_TIMEOUT_DOWN_NO_RETRY : OV_TIMEOUT_NO_RETRY;
            OV_LOG_ERROR(
                "ov_common: ServerActionfromReadRC: ServerIOTimeout fired. Time out %d. retry count %d. "
                "serverIOTimeoutRetry %d, retry %s, rc %d ",
                static_cast<int>(orvaneServerIOTimeout(server, info)), htclientGetRetryCount(client),
                htclientGetRetryLimit(client), allowed ? "YES" : "NO", rc);
            htclientIncrementRetryCount(client);
        }
    } else {
        rc = timedOut && down ? OV_DOWN_NO_RETRY : OV_NO_RETRY;
    }
    htclientSetStream(client, nullptr);
    return rc;
}
