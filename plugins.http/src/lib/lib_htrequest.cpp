/*
 * Keeps the state of one outgoing request in a pool: the request line texts, body bookkeeping and
 * the header table that the writer later sends. Text setters store pool copies, while content and
 * request info are kept as the caller's pointers. Headers go through a name filter before the
 * table is searched, so a lookup, removal or duplicate check for an absent name usually costs no
 * scan. That works only while each name added to the table is also added to the filter. Setters
 * and getters accept a null request and answer 0 or null.
 */
#include "lib_htrequest.h"

#include <cstring>

#include "lib_mpool.h"
#include "lib_util_header.h"
#include "ov_log.h"

namespace {

// Stores a pool copy of text in field; whether the copy was obtained.
int setText(HTRequest* request, char* HTRequest::*field, const char* text, const char* what) {
    // Null text is refused, so a field cannot be cleared through here; htrequestSetQueryString
    // handles that case itself.
    if (!request || !text) return 0;
    // The copy is made before the field is touched, so a failed allocation leaves the old text in
    // place. A replaced text is not released here.
    char* copy = mpoolStrdup(request->pool, text);
    if (!copy) return 0;
    request->*field = copy;
    // A null what keeps the text out of the log.
    if (what) OV_LOG_DEBUG("lib_htrequest: htrequestSet%s: Setting the %s |%s|", what, what, text);
    return 1;
}

}  // namespace

HTRequest* htrequestCreate(MPool* pool, int32_t maxHeaders) {
    // Zeroed memory gives the fields not set below their starting state: no URL, no query string,
    // no headers, no error and no body copy.
    HTRequest* request = static_cast<HTRequest*>(mpoolCalloc(pool, 1, sizeof(HTRequest)));
    const int32_t capacity = htheaderTableCapacity(maxHeaders);
    // Each allocation is tried only if the one before it succeeded, so the last pointer, method,
    // is null when any of them failed and one test covers the chain.
    HTHeader** headers = request ? htheaderTableCreate(pool, capacity) : nullptr;
    char* protocol = headers ? mpoolStrdup(pool, "HTTP/1.1") : nullptr;
    char* method = protocol ? mpoolStrdup(pool, "GET") : nullptr;
    if (!method) {
        OV_LOG_ERROR("lib_htrequest: htrequestCreate: Failed to create request object");
        return nullptr;
    }
    request->pool = pool;
    request->headers = headers;
    // The clamped capacity is stored, not the argument, because the table has exactly that many
    // slots and later loops are bounded by this field.
    request->maxHeaders = capacity;
    request->protocol = protocol;
    request->method = method;
    // Starts at 1; the writer sets it to 0 once it has parsed an interim status line or taken body
    // bytes from the browser.
    request->streamRetryable = 1;
    // Zeroed memory is not enough for the filter: it must also record the current rename count, or
    // a differing count would make it answer "maybe" for every name.
    htnameFilterClear(request->headerNames);
    return request;
}

HTRequest* htrequestDup(const HTRequest* request) {
    // The duplicate lives in the same pool as the original. A null request takes the failure path
    // below and gives null.
    HTRequest* copy = request ? static_cast<HTRequest*>(mpoolAlloc(request->pool, sizeof(HTRequest))) : nullptr;
    HTHeader** headers = copy ? htheaderTableCreate(request->pool, request->maxHeaders) : nullptr;
    if (!headers) {
        OV_LOG_ERROR("lib_htrequest: htrequestDup: Failed to duplicate request object");
        return nullptr;
    }
    *copy = *request;
    // The headers themselves are shared; the table is the copy's own so that
    // changes to one request do not reorder the other's headers.
    htheaderTableCopy(headers, request->headers, request->maxHeaders, request->numHeaders);
    // Must follow the structure copy, which has just put the original's table pointer here. The
    // other pointers stay shared; text setters replace a pointer rather than write into the text,
    // so they affect one request only. The copied filter fits the copied table, as both hold the
    // same names.
    copy->headers = headers;
    return copy;
}

// Only the kind is stored, and a later error overwrites an earlier one; text and line go to the
// log alone.
int htrequestSetError(HTRequest* request, int32_t kind, const char* text, int line) {
    if (!request) return 0;
    OV_LOG_DEBUG("lib_htrequest: htrequestSetError: Setting the error to: |%s|(%d, Line: %d)", text, kind, line);
    request->errorSet = 1;
    request->error = kind;
    return 1;
}

