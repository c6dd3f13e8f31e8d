// Partition tables: the private request that asks an application server for
// its group's table, and the fetch of a table when none is stored.
#include <optional>
#include <string>

#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_mutex.h"
#include "lib_rio.h"
#include "lib_stream.h"
#include "ov_common.h"
#include "ov_log.h"
#include "ov_request.h"
#include "ov_request_info.h"
#include "ov_result.h"
#include "ov_server.h"
#include "ov_server_group.h"
#include "ov_transport.h"

namespace {

// In seconds: awaitConnect multiplies the connect time-out by 1000 for its wait in milliseconds.
// Being above zero, the two values make orvaneGetStream connect without blocking and leave the
// socket non-blocking for the exchange.
constexpr int64_t TABLE_CONNECT_TIMEOUT = 5;
constexpr int64_t TABLE_IO_TIMEOUT = 10;

// The group's mutex is held for this one status change and not during the network exchange, so a
// slow server does not hold up others waiting for the lock.
void recordOutcome(ServerGroup* group, Server* server, int outcome) {
    MutexGuard guard(group->mutex);
    serverSetFailoverStatus(server, outcome);
}

// One try against the server just selected; true when the table question
// was settled (stored, or already current).
bool fetchFrom(OVRequest* request, Server* server) {
    ServerGroup* group = request->serverGroup;
    HTClient* client = request->client;
    // Must come before orvaneFindTransport, which reads the server from the request.
    request->server = server;
    const int transportRc = orvaneFindTransport(request);
    if (transportRc != OV_OK) {
        recordOutcome(group, server, transportRc);
        return false;
    }
    int rc = OV_OK;
    int isNew = 0;
    Stream* stream =
        orvaneGetStream(request->transport, request->requestInfo, &rc, &isNew, TABLE_CONNECT_TIMEOUT, TABLE_IO_TIMEOUT,
                        0, transportGetConnectionTTL(request->transport), request->config);
    // Recorded before the null check, so that a failed connection reaches the server's status as
    // well as a successful one.
    recordOutcome(group, server, rc);
    if (!stream) return false;
    htclientSetStream(client, stream);
    htrequestSetWaitForContinue(htclientGetRequest(client), serverGetWaitForContinue(server));
    // The question goes out with "-1" as its version, not the stored one; the stored version is
    // compared only once the answer is here.
    if (orvaneGetDWLMTable(stream, "-1") != OV_OK) {
        OV_LOG_DEBUG(
            "ov_common  :getPartitionTableForServerGroup : Failed to retrieved dwlmTable for server group from "
            "server %s.Trying another server",
            serverLogName(server));
        return false;
    }
    HTResponse* response = htclientGetResponse(client);
    if (htresponseRead(response, stream) != 1) return false;
    const char* table = htresponseGetHeader(response, "$OVPT");
    if (!table) {
        OV_LOG_ERROR("No table version found in partition table update. Requesting from another server.");
        return false;
    }
    const char* version = htresponseGetHeader(response, "_OV_HAPRT_WLMVERSION");
    const std::optional<std::string> stored = serverGroupGetDwlmVersion(group);
    // Only two versions that are both present and equal skip the update. With "17" stored and "17"
    // received the table stays; with nothing stored, or no version in the answer, it is replaced.
    if (stored && version && *stored == version) {
        OV_LOG_TRACE("Not updating table. Current version %s, obtained version %s", stored->c_str(), version);
        return true;
    }
    OV_LOG_DEBUG(" ov_common: getPartitionTableForServerGroup: stored: '%s' new: '%s'",
                 stored ? stored->c_str() : "null", version ? version : "null");
    dwlmUpdateTable(group, table, version);
    OV_LOG_DEBUG("ov_common : getPartitionTableForServerGroup : Retrieved dwlmTable for server group from server %s",
                 serverLogName(server));
    return true;
}

}  // namespace

void getPartitionTableForServerGroup(OVRequest* request) {
    ServerGroup* group = request->serverGroup;
    const int32_t servers = serverGroupGetNumServers(group);
    // As many tries as the group has servers: with 3 servers at most three selections, with none
    // no request at all. A selection that yields no server uses up its try, and the loop goes on.
    for (int32_t attempt = 0; attempt < servers; ++attempt) {
        int32_t status = SERVER_SELECTABLE;
        Server* server = NewserverGroupSelectServer(group, request->requestInfo->time, &status, request);
        if (server && fetchFrom(request, server)) break;
    }
    // Whatever the table answer left unread, its connection carries nothing
    // else.
    if (request->client) htclientSetStream(request->client, nullptr);
}

// OV_OK means that the request was written, not that it was answered; reading the answer is left
// to the caller. A null version is sent as an empty header value.
int orvaneGetDWLMTable(Stream* stream, const char* version) {
    OV_LOG_DEBUG("ov_common: orvaneGetDWLMTable: Sending request to get updated partition table");
    std::string text = "GET /_OV/PT HTTP/1.1\r\nHost: _OV_HAPART_WLMUPD:\r\n_OV_HAPRT_WLMVERSION: ";
    text += version ? version : "";
    text += "\r\n\r\n";
    const int length = static_cast<int>(text.size());
    bool written = writeBuffer(stream, text.data(), length) == length;
    if (written) {
        flushStreamOutput(stream);
        // A buffered write can fail as late as the flush, so the handle's write error is looked at
        // after it. A full count from writeBuffer alone would not prove that the request left.
        written = (rerror(streamGetIOHandle(stream)) & RIO_WRITE_ERROR) == 0;
    }
    if (!written) {
        OV_LOG_ERROR("ov_common: orvaneGetDWLMTable: Failed writing the partition table request");
        return OV_RETRY;
    }
    return OV_OK;
}
