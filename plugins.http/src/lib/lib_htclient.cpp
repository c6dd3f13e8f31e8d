/*
 * Builds a request's back-end client from pool memory and guards its stream and retry state.
 * Creation and duplication yield a client without a stream and with a retry count of zero. A
 * stream set here is destroyed when another replaces it, unless it was taken out first.
 */
#include "lib_htclient.h"

#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_stream.h"
#include "ov_log.h"

HTClient* htclientCreate(MPool* pool, int32_t maxHeaders) {
    OV_LOG_TRACE("lib_htclient: htclientCreate: Creating the client with no stream");
    HTClient* client = static_cast<HTClient*>(mpoolCalloc(pool, 1, sizeof(HTClient)));
    if (!client) return nullptr;
    client->request = htrequestCreate(pool, maxHeaders);
    // One test covers both parts: without a request no response is made, so a null response means
    // either failed.
    client->response = client->request ? htresponseCreate(pool, maxHeaders) : nullptr;
    if (!client->response) return nullptr;
    client->pool = pool;
    client->retryLimit = -1;
    return client;
}

HTClient* htclientDup(const HTClient* client) {
    if (!client) return nullptr;
    HTClient* copy = static_cast<HTClient*>(mpoolCalloc(client->pool, 1, sizeof(HTClient)));
    if (!copy) return nullptr;
    copy->request = htrequestDup(client->request);
    // The copy gets an empty response of its own, sized by the request's header limit; the retry
    // limit carries over, the count does not.
    copy->response = copy->request ? htresponseCreate(client->pool, client->request->maxHeaders) : nullptr;
    if (!copy->response) return nullptr;
    copy->pool = client->pool;
    copy->retryLimit = client->retryLimit;
    return copy;
}

HTRequest* htclientGetRequest(const HTClient* c) { return c ? c->request : nullptr; }
HTResponse* htclientGetResponse(const HTClient* c) { return c ? c->response : nullptr; }
Stream* htclientGetStream(const HTClient* c) { return c ? c->stream : nullptr; }

int htclientSetStream(HTClient* client, Stream* stream) {
    if (!client) return 0;
    // Setting the stream already held must not destroy it, or the client would keep a dangling
    // pointer.
    if (client->stream && client->stream != stream) destroyStream(client->stream);
    client->stream = stream;
    return 1;
}

Stream* htclientTakeStream(HTClient* client) {
    if (!client) return nullptr;
    Stream* stream = client->stream;
    // Cleared so that a later htclientSetStream cannot destroy a stream the caller now owns.
    client->stream = nullptr;
    return stream;
}

int htclientSetRetryLimit(HTClient* client, int32_t limit) {
    if (!client) return 0;
    client->retryLimit = limit;
    return 1;
}

int32_t htclientGetRetryLimit(const HTClient* c) { return c ? c->retryLimit : -1; }
int32_t htclientGetRetryCount(const HTClient* c) { return c ? c->retryCount : 0; }

int32_t htclientIncrementRetryCount(HTClient* client) { return client ? ++client->retryCount : 0; }

int htclientRetryAllowed(const HTClient* client) {
    if (!client || client->retryLimit < 0) return 1;
    if (client->retryLimit == 0) return 0;
    // With limit 2, counts 0 and 1 allow a retry and count 2 does not.
    return client->retryCount < client->retryLimit ? 1 : 0;
}
