/*
 * Plays the web server for the request core: a BrowserRequest is turned into a RequestInfo, and
 * what the core does through the callback table is recorded in a BrowserAnswer. A HostRequest on
 * the caller's stack ties the two together and travels in callbackArg, so the callbacks keep their
 * per-request state there. The table must be installed and the info prepared before the core is
 * called. Texts handed to the core come from the request's pool, which is destroyed at the end.
 */
#include "test_host.h"

#include <strings.h>
#include <algorithm>
#include <cstring>
#include <ctime>

#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_util.h"
#include "ov_common.h"
#include "ov_request_info.h"
#include "ov_result.h"

namespace {

// The per-request state behind RequestInfo::callbackArg.
struct HostRequest {
    const BrowserRequest* browser;
    BrowserAnswer* answer;
    size_t bodyOffset = 0;
    bool readFailed = false;
};

HostRequest* hostOf(RequestInfo* info) { return static_cast<HostRequest*>(info->callbackArg); }

// An empty text becomes null, so a field left empty in the BrowserRequest reaches the core as
// absent. Callers also pass temporaries, hence the duplicate in the pool.
const char* poolText(RequestInfo* info, const std::string& text) {
    return text.empty() ? nullptr : mpoolStrdup(info->pool, text.c_str());
}

int getHeaders(RequestInfo* info, HTRequest* outgoing, int removeSpecialHeaders) {
    HostRequest* host = hostOf(info);
    for (const auto& [name, value] : host->browser->headers) {
        // Names starting with '$' are held back only when the core asks for it; otherwise they are
        // forwarded like the rest.
        if (removeSpecialHeaders && !name.empty() && name[0] == '$') continue;
        if (!htrequestSetHeader(outgoing, name.c_str(), value.c_str())) return OV_FAILED;
        // Recorded after the set succeeded, so on a failure the list holds just the headers that
        // went through before it.
        host->answer->forwardedHeaders.emplace_back(name, value);
    }
    return OV_OK;
}

int getExtendedInfo(RequestInfo* info) {
    const BrowserRequest& b = *hostOf(info)->browser;
    // The hook runs ahead of the forced failure, so a test can combine both.
    if (b.duringRequest) b.duringRequest();
    if (b.extendedInfoResult) return b.extendedInfoResult;
    ExtRequestInfo& ext = info->extRequestInfo;
    ext.authType = poolText(info, b.authType);
    ext.clientCert = poolText(info, b.clientCert);
    ext.cipherSuite = poolText(info, b.cipherSuite);
    ext.isSecure = poolText(info, b.isSecure);
    ext.protocol = poolText(info, b.protocol);
    ext.remoteAddr = poolText(info, b.remoteAddr);
    ext.remoteHost = poolText(info, b.remoteHost);
    ext.remoteUser = poolText(info, b.remoteUser);
    ext.serverName = info->hostname ? mpoolStrdup(info->pool, info->hostname) : nullptr;
    ext.serverPort = poolText(info, std::to_string(info->logicalPort));
    // Unlike the other texts, the scheme is never reported as null: an empty one falls back to
    // "http".
    ext.scheme = poolText(info, b.scheme.empty() ? std::string("http") : b.scheme);
    ext.sslSessionID = poolText(info, b.sslSessionID);
    return OV_OK;
}

int readBody(RequestInfo* info, char* buffer, int capacity, int* bytesRead) {
    HostRequest* host = hostOf(info);
    const BrowserRequest& b = *host->browser;
    // The forced failure happens once. A core that calls again gets the body from its first byte,
    // since bodyOffset has not moved.
    if (b.readBodyResult && !host->readFailed) {
        host->readFailed = true;
        *bytesRead = 0;
        return b.readBodyResult;
    }
    const size_t left = b.body.size() - host->bodyOffset;
    // With a body of 10 bytes, readPiece 4 and capacity 8, successive calls give 4, 4 and 2 bytes,
    // then 0 with OV_OK, which marks the end.
    const size_t n = std::min({left, b.readPiece, static_cast<size_t>(capacity)});
    std::memcpy(buffer, b.body.data() + host->bodyOffset, n);
    host->bodyOffset += n;
    host->answer->bodyRead.append(buffer, n);
    *bytesRead = static_cast<int>(n);
    return OV_OK;
}

int writeHeaders(RequestInfo* info, HTResponse* response) {
    BrowserAnswer& answer = *hostOf(info)->answer;
    // A repeated call overwrites status and reason but appends its headers to the earlier ones;
    // headerWrites shows that it happened.
    ++answer.headerWrites;
    answer.status = htresponseGetReturnCode(response);
    // Assigning a null pointer to a std::string is undefined, so a missing message is stored as an
    // empty reason.
    answer.reason = htresponseGetMessage(response) ? htresponseGetMessage(response) : "";
    for (int i = 0; i < htresponseGetNumHeaders(response); ++i) {
        HTHeader* header = htresponseGetHeaderAtIndex(response, i);
        if (header) answer.headers.emplace_back(htheaderGetName(header), htheaderGetValue(header));
    }
    return OV_OK;
}

int writeBody(RequestInfo* info, const char* data, int length) {
    HostRequest* host = hostOf(info);
    BrowserAnswer& answer = *host->answer;
    if (length == OV_BODY_BROKEN_OFF) answer.bodyBrokenOff = true;
    // Calls without data succeed and do not count in bodyWrites.
    if (length <= 0) return OV_OK;
    const long limit = host->browser->writeBodyFailAfter;
    // A piece that would cross the limit is refused whole. With limit 10 and 8 bytes stored, 2
    // more are accepted, but 3 fail and leave the recorded body at 8.
    if (limit >= 0 && static_cast<long>(answer.body.size()) + length > limit) return OV_CLIENT_ERROR;
    ++answer.bodyWrites;
    answer.body.append(data, static_cast<size_t>(length));
    return OV_OK;
}

int setState(RequestInfo* info, int state) {
    hostOf(info)->answer->states.push_back(state);
    return 0;
}

// The entries are matched by position, so their order has to follow the fields of OVCallbacks.
OVCallbacks testCallbacks = {getHeaders, getExtendedInfo, readBody, writeHeaders, writeBody, setState, nullptr};

// Fills info as a web server does before handing the request over.
void prepare(RequestInfo& info, HostRequest& host, const BrowserRequest& b) {
    requestInfoInit(&info);
    info.pool = mpoolCreate();
    info.hostname = b.hostname ? mpoolStrdup(info.pool, b.hostname) : nullptr;
    info.port = b.port;
    info.logicalPort = b.logicalPort;
    info.method = mpoolStrdup(info.pool, b.method.c_str());
    info.uri = mpoolStrdup(info.pool, b.uri.c_str());
    info.encodedUri = encodeURI(info.pool, b.uri.c_str());
    // hasQuery separates a URI ending in a bare '?' (empty text) from one without a query (null).
    info.queryString = b.hasQuery || !b.query.empty() ? mpoolStrdup(info.pool, b.query.c_str()) : nullptr;
    info.time = b.time ? b.time : static_cast<int64_t>(std::time(nullptr));
    // Only the address is kept, so the HostRequest must outlive the core's use of info.
    info.callbackArg = &host;
    info.bodyChunked = b.chunked ? 1 : 0;
}

}  // namespace

