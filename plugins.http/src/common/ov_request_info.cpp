/*
 * Creates, clears and frees the record that describes one browser request, and gives null-tolerant
 * access to its fields and to the connection details embedded in it. A record from
 * requestInfoCreate owns its pool, and requestInfoDestroy releases both. The setters store
 * pointers as given, so the texts must live as long as the record is read.
 */
#include "ov_request_info.h"

#include <cstdlib>

#include "lib_mpool.h"
#include "ov_log.h"
#include "ov_result.h"

// Stays null until the host installs its table, so nothing may call through it before then.
OVCallbacks* ovCallbacks = nullptr;

RequestInfo* requestInfoCreate() {
    // Allocated with calloc, so it must be released with free, as requestInfoDestroy does, and
    // never with delete.
    RequestInfo* info = static_cast<RequestInfo*>(std::calloc(1, sizeof(RequestInfo)));
    if (!info) {
        OV_LOG_ERROR("ov_request_info: requestInfoCreate: malloc failed");
        return nullptr;
    }
    // Has to run before the pool is stored, because it clears the pool field too.
    requestInfoInit(info);
    info->pool = mpoolCreate();
    if (!info->pool) {
        OV_LOG_ERROR("ov_request_info: requestInfoCreate: unable to create mpool");
        requestInfoDestroy(info);
        return nullptr;
    }
    return info;
}

// Clears the record without destroying a pool it already holds; a caller reusing a record must
// deal with the old pool first.
int requestInfoInit(RequestInfo* info) {
    if (!info) return 0;
    *info = RequestInfo{};
    extRequestInfoInit(&info->extRequestInfo);
    // Zeroing is not enough here: DWLM_NONE is 20, and 0 is not one of the DwlmStatus values.
    info->dwlmStatus = DWLM_NONE;
    return 1;
}

// Only for records on the malloc heap, since it ends in free. Texts and other objects taken from
// the pool become invalid with it. A null record counts as success.
int requestInfoDestroy(RequestInfo* info) {
    if (!info) return 1;
    if (info->pool) mpoolDestroy(info->pool);
    std::free(info);
    return 1;
}

// In these getters null or 0 can mean either that there is no record or that the field was not
// set.
const char* requestInfoGetHostname(const RequestInfo* i) { return i ? i->hostname : nullptr; }
int32_t requestInfoGetPort(const RequestInfo* i) { return i ? i->port : 0; }
const char* requestInfoGetMethod(const RequestInfo* i) { return i ? i->method : nullptr; }
const char* requestInfoGetUri(const RequestInfo* i) { return i ? i->uri : nullptr; }
const char* requestInfoGetEncodedUri(const RequestInfo* i) { return i ? i->encodedUri : nullptr; }
const char* requestInfoGetQueryString(const RequestInfo* i) { return i ? i->queryString : nullptr; }
int64_t requestInfoGetTime(const RequestInfo* i) { return i ? i->time : 0; }
void* requestInfoGetCallbackArg(const RequestInfo* i) { return i ? i->callbackArg : nullptr; }
// Points into the record itself, so it is valid only as long as the record and must not be freed.
ExtRequestInfo* requestInfoGetExtRequestInfo(RequestInfo* i) { return i ? &i->extRequestInfo : nullptr; }
// Untyped here, but writeRmTraceLog casts the result to OVReqMetricsDetail, so nothing else may be
// stored in this field.
void* requestInfoGetReqMetricsDetail(const RequestInfo* i) { return i ? i->reqMetricsDetail : nullptr; }
MPool* requestInfoGetPool(const RequestInfo* i) { return i ? i->pool : nullptr; }
int32_t requestInfoGetBodyChunked(const RequestInfo* i) { return i ? i->bodyChunked : 0; }
int32_t requestInfoGetLogicalPort(const RequestInfo* i) { return i ? i->logicalPort : 0; }

