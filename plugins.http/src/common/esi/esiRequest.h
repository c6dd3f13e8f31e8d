// One browser request as the ESI engine serves it: the stack of URLs being
// fetched (the browser's at the bottom, one per include level), the
// responses retrieved for the page in document order, the conditional-
// request state and the core requests used to talk to back ends.  Belongs
// to one request thread.
#pragma once

#include <cstdint>

#include "esiCallbacks.h"
#include "esiUrl.h"

struct esiRequest;
struct esiResponse;

// Null when the browser's URL cannot be built or memory runs out.
esiRequest* esiRequestCreate(EsiCoreRequest* coreRequest);
void esiRequestDestroy(esiRequest* request);

// The URL stack.  A pushed URL inherits the query string of the current
// one, ahead of its own, and a relative one is resolved against the current
// one's path; the URL actually pushed, or null.
esiUrl* esiRequestGetUrl(const esiRequest* request);
esiUrl* esiRequestPushUrl(esiRequest* request, esiUrl* url);
void esiRequestPopUrl(esiRequest* request);
int esiRequestGetUrlDepth(const esiRequest* request);
const char* esiRequestGetFullUrl(const esiRequest* request);
const char* esiRequestGetUrlPath(const esiRequest* request);
const char* esiRequestGetQueryString(const esiRequest* request);
const char* esiRequestGetQueryValue(const esiRequest* request, const char* name);

// Views of the current core request: headers and cookies of what is sent to
// the back end, the browser's method and scheme.
const char* esiRequestGetHeader(const esiRequest* request, const char* name);
const char* esiRequestGetCookie(const esiRequest* request, const char* name);
const char* esiRequestGetMethod(const esiRequest* request);
const char* esiRequestGetScheme(const esiRequest* request);

// Responses, in retrieval order; the list holds one reference to each.
// Adding the first one decides whether ESI is bypassed, and every cacheable
// one updates the 304 decision.  0 or -1 (the reference stays the caller's).
int esiRequestAddResponse(esiRequest* request, esiResponse* response);
// Keeps the place of an include that onerror="continue" skipped, so that
// the includes after it still meet their own responses; it writes nothing.
int esiRequestAddSkippedInclude(esiRequest* request);
// Releases every response after the first count, undoing what a failed
// include had appended before it failed.
void esiRequestTruncateResponses(esiRequest* request, int count);
int esiRequestGetResponseCount(const esiRequest* request);
// Positions are indexes into the list; a skipped include reads as null.
esiResponse* esiRequestGetFirstResponse(const esiRequest* request, int* position);
esiResponse* esiRequestGetNextResponse(const esiRequest* request, int* position);
esiResponse* esiRequestGetLastResponse(const esiRequest* request);

bool esiRequestByPassESI(const esiRequest* request);
void esiRequestSetByPassESI(esiRequest* request, bool bypass);
bool esiRequestShouldCopyHeaders(const esiRequest* request);
void esiRequestSetShouldCopyHeaders(esiRequest* request, bool copy);
bool esiRequestShouldSend304(const esiRequest* request);
bool esiRequestETagsPresent(const esiRequest* request);
int64_t esiRequestGetIfModSince(const esiRequest* request);

// The cache id of the current URL as last computed (owned, esiFree).
void esiRequestPutCacheId(esiRequest* request, char* id);
char* esiRequestTakeCacheId(esiRequest* request);

EsiCoreRequest* esiRequestGetCbArg(const esiRequest* request);
void esiRequestSetCbArg(esiRequest* request, EsiCoreRequest* coreRequest);
EsiCoreRequest* esiRequestGetOrigCbArg(const esiRequest* request);
void esiRequestSetOrigCbArg(esiRequest* request, EsiCoreRequest* coreRequest);
EsiCoreRequest* esiRequestGetNestCbArg(const esiRequest* request);
void esiRequestSetNestCbArg(esiRequest* request, EsiCoreRequest* coreRequest);

// Why the page could not be assembled, for the answer the browser gets: the
// page's URL and the include (its cache form) that failed.  The first
// failure noted is kept; null until one is.
void esiRequestNoteFailedInclude(esiRequest* request, const char* include);
// Forgets a failure that an alt or onerror="continue" absorbed.
void esiRequestClearFailedInclude(esiRequest* request);
const char* esiRequestGetFailedPage(const esiRequest* request);
const char* esiRequestGetFailedInclude(const esiRequest* request);
