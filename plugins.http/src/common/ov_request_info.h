// The host's description of one browser request (RequestInfo with its
// embedded client and connection details, ExtRequestInfo) and the table of
// callbacks through which the core reaches back into the host.
#pragma once

#include <cstdint>

struct MPool;
struct HTRequest;
struct HTResponse;

// Thirteen client and connection texts, all from the request's pool.
struct ExtRequestInfo {
    const char* authType;
    const char* clientCert;  // Base64 without line breaks or PEM marker lines
    const char* cipherSuite;
    const char* isSecure;  // "true" or "false"
    const char* protocol;
    const char* remoteAddr;
    const char* remoteHost;
    const char* remoteUser;
    const char* serverName;
    const char* serverPort;  // decimal text of logicalPort
    const char* scheme;      // "http" or "https"
    const char* sslSessionID;
    const char* rmCorrelator;
};

// Filled by the host before the core is called.  Strings belong to the host
// or to the request's pool; the record never frees one.
struct RequestInfo {
    const char* hostname;
    int32_t port;  // physical port of the connection
    const char* method;
    const char* uri;
    const char* encodedUri;
    const char* queryString;
    int64_t time;
    void* callbackArg;
    ExtRequestInfo extRequestInfo;
    void* reqMetricsDetail;
    void* reqMetricsCorrelator;
    MPool* pool;
    int32_t bodyChunked;
    int32_t logicalPort;
    void* armRequest;
    void* armHandle;
    int32_t dwlmStatus;
    int64_t serverIOTimeoutOverride;
    int32_t serverIOTimeoutOverrideSet;
    int32_t serverIOTimeoutRetryOverride;
    int32_t serverIOTimeoutRetryOverrideSet;
    int32_t useConnectTimeoutForHandshake;
};

// The host callback table.  read_body fills buffer with at most capacity
// bytes and reports the count in bytesRead.  write_body with the length
// OV_BODY_BROKEN_OFF (and no data) says that the application server broke
// off the body: the host ends the browser's connection without completing
// the answer's framing.
constexpr int OV_BODY_BROKEN_OFF = -1;

struct OVCallbacks {
    int (*get_headers)(RequestInfo* info, HTRequest* request, int removeSpecialHeaders);
    int (*get_extended_info)(RequestInfo* info);
    int (*read_body)(RequestInfo* info, char* buffer, int capacity, int* bytesRead);
    int (*write_headers)(RequestInfo* info, HTResponse* response);
    int (*write_body)(RequestInfo* info, const char* data, int length);
    int (*set_state)(RequestInfo* info, int state);
    // Optional (null in a host that cannot): moves at most capacity bytes of
    // a body delimited by length into the empty, non-blocking pipe, the
    // count in moved; read_body's statuses, or HT_BODY_NOT_RELAYED when the
    // body must be read instead (nothing was moved).
    int (*relay_body)(RequestInfo* info, int pipe, int capacity, int* moved);
};

// Installed once by the host at start-up, before any request.
extern OVCallbacks* ovCallbacks;

RequestInfo* requestInfoCreate();
int requestInfoInit(RequestInfo* info);
int requestInfoDestroy(RequestInfo* info);

const char* requestInfoGetHostname(const RequestInfo* info);
int32_t requestInfoGetPort(const RequestInfo* info);
const char* requestInfoGetMethod(const RequestInfo* info);
const char* requestInfoGetUri(const RequestInfo* info);
const char* requestInfoGetEncodedUri(const RequestInfo* info);
const char* requestInfoGetQueryString(const RequestInfo* info);
int64_t requestInfoGetTime(const RequestInfo* info);
void* requestInfoGetCallbackArg(const RequestInfo* info);
ExtRequestInfo* requestInfoGetExtRequestInfo(RequestInfo* info);
void* requestInfoGetReqMetricsDetail(const RequestInfo* info);
MPool* requestInfoGetPool(const RequestInfo* info);
int32_t requestInfoGetBodyChunked(const RequestInfo* info);
int32_t requestInfoGetLogicalPort(const RequestInfo* info);

int requestInfoSetHostname(RequestInfo* info, const char* hostname);
int requestInfoSetPort(RequestInfo* info, int32_t port);
int requestInfoSetMethod(RequestInfo* info, const char* method);
int requestInfoSetUri(RequestInfo* info, const char* uri);
int requestInfoSetEncodedUri(RequestInfo* info, const char* encodedUri);
int requestInfoSetQueryString(RequestInfo* info, const char* queryString);
int requestInfoSetTime(RequestInfo* info, int64_t time);
int requestInfoSetCallbackArg(RequestInfo* info, void* callbackArg);
int requestInfoSetReqMetricsDetail(RequestInfo* info, void* detail);
int requestInfoSetPool(RequestInfo* info, MPool* pool);
int requestInfoSetBodyChunked(RequestInfo* info, int32_t chunked);
int requestInfoSetLogicalPort(RequestInfo* info, int32_t port);

int extRequestInfoInit(ExtRequestInfo* ext);
const char* extRequestInfoGetAuthType(const ExtRequestInfo* ext);
const char* extRequestInfoGetClientCert(const ExtRequestInfo* ext);
const char* extRequestInfoGetCipherSuite(const ExtRequestInfo* ext);
const char* extRequestInfoGetIsSecure(const ExtRequestInfo* ext);
const char* extRequestInfoGetProtocol(const ExtRequestInfo* ext);
const char* extRequestInfoGetRemoteAddr(const ExtRequestInfo* ext);
const char* extRequestInfoGetRemoteHost(const ExtRequestInfo* ext);
const char* extRequestInfoGetRemoteUser(const ExtRequestInfo* ext);
const char* extRequestInfoGetServerName(const ExtRequestInfo* ext);
const char* extRequestInfoGetScheme(const ExtRequestInfo* ext);
const char* extRequestInfoGetSSLSessionID(const ExtRequestInfo* ext);
const char* extRequestInfoGetRMCorrelator(const ExtRequestInfo* ext);
