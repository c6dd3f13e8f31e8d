// A response as the ESI engine holds it: the back end's body, parsed into
// literal data and include elements, with its Surrogate-Control record and,
// for a cached response, the headers to replay.  Reference-counted: the
// request lists that retrieved it and the fragment cache share it, and once
// stored it is read-only.
#pragma once

#include <cstdint>

#include "esiCallbacks.h"
#include "esiControl.h"
#include "esiUrl.h"

struct esiResponse;
struct esiRequest;
struct esiHdrInfo;
struct esiCache;
struct esiCacheEle;

// The response at the start of its life: one reference, its parsed
// Surrogate-Control header (owned; may be null) and its last-modified time
// (0 unknown, -1 unparsable).
esiResponse* esiResponseMake(esiControl* control, int64_t lastModified);
void esiResponseIncr(esiResponse* response);
// Removing the last reference destroys the response.
void esiResponseDecr(esiResponse* response);
// Gives up one reference under the fragment cache's lock (the destructor
// of a request's response list).
void esiResponseRelease(void* response);

// The whole body (copied once; the literal elements point into it).
int esiResponseSetBody(esiResponse* response, const char* bytes, int32_t length);
const char* esiResponseGetBody(const esiResponse* response);
int32_t esiResponseGetBodyLength(const esiResponse* response);

esiControl* esiResponseGetControl(const esiResponse* response);
int64_t esiResponseGetLastModified(const esiResponse* response);
void esiResponseSetLastModified(esiResponse* response, int64_t lastModified);
const char* esiResponseGetCacheId(const esiResponse* response);
int esiResponseSetCacheId(esiResponse* response, const char* id);
int32_t esiResponseGetSize(const esiResponse* response);
bool esiResponseHasIncludes(const esiResponse* response);
esiHdrInfo* esiResponseGetHdrInfo(const esiResponse* response);
// Takes ownership (replacing any earlier record).
void esiResponseSetHdrInfo(esiResponse* response, esiHdrInfo* info);

// Elements in document order.
enum esiElementKind : int32_t { ESI_ELEMENT_DATA = 0, ESI_ELEMENT_INCLUDE = 1 };
int esiResponseGetElementCount(const esiResponse* response);
esiElementKind esiResponseGetElementKind(const esiResponse* response, int index);
// A data element's bytes and length.
const char* esiResponseGetElementData(const esiResponse* response, int index, int32_t* length);
// An include element's src and alt (null when absent) and onerror="continue".
esiUrl* esiResponseGetIncludeSrc(const esiResponse* response, int index);
esiUrl* esiResponseGetIncludeAlt(const esiResponse* response, int index);
bool esiResponseGetIncludeContinue(const esiResponse* response, int index);

// Saved status, reason phrase and headers of a response that is cached, so
// that a cache hit can answer the browser as the back end did.
esiHdrInfo* esiHdrInfoCreate(int status, const char* message);
int esiHdrInfoAddHeader(esiHdrInfo* info, const char* name, const char* value);
// 500 for a missing record.
int esiHdrInfoGetStatus(const esiHdrInfo* info);
const char* esiHdrInfoGetMessage(const esiHdrInfo* info);
int esiHdrInfoGetHeaderCount(const esiHdrInfo* info);
const char* esiHdrInfoGetHeader(const esiHdrInfo* info, int index, const char** value);
void esiHdrInfoDestroy(esiHdrInfo* info);

// Template scanning: the body into data and include elements (one data
// element when the control does not ask for parsing).  0 or -1.
int esiResponseProcessBody(esiResponse* response);
int esiResponseAddData(esiResponse* response, const char* bytes, int32_t length);
int esiResponseAddEsiTag(esiResponse* response, const char* tag, int32_t length);
// Literal bytes of one response, not counting its includes.
int32_t esiResponseGetContentLength(const esiResponse* response);

// Writing the browser's answer from the request's response list: the
// assembled page, a 304, or the unprocessed back-end response.  Core status.
int esiResponseWrite(esiRequest* request);
int esiResponseWriteBody(esiResponse* response, esiRequest* request, int* position, int* counter);
int esiResponsePassThru(esiRequest* request, EsiCoreRequest* browserRequest);
// The back end's answer relayed as it is, head and body, streamed.
int esiResponseRelay(EsiCoreRequest* browserRequest);

// How a bypassed response reaches the browser: the core's own relay, when
// the glue gives it; otherwise (and with ESIOldByPass) the engine's loop.
using esiReplyToBrowserFunc = int (*)(EsiCoreRequest* request);
void esiResponseSetReplyToBrowser(esiReplyToBrowserFunc relay);

// The fragment cache: created by the first call, which also sets the flags;
// later calls set the size limit and the flags.  0 or -1.
int esiResponseInit(int32_t maxBytes, bool passCookies, bool oldByPass);
bool esiResponseGetPassCookies();
bool esiResponseGetOldByPass();
esiCache* esiResponseGetCache();
int esiResponseCacheStore(esiResponse* response);
void esiResponseCacheInvalidate();
void esiResponseCacheInvalidateGroup(const char* id);

// Retrieval: the response of the URL on top of the request's URL stack,
// from the fragment cache or the back end, with its includes resolved
// recursively (depth 0 is the browser's URL).  checkStatus makes any status
// but 200 and 304 a failure (an include that has an alt).  *status receives
// the core status of a failed back-end exchange.  Every response retrieved
// is appended to the request's response list in depth-first document order.
esiResponse* esiResponseGet(esiRequest* request, int depth, bool checkStatus, int* status);
// Fetches one response from the back end, reads, parses and stores it.
esiResponse* esiResponseCreate(esiRequest* request, int depth, bool checkStatus, int* status);
// The browser's own page, whose head the core has already read for the
// request's core request: read, parsed, stored and its includes resolved.
esiResponse* esiResponseGetExchanged(esiRequest* request, int* status);
// The first half of a top-level retrieval, for a page whose URL has no
// cache rules: the capability offered and the page's head read.  Core
// status of the exchange.
int esiResponseExchangePage(EsiCoreRequest* browser, bool eTagsPresent);
// The response record for an exchanged head (appended to the request's
// list), read and parsed unless it is relayed untouched; null on failure.
esiResponse* esiResponseFromBackend(esiRequest* request, EsiCoreRequest* core, int depth, bool checkStatus);

// What the monitors report and reset.
void esiResponseCacheScan(int (*callback)(void* response, void* argument), void* argument);
void esiResponseCacheResetCounters();
uint64_t esiResponseCacheGetNumHits();
uint64_t esiResponseCacheGetNumMisses();
uint64_t esiResponseCacheGetNumExpires();
uint64_t esiResponseCacheGetNumEvicts();
uint64_t esiResponseCacheGetNumInvReqs();
uint64_t esiResponseCacheGetNumInvEles();
uint64_t esiResponseCacheGetNumInvMisses();
// Room left under the size limit (an estimate: read without the lock);
// unlimited when the cache has no limit.
int64_t esiResponseCacheFreeRoom();
