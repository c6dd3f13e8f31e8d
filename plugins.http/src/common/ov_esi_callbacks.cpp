// The ESI engine's callback table on the core's request records: every
// header, exchange, body piece and log line of the engine passes here.
// The core's setters report success as 1; the table reports it as 0.
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cstdarg>
#include <mutex>
#include <string>

#include "esiCallbacks.h"
#include "lib_ascii.h"
#include "lib_htclient.h"
#include "lib_htheader.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_mutex.h"
#include "lib_stream.h"
#include "ov_common.h"
#include "ov_common_timeout.h"
#include "ov_config.h"
#include "ov_esi_internal.h"
#include "ov_list.h"
#include "ov_log.h"
#include "ov_reqmetrics.h"
#include "ov_request.h"
#include "ov_request_info.h"
#include "ov_result.h"
#include "ov_server.h"
#include "ov_server_group.h"
#include "ov_transport.h"

namespace {

// Adapts the ESI engine's opaque request handles to the core's OVRequest, through a table of
// functions that the engine calls. An exchange usually runs in this order: set up the outgoing
// message, call writeRequestReadResponse, read status, headers and body pieces from the client's
// response, then end the stream. Page output takes another way, through ovCallbacks to the web
// server. The connection belongs to the request's client until a function here takes it away, and
// monitorStreamMutex orders the reading thread against ovEsiWakeMonitor.
OVRequest* of(EsiCoreRequest* request) { return static_cast<OVRequest*>(request); }
HTRequest* outgoing(EsiCoreRequest* request) { return htclientGetRequest(of(request)->client); }
HTResponse* incoming(EsiCoreRequest* request) { return htclientGetResponse(of(request)->client); }
// Any nonzero core result becomes 0, and 0 becomes -1. A negative result would therefore pass as
// success, so this suits only setters that report failure as 0.
int status(int coreResult) { return coreResult ? 0 : -1; }

EsiCoreRequest* coreRequestCreate() { return requestCreate(); }
void coreRequestDestroy(EsiCoreRequest* request) { requestDestroy(of(request)); }

// Decides whether the connection is kept for later requests or closed. With no transport or no
// stream there is nothing to settle, and the request is left as it was.
void requestStreamEnd(EsiCoreRequest* request) {
    OVRequest* core = of(request);
    Stream* stream = core->client ? htclientGetStream(core->client) : nullptr;
    if (!core->transport || !stream) return;
    // Detached before its fate is decided: from here on the stream belongs either to the
    // transport's queue or to destroyStream, and the request can no longer reach it.
    htclientTakeStream(core->client);
    const int socket = streamGetSocket(stream);
    const char* host = logText(transportGetHostname(core->transport));
    const int port = transportGetPort(core->transport);
    // The order matters: a stream already marked as closing is not flushed, and the timeout is
    // tested last so that one hit during the flush also counts. Only a stream that passes all
    // three tests goes back to the queue.
    if (!streamIsClosing(stream) && flushStream(stream) == 1 && !orvaneStreamTimedOut(stream)) {
        OV_LOG_DEBUG("ov_esi: requestStreamEnd: socket %d was added back to %s:%d queue", socket, host, port);
        transportStreamEnqueue(core->transport, stream);
    } else {
        OV_LOG_DEBUG("ov_esi: requestStreamEnd: socket %d to %s:%d will be closed", socket, host, port);
        destroyStream(stream);
    }
}

const char* getServerGroup(EsiCoreRequest* request) {
    assert(of(request)->serverGroup && "an ESI request always has a server group");
    return serverGroupGetName(of(request)->serverGroup);
}

// An unknown name gives -1 and leaves the request with the group it had.
int setServerGroup(EsiCoreRequest* request, const char* name) {
    ServerGroup* group = configGetServerGroup(of(request)->config, name);
    if (!group) return -1;
    requestSetServerGroup(of(request), group);
    return 0;
}

int markedUpServers(EsiCoreRequest* request) {
    ServerGroup* group = of(request)->serverGroup;
    assert(group && "an ESI request always has a server group");
    return serverGroupGetNumberOfMarkedUpServers(group);  // takes the group's lock itself
}

const char* getServer(EsiCoreRequest* request) {
    assert(of(request)->server && "asked only after an exchange");
    return serverGetName(of(request)->server);
}

EsiCoreVHostGroup* getVHostGroup(EsiCoreRequest* request) { return of(request)->vhostGroup; }
int setVHostGroup(EsiCoreRequest* request, EsiCoreVHostGroup* group) {
    requestSetVhostGroup(of(request), static_cast<VHostGroup*>(group));
    return 0;
}

const char* getMethod(EsiCoreRequest* request) { return of(request)->requestInfo->method; }
int setMethod(EsiCoreRequest* request, const char* method) {
    if (!htrequestSetMethod(outgoing(request), method)) return -1;
    // The request info is pointed at the method the message now holds, because getMethod and the
    // HEAD test in readResponseBody look there and not in the message.
    of(request)->requestInfo->method = htrequestGetMethod(outgoing(request));
    return 0;
}

const char* getScheme(EsiCoreRequest* request) { return of(request)->requestInfo->extRequestInfo.scheme; }
int setScheme(EsiCoreRequest* request, const char* scheme) {
    // Only the pointer is stored, so the caller's text must live as long as this request info is
    // read.
    of(request)->requestInfo->extRequestInfo.scheme = scheme;
    return 0;
}

const char* getUrl(EsiCoreRequest* request) { return of(request)->requestInfo->encodedUri; }
// Writes to the outgoing message, whereas getUrl reads the request info; nothing here carries the
// new URL from one to the other.
int setUrl(EsiCoreRequest* request, const char* url) { return status(htrequestSetURL(outgoing(request), url)); }
const char* getQuery(EsiCoreRequest* request) { return of(request)->requestInfo->queryString; }
// The message layer keeps no empty query: an empty text clears it.
int setQuery(EsiCoreRequest* request, const char* query) {
    return status(htrequestSetQueryString(outgoing(request), query && *query ? query : nullptr));
}

int64_t getContentLength(EsiCoreRequest* request) { return htrequestGetContentLength(outgoing(request)); }
int setContentLength(EsiCoreRequest* request, int32_t length) {
    return status(htrequestSetContentLength(outgoing(request), length));
}

const char* getRequestHeader(EsiCoreRequest* request, const char* name) {
    return htrequestGetHeader(outgoing(request), name);
}
int setRequestHeader(EsiCoreRequest* request, const char* name, const char* value) {
    // Tested with > 0 instead of going through status(), which would turn a negative result into
    // success.
    return htrequestSetHeader(outgoing(request), name, value) > 0 ? 0 : -1;
}

// Returns the first value only, so further values of a repeated cookie are dropped. Null means
// that the message gave no list for this name.
const char* getCookie(EsiCoreRequest* request, const char* name) {
    List* values = htrequestGetCookieValue(outgoing(request), name);
    if (!values) return nullptr;
    ListElement* iter = nullptr;
    const char* value = static_cast<const char*>(listGetHead(values, &iter));
    listDestroy(values);
    return value;
}
int setCookie(EsiCoreRequest* request, const char* cookie) {
    return status(htrequestSetCookie(outgoing(request), cookie));
}

// A connection is reused only when the request still holds one.
int writeRequestReadResponse(EsiCoreRequest* request, int ioTimeout, int reuseStream) {
    // A stream alone is not enough: without a server the request does not say whom the connection
    // leads to. If the engine asks for reuse but either is lacking, 0 is passed and the core is
    // not told to reuse.
    const bool hasStream = htclientGetStream(of(request)->client) != nullptr && of(request)->server != nullptr;
    // The core's result goes back unchanged, not through status(), so the engine sees the core's
    // own codes here.
    return orvaneWriteRequestReadResponse(of(request), ioTimeout, reuseStream && hasStream ? 1 : 0);
}

int writeRequestBody(EsiCoreRequest* request, const char* bytes, int length) {
    Stream* stream = htclientGetStream(of(request)->client);
    // A body can only follow an exchange that left a stream on the client. A length of 0 is let
    // through; a negative one is refused.
    if (!stream || length < 0) return -1;
    return htrequestWriteBody(outgoing(request), stream, bytes, length) ? 0 : -1;
}

int getResponseStatus(EsiCoreRequest* request) { return htresponseGetReturnCode(incoming(request)); }
int setResponseStatus(EsiCoreRequest* request, int code) {
    return status(htresponseSetReturnCode(incoming(request), code));
}
int64_t getResponseContentLength(EsiCoreRequest* request) { return htresponseGetContentLength(incoming(request)); }
const char* getResponseMessage(EsiCoreRequest* request) { return htresponseGetMessage(incoming(request)); }
int setResponseMessage(EsiCoreRequest* request, const char* message) {
    return status(htresponseSetMessage(incoming(request), message));
}
const char* getResponseHeader(EsiCoreRequest* request, const char* name) {
    return htresponseGetHeader(incoming(request), name);
}
int setResponseHeader(EsiCoreRequest* request, const char* name, const char* value) {
    return htresponseSetHeader(incoming(request), name, value) > 0 ? 0 : -1;
}
// Valid indexes run from 0 to the header count minus 1, and null is returned outside them, so a
// caller can walk upwards until null. With 3 headers, index 2 is the last and 3 gives null. *value
// is written only when a name is returned, and value itself may be null.
const char* getResponseHeaderAtIndex(EsiCoreRequest* request, int index, const char** value) {
    if (index < 0 || index >= htresponseGetNumHeaders(incoming(request))) return nullptr;
    const HTHeader* header = htresponseGetHeaderAtIndex(incoming(request), index);
    if (!header) return nullptr;
    if (value) *value = htheaderGetValue(header);
    return htheaderGetName(header);
}

// A monitor's stream is destroyed by the thread that reads it when the
// servlet's answer breaks off, while a shutdown may be waking that monitor
// from another thread through the same stream: the two take turns.
std::mutex monitorStreamMutex;

// A body that broke off charges the server as the core's relay does.
void chargeServer(OVRequest* core, Stream* stream) {
    // Read before the call below, since handling the failed read may destroy the stream.
    const int timedOut = orvaneStreamTimedOut(stream) ? 1 : 0;
    int outcome;
    {
        // The inner block ends this lock before the group's mutex is taken, so a shutdown waking a
        // monitor need not wait while this thread queues for the group.
        std::lock_guard<std::mutex> guard(monitorStreamMutex);
        outcome = ServerActionfromReadRC(core, core->client, timedOut);
    }
    if (!core->server) return;
    MutexGuard guard(core->serverGroup ? core->serverGroup->mutex : nullptr);
    serverSetFailoverStatusJustMarkDown(core->server, outcome);
}

// Hands out one piece of the body per call and puts its size in *length. A negative size reaches
// the engine as it is and means the body broke off.
const char* readResponseBody(EsiCoreRequest* request, int* length) {
    OVRequest* core = of(request);
    const char* method = core->requestInfo->method;
    // An answer to HEAD has no body even if it carries a Content-Length, so a read would wait for
    // bytes that never come.
    if (method && asciiEqualsNoCase(method, "HEAD")) {
        OV_LOG_DEBUG("ESI: readResponseBody: Head request so no body to read");
        *length = 0;
        return nullptr;
    }
    Stream* stream = htclientGetStream(core->client);
    int32_t read = 0;
    const char* piece = htresponseReadBody(incoming(request), stream, configGetResponseChunkSize(core->config), &read);
    *length = read;
    // Comes after the read and only for a negative count; an end of body with 0 bytes charges
    // nobody. The stream must not be used after this call.
    if (read < 0) chargeServer(core, stream);
    OV_LOG_DEBUG("ov_esi: readResponseBody, len_p=%d", read);
    return piece;
}

int writeResponseHeaders(EsiCoreRequest* request) {
    return ovCallbacks->write_headers(of(request)->requestInfo, incoming(request));
}

int writeResponseBody(EsiCoreRequest* request, const char* bytes, int length) {
    if (length < 0) return -1;
    RequestInfo* info = of(request)->requestInfo;
    const int rc = ovCallbacks->write_body(info, bytes, length);
    if (rc == OV_OK) reqMetricsDetailAddBytesOut(static_cast<OVReqMetricsDetail*>(info->reqMetricsDetail), length);
    // A client error is reported as 0, so the engine carries on as if the piece had been written,
    // though its bytes were not counted above. Other codes pass unchanged.
    return rc == OV_CLIENT_ERROR ? 0 : rc;
}

int killESISocket(EsiCoreRequest* request) {
    HTClient* client = of(request)->client;
    // Taking the stream makes a second call harmless: it finds none and returns 0.
    Stream* stream = client ? htclientTakeStream(client) : nullptr;
    if (!stream) return 0;
    const int socket = streamGetSocket(stream);
    const int shut = ::shutdown(socket, SHUT_RDWR);
    OV_LOG_DEBUG("ov_esi: killESISocket: shutdown the socket =%d=  rc=%d=", socket, shut);
    // The stream goes with its socket, so that no later end of the request
    // can hand a closed (or reused) descriptor back to a pool.
    destroyStream(stream);
    OV_LOG_DEBUG("ov_esi: killESISocket: closed the socket =%d= rc=%d=", socket, 0);
    return 0;
}

// The log pointer is loaded once, so the level test and the write use the same log even if ovLog
// is changed in between.
void logAtLevel(uint32_t level, const char* format, va_list args) {
    Log* log = ovLog.load();
    if (logEnabled(log, level)) logLog(log, level, format, args);
}

// The engine's log slots take a format but no level, so each level needs a function of its own. A
// variadic function cannot pass its "..." on, hence the va_list handed to logAtLevel.
#define OV_ESI_LOGGER(name, level)       \
    void name(const char* format, ...) { \
        va_list args;                    \
        va_start(args, format);          \
        logAtLevel(level, format, args); \
        va_end(args);                    \
    }
OV_ESI_LOGGER(logEsiError, LOG_ERROR)
OV_ESI_LOGGER(logEsiWarn, LOG_WARNING)
OV_ESI_LOGGER(logEsiStats, LOG_STATS)
OV_ESI_LOGGER(logEsiDetail, LOG_DETAIL)
OV_ESI_LOGGER(logEsiDebug, LOG_DEBUG)
OV_ESI_LOGGER(logEsiTrace, LOG_TRACE)
#undef OV_ESI_LOGGER

}  // namespace