int htrequestSetProtocol(HTRequest* r, const char* v) { return setText(r, &HTRequest::protocol, v, "Protocol"); }
int htrequestSetURL(HTRequest* r, const char* v) { return setText(r, &HTRequest::url, v, "URL"); }
int htrequestSetMethod(HTRequest* r, const char* v) { return setText(r, &HTRequest::method, v, "Method"); }
int htrequestSetUsername(HTRequest* r, const char* v) { return setText(r, &HTRequest::username, v, "Username"); }
// Passes no label, so that the password is not logged.
int htrequestSetPassword(HTRequest* r, const char* v) { return setText(r, &HTRequest::password, v, nullptr); }

int htrequestSetQueryString(HTRequest* r, const char* v) {
    if (!r) return 0;
    // Null means no query string, and the request line is then written without a question mark. An
    // empty text is different: the question mark is still written.
    if (!v) {
        r->queryString = nullptr;
        return 1;
    }
    return setText(r, &HTRequest::queryString, v, "QueryString");
}

int htrequestSetContent(HTRequest* r, void* content) {
    if (!r) return 0;
    // The pointer is kept as it is, so the content must live as long as the request uses it.
    r->content = content;
    return 1;
}

int htrequestSetContentLength(HTRequest* r, int32_t length) {
    if (!r) return 0;
    OV_LOG_DEBUG("lib_htrequest: htrequestSetContentLength: Setting the content length |%d|", length);
    // Steers the writer: with 1 or more it sends exactly that many body bytes, otherwise a
    // Transfer-Encoding header decides whether a body is sent. No Content-Length header is added
    // or changed here.
    r->contentLength = length;
    return 1;
}

int htrequestSetWaitForContinue(HTRequest* r, int32_t flag) {
    if (!r) return 0;
    // When set, htrequestWrite adds an Expect header and reads the interim answer before the body.
    // Writing the headers can also turn this on.
    r->waitForContinue = flag;
    return 1;
}

int htrequestSetExpectContent(HTRequest* r, int32_t flag) {
    if (!r) return 0;
    // With 0 the writer stops after the head; otherwise it also sends an Expect line if the table
    // has none.
    r->expectContent = flag;
    return 1;
}

int htrequestSetAuthType(HTRequest* r, int32_t type) {
    // A type other than 0 or 1 is refused and the previous one stays.
    if (!r || (type != 0 && type != 1)) return 0;
    r->authType = type;
    return 1;
}

int htrequestSetRequestInfo(HTRequest* r, RequestInfo* info) {
    if (!r) return 0;
    r->requestInfo = info;
    return 1;
}

int htrequestSetStreamRetryable(HTRequest* r, int32_t flag) {
    if (!r) return 0;
    r->streamRetryable = flag;
    return 1;
}

const char* htrequestGetProtocol(const HTRequest* r) { return r ? r->protocol : nullptr; }
const char* htrequestGetURL(const HTRequest* r) { return r ? r->url : nullptr; }
const char* htrequestGetQueryString(const HTRequest* r) { return r ? r->queryString : nullptr; }
const char* htrequestGetMethod(const HTRequest* r) { return r ? r->method : nullptr; }
void* htrequestGetContent(const HTRequest* r) { return r ? r->content : nullptr; }
int32_t htrequestGetContentLength(const HTRequest* r) { return r ? r->contentLength : 0; }
const char* htrequestGetUsername(const HTRequest* r) { return r ? r->username : nullptr; }
const char* htrequestGetPassword(const HTRequest* r) { return r ? r->password : nullptr; }
int32_t htrequestGetAuthType(const HTRequest* r) { return r ? r->authType : 0; }
int32_t htrequestGetWaitForContinue(const HTRequest* r) { return r ? r->waitForContinue : 0; }
int32_t htrequestGetExpectContent(const HTRequest* r) { return r ? r->expectContent : 0; }
int32_t htrequestGetContentBuffered(const HTRequest* r) { return r ? r->contentBuffered : 0; }
// Error kinds start at 1, so 0 means no error or a null request.
int32_t htrequestGetError(const HTRequest* r) { return r ? r->error : 0; }
int32_t htrequestHostHeaderIsSet(const HTRequest* r) { return r ? r->hostHeaderIsSet : 0; }
int32_t htrequestGetNumHeaders(const HTRequest* r) { return r ? r->numHeaders : 0; }
// This is the live table, not a copy: a name put into it directly is unknown to the filter.
HTHeader** htrequestGetHeaders(const HTRequest* r) { return r ? r->headers : nullptr; }
RequestInfo* htrequestGetRequestInfo(const HTRequest* r) { return r ? r->requestInfo : nullptr; }
int32_t htrequestGetStreamRetryable(const HTRequest* r) { return r ? r->streamRetryable : 0; }
// Set by htrequestWrite from the mere presence of a Transfer-Encoding header, whatever its value.
int32_t htrequestGetChunked(const HTRequest* r) { return r ? r->chunked : 0; }