namespace {

// Writes the field named by the member pointer. Field type and value type are deduced separately,
// so the usual assignment conversions apply. 0 is returned only for a null record; a null or zero
// value is stored like any other.
template <typename Field, typename Value>
int setField(RequestInfo* info, Field RequestInfo::*field, Value value) {
    if (!info) return 0;
    info->*field = value;
    return 1;
}

}  // namespace

int requestInfoSetHostname(RequestInfo* i, const char* v) { return setField(i, &RequestInfo::hostname, v); }
int requestInfoSetPort(RequestInfo* i, int32_t v) { return setField(i, &RequestInfo::port, v); }
int requestInfoSetMethod(RequestInfo* i, const char* v) { return setField(i, &RequestInfo::method, v); }
int requestInfoSetUri(RequestInfo* i, const char* v) { return setField(i, &RequestInfo::uri, v); }
int requestInfoSetEncodedUri(RequestInfo* i, const char* v) { return setField(i, &RequestInfo::encodedUri, v); }
int requestInfoSetQueryString(RequestInfo* i, const char* v) { return setField(i, &RequestInfo::queryString, v); }
int requestInfoSetTime(RequestInfo* i, int64_t v) { return setField(i, &RequestInfo::time, v); }
int requestInfoSetCallbackArg(RequestInfo* i, void* v) { return setField(i, &RequestInfo::callbackArg, v); }
int requestInfoSetReqMetricsDetail(RequestInfo* i, void* v) { return setField(i, &RequestInfo::reqMetricsDetail, v); }
// Replaces the pointer without destroying the earlier pool. requestInfoDestroy will destroy
// whichever pool is set at that time.
int requestInfoSetPool(RequestInfo* i, MPool* v) { return setField(i, &RequestInfo::pool, v); }
int requestInfoSetBodyChunked(RequestInfo* i, int32_t v) { return setField(i, &RequestInfo::bodyChunked, v); }
// Changes only the number; the serverPort text in the embedded details has to be set separately.
int requestInfoSetLogicalPort(RequestInfo* i, int32_t v) { return setField(i, &RequestInfo::logicalPort, v); }

// Sets all the text pointers to null without freeing them, as they belong to the pool or the host.
int extRequestInfoInit(ExtRequestInfo* ext) {
    if (!ext) return 0;
    *ext = ExtRequestInfo{};
    return 1;
}

const char* extRequestInfoGetAuthType(const ExtRequestInfo* e) { return e ? e->authType : nullptr; }
const char* extRequestInfoGetClientCert(const ExtRequestInfo* e) { return e ? e->clientCert : nullptr; }
const char* extRequestInfoGetCipherSuite(const ExtRequestInfo* e) { return e ? e->cipherSuite : nullptr; }
// The result is text, not a flag: "false" is also a non-null pointer, so callers must compare the
// content.
const char* extRequestInfoGetIsSecure(const ExtRequestInfo* e) { return e ? e->isSecure : nullptr; }
const char* extRequestInfoGetProtocol(const ExtRequestInfo* e) { return e ? e->protocol : nullptr; }
const char* extRequestInfoGetRemoteAddr(const ExtRequestInfo* e) { return e ? e->remoteAddr : nullptr; }
const char* extRequestInfoGetRemoteHost(const ExtRequestInfo* e) { return e ? e->remoteHost : nullptr; }
const char* extRequestInfoGetRemoteUser(const ExtRequestInfo* e) { return e ? e->remoteUser : nullptr; }
const char* extRequestInfoGetServerName(const ExtRequestInfo* e) { return e ? e->serverName : nullptr; }
const char* extRequestInfoGetScheme(const ExtRequestInfo* e) { return e ? e->scheme : nullptr; }
const char* extRequestInfoGetSSLSessionID(const ExtRequestInfo* e) { return e ? e->sslSessionID : nullptr; }
// reqMetricsReqStop passes this text on as the current correlator; while it is null, no trace line
// is written.
const char* extRequestInfoGetRMCorrelator(const ExtRequestInfo* e) { return e ? e->rmCorrelator : nullptr; }