// The entries are matched by position and must follow the member order of EsiCallBacks. Many
// neighbours share a signature, such as setMethod, setScheme and setUrl, so a swapped pair would
// still compile. The extern is needed because a const at namespace scope is otherwise visible only
// in its own source file.
extern const EsiCallBacks esiCallBacks = {
    coreRequestCreate,
    ovEsiRequestCopy,
    ovEsiRequestDup,
    coreRequestDestroy,
    requestStreamEnd,
    getServerGroup,
    setServerGroup,
    markedUpServers,
    getServer,
    getVHostGroup,
    setVHostGroup,
    getMethod,
    setMethod,
    getScheme,
    setScheme,
    getUrl,
    setUrl,
    getQuery,
    setQuery,
    getContentLength,
    setContentLength,
    getRequestHeader,
    setRequestHeader,
    getCookie,
    setCookie,
    writeRequestReadResponse,
    writeRequestBody,
    getResponseStatus,
    setResponseStatus,
    getResponseContentLength,
    getResponseMessage,
    setResponseMessage,
    getResponseHeader,
    setResponseHeader,
    getResponseHeaderAtIndex,
    readResponseBody,
    writeResponseHeaders,
    writeResponseBody,
    killESISocket,
    logEsiError,
    logEsiWarn,
    logEsiStats,
    logEsiDetail,
    logEsiDebug,
    logEsiTrace,
};

// Looks at the stream without taking it, because the reading thread still owns and destroys it.
// The socket is shut down but not closed: the blocked read returns while the descriptor stays
// reserved. The lock keeps chargeServer from ending the stream between the lookup and the
// shutdown.
void ovEsiWakeMonitor(EsiCoreRequest* request) {
    std::lock_guard<std::mutex> guard(monitorStreamMutex);
    HTClient* client = of(request)->client;
    Stream* stream = client ? htclientGetStream(client) : nullptr;
    if (stream) ::shutdown(streamGetSocket(stream), SHUT_RDWR);
}