namespace {

// A header name with its length and key, worked out once per call.
struct NameText {
    const char* text;
    size_t length;
    uint32_t key;
    explicit NameText(const char* name) : text(name), length(std::strlen(name)), key(htheaderNameKey(name, length)) {}
    // The caller vouches for length and key; a key that does not belong to the name would make the
    // filter and the table search miss existing headers.
    NameText(const char* name, size_t nameLength, uint32_t nameKey) : text(name), length(nameLength), key(nameKey) {}
    template <size_t N>
    bool is(const char (&wanted)[N]) const {
        // N counts the terminating null: "Host" has N = 5 and is compared with length 4. The
        // length test spares most names the text comparison.
        return length == N - 1 && htheaderNameIs(text, wanted);
    }
};

// Adds a header known to be neither a Connection header nor a duplicate.
int addHeader(HTRequest* request, const NameText& name, const char* value,
              HTHeaderTexts texts = HTHeaderTexts::copied) {
    OV_LOG_DEBUG("lib_htrequest: htrequestSetHeader: Setting the header name |%s| to value |%s|", name.text, value);
    // Needs a value that is not null; both callers deal with null first.
    const size_t valueLength = std::strlen(value);
    HTHeader* header = texts == HTHeaderTexts::lasting
                           ? htheaderCreateLasting(name.text, name.length, name.key, value, valueLength, request->pool)
                           : htheaderCreateKnown(name.text, name.length, name.key, value, valueLength, request->pool);
    if (!header) return 0;
    if (!htheaderTableAdd(request->headers, request->maxHeaders, &request->numHeaders, header)) {
        OV_LOG_DEBUG("lib_htrequest: htrequestSetHeader: maximum number of request headers allowed has been reached.");
        return 0;
    }
    // Done only once the table has taken the header. Without it htrequestGetHeader and
    // removeHeaders would take the name for absent.
    htnameFilterAdd(request->headerNames, name.key);
    if (name.is("Host")) request->hostHeaderIsSet = 1;
    return 1;
}

int removeHeaders(HTRequest* request, const NameText& name) {
    OV_LOG_DEBUG("lib_htrequest: htrequestSetHeader: removing the header name |%s|", name.text);
    // A wrong "maybe" from the filter costs only a search that removes nothing.
    if (!htrequestMayHaveName(request, name.key)) return 0;
    return htheaderTableRemove(request->headers, request->maxHeaders, &request->numHeaders, name.text, name.key);
}

}  // namespace

int htrequestSetHeader(HTRequest* request, const char* name, const char* value) {
    if (!request) return 0;
    if (!name) {
        OV_LOG_DEBUG("lib_htrequest: htrequestSetHeader: header name cannot be NULL");
        return 0;
    }
    const NameText text(name);
    // The connection to the back end is ours; the browser's wishes for it
    // are never forwarded.
    if (text.is("Connection")) return 1;
    // The result is the number removed, so 0 here means there was no such header.
    if (!value) return removeHeaders(request, text);
    // Only an identical pair is dropped; a second value for a name already present is added as a
    // further header.
    if (htrequestMayHaveName(request, text.key) && isDuplicateHeader(request, name, value)) return 1;
    return addHeader(request, text, value);
}

namespace {

int replaceHeader(HTRequest* request, const NameText& name, const char* value,
                  HTHeaderTexts texts = HTHeaderTexts::copied) {
    if (name.is("Connection")) return 1;
    // Removing first frees slots, so replacing a header works even in a full table. If the
    // addition then fails, the old headers are already gone.
    removeHeaders(request, name);
    // Unlike htrequestSetHeader, a null value gives 0 even when headers were removed.
    if (!value) return 0;
    // With every header of that name gone (in any case) there is nothing
    // left for the new one to duplicate.
    return addHeader(request, name, value, texts);
}

}  // namespace

int htrequestReplaceHeader(HTRequest* request, const char* name, const char* value) {
    // With a null request or name this call only returns 0, logging a null name.
    if (!request || !name) return htrequestSetHeader(request, name, value);
    return replaceHeader(request, NameText(name), value);
}

int htrequestReplaceHeaderNamed(HTRequest* request, const char* name, size_t nameLength, uint32_t nameKey,
                                const char* value, HTHeaderTexts texts) {
    if (!request || !name) return htrequestSetHeader(request, name, value);
    return replaceHeader(request, NameText(name, nameLength, nameKey), value, texts);
}

const char* htrequestGetHeader(const HTRequest* request, const char* name) {
    if (!request || !name) return nullptr;
    const uint32_t key = htheaderNameKey(name);
    // Gives the header's own text, not a copy, and the first match when several headers share the
    // name.
    return htrequestMayHaveName(request, key) ? htheaderTableFind(request->headers, request->numHeaders, name, key)
                                              : nullptr;
}
