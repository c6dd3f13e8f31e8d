// The back-end client of one request: the outgoing request message, the
// response message, the current stream and the retry count.  Lives in the
// request's pool; the stream it holds is destroyed when replaced.
#pragma once

#include <cstdint>

struct HTRequest;
struct HTResponse;
struct MPool;
struct Stream;

struct HTClient {
    HTRequest* request;
    HTResponse* response;
    Stream* stream;
    MPool* pool;
    int32_t retryLimit;
    int32_t retryCount;
};

HTClient* htclientCreate(MPool* pool, int32_t maxHeaders);
HTClient* htclientDup(const HTClient* client);
HTRequest* htclientGetRequest(const HTClient* client);
HTResponse* htclientGetResponse(const HTClient* client);
Stream* htclientGetStream(const HTClient* client);
// Destroys the stream held before and keeps the new one (may be null).
int htclientSetStream(HTClient* client, Stream* stream);
// Gives up the stream without destroying it (to return it to a pool).
Stream* htclientTakeStream(HTClient* client);
int htclientSetRetryLimit(HTClient* client, int32_t limit);
int32_t htclientGetRetryLimit(const HTClient* client);
int32_t htclientGetRetryCount(const HTClient* client);
int32_t htclientIncrementRetryCount(HTClient* client);
// 1 for a null client or a negative limit; 0 for limit 0; else whether the
// count is still below the limit.
int htclientRetryAllowed(const HTClient* client);