// Returns the first header whose name matches regardless of case, or null. The pointer refers into
// headers and is invalidated when that list grows.
const std::string* BrowserAnswer::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return &v;
    return nullptr;
}

// Written only when it changes: requests on many threads then only read it.
void TestHost::install() {
    if (ovCallbacks != &testCallbacks) ovCallbacks = &testCallbacks;
}

// The recorded lists and counters are added to, not reset, so each request needs a fresh
// BrowserAnswer.
int TestHost::handle(const BrowserRequest& request, BrowserAnswer& answer) {
    install();
    HostRequest host{&request, &answer};
    RequestInfo info;
    prepare(info, host, request);
    const int rc = orvaneHandleRequest(&info);
    // The core destroys the pool on every path.
    answer.poolReleased = info.pool == nullptr;
    // poolReleased has been taken by now, so this clean-up cannot distort what the test sees.
    mpoolDestroy(info.pool);
    return rc;
}

int TestHost::shouldHandle(const BrowserRequest& request) {
    install();
    // The callbacks write through the answer pointer without checking it, so a throwaway record is
    // supplied.
    BrowserAnswer unused;
    HostRequest host{&request, &unused};
    RequestInfo info;
    prepare(info, host, request);
    const int rc = orvaneShouldHandleRequest(&info);
    mpoolDestroy(info.pool);
    return rc;
}
