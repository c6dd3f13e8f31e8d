// The outgoing request to a back-end server: request line parts, the header
// table, body bookkeeping and the copy of the body kept for a resend, and the
// writer that sends it over a stream.  Lives in the request's pool.
#pragma once

#include <cstdint>

#include "lib_htheader.h"

struct List;
struct MPool;
struct RequestInfo;
struct Stream;

struct HTRequest {
    char* protocol;
    char* url;
    char* queryString;
    char* method;
    void* content;
    char* username;
    char* password;  // never written to the log
    int32_t authType;
    int32_t contentLength;
    int32_t errorSet;
    int32_t error;
    int32_t waitForContinue;
    MPool* pool;
    HTHeader** headers;  // maxHeaders slots
    int32_t numHeaders;
    int32_t hostHeaderIsSet;
    int32_t chunked;
    RequestInfo* requestInfo;
    int32_t expectContent;
    char* postBuffer;
    int32_t postBufferLength;
    int32_t contentBuffered;
    int32_t maxHeaders;
    int32_t streamRetryable;
    int32_t postBufferCapacity;  // bytes postBuffer can hold
    // Every name ever put in the table: a request is asked a few dozen
    // times for names it mostly does not have.
    HTNameFilter headerNames;
};

// False when the request certainly has no header whose name has this key
// (htheaderNameKey).
inline bool htrequestMayHaveName(const HTRequest* request, uint32_t key) {
    return htnameFilterMayHave(request->headerNames, key);
}

HTRequest* htrequestCreate(MPool* pool, int32_t maxHeaders);
HTRequest* htrequestDup(const HTRequest* request);
int htrequestSetError(HTRequest* request, int32_t kind, const char* text, int line);

int htrequestSetProtocol(HTRequest* request, const char* protocol);
int htrequestSetURL(HTRequest* request, const char* url);
int htrequestSetQueryString(HTRequest* request, const char* queryString);
int htrequestSetMethod(HTRequest* request, const char* method);
int htrequestSetUsername(HTRequest* request, const char* username);
int htrequestSetPassword(HTRequest* request, const char* password);
int htrequestSetContent(HTRequest* request, void* content);
int htrequestSetContentLength(HTRequest* request, int32_t length);
int htrequestSetWaitForContinue(HTRequest* request, int32_t flag);
int htrequestSetExpectContent(HTRequest* request, int32_t flag);
int htrequestSetAuthType(HTRequest* request, int32_t type);
int htrequestSetRequestInfo(HTRequest* request, RequestInfo* info);
int htrequestSetStreamRetryable(HTRequest* request, int32_t flag);

const char* htrequestGetProtocol(const HTRequest* request);
const char* htrequestGetURL(const HTRequest* request);
const char* htrequestGetQueryString(const HTRequest* request);
const char* htrequestGetMethod(const HTRequest* request);
void* htrequestGetContent(const HTRequest* request);
int32_t htrequestGetContentLength(const HTRequest* request);
const char* htrequestGetUsername(const HTRequest* request);
const char* htrequestGetPassword(const HTRequest* request);
int32_t htrequestGetAuthType(const HTRequest* request);
int32_t htrequestGetWaitForContinue(const HTRequest* request);
int32_t htrequestGetExpectContent(const HTRequest* request);
int32_t htrequestGetContentBuffered(const HTRequest* request);
int32_t htrequestGetError(const HTRequest* request);
int32_t htrequestHostHeaderIsSet(const HTRequest* request);
int32_t htrequestGetNumHeaders(const HTRequest* request);
HTHeader** htrequestGetHeaders(const HTRequest* request);
RequestInfo* htrequestGetRequestInfo(const HTRequest* request);
int32_t htrequestGetStreamRetryable(const HTRequest* request);
int32_t htrequestGetChunked(const HTRequest* request);

// With a value: adds the header (1), unless it is a Connection header or an
// identical name/value pair is present (1, nothing added); 0 when the table
// is full.  With a null value: removes every header of that name, giving the
// number removed.
int htrequestSetHeader(HTRequest* request, const char* name, const char* value);
// Removes every header of that name and adds this one: htrequestSetHeader
// with a null value and then with value, in fewer steps.
int htrequestReplaceHeader(HTRequest* request, const char* name, const char* value);
// How a header set by name holds its texts: copies in the request's pool,
// or, for texts that last as long as the request (a name written in the
// code, a value of the web server's request record), the texts themselves.
enum class HTHeaderTexts { copied, lasting };
// htrequestReplaceHeader for a name whose length and key (htheaderNameKey)
// the caller knows: a name written in the code has them worked out when it
// is compiled.
int htrequestReplaceHeaderNamed(HTRequest* request, const char* name, size_t nameLength, uint32_t nameKey,
                                const char* value, HTHeaderTexts texts = HTHeaderTexts::copied);
template <size_t N>
int htrequestReplaceHeaderNamed(HTRequest* request, const char (&name)[N], const char* value,
                                HTHeaderTexts texts = HTHeaderTexts::copied) {
    constexpr size_t length = N - 1;
    return htrequestReplaceHeaderNamed(request, name, length, htheaderNameKey(name, length), value, texts);
}
const char* htrequestGetHeader(const HTRequest* request, const char* name);
// text is name=value; replaces the Cookie header for the same name or adds one.
int htrequestSetCookie(HTRequest* request, const char* text);
// Value of the first Cookie header containing name anywhere, or null.
const char* htrequestGetCookie(const HTRequest* request, const char* name);
// Every value of cookie name over all Cookie headers, in order, as a list of
// pool texts (listDestroy releases the list); null when there is none.
List* htrequestGetCookieValue(const HTRequest* request, const char* name);

int htrequestWriteRequestLine(HTRequest* request, Stream* stream);
int htrequestWriteHeaders(HTRequest* request, Stream* stream);
// Where the body of an outgoing request comes from, so that the writer
// needs nothing of the web server.  read fills at most capacity bytes and
// returns the source's status (0 when the bytes in *count are good);
// reportChunked, when set, learns whether the body arrives chunked.
struct HTBodySource {
    int (*read)(void* context, char* buffer, int capacity, int* count);
    void (*reportChunked)(void* context, bool chunked);
    void* context;
    // Optional: moves at most capacity bytes of a body delimited by length
    // into the empty pipe (the host splices them from the browser's socket),
    // *moved telling how many; the status as read's, or HT_BODY_NOT_RELAYED
    // when this body cannot pass so (nothing moved: read it instead).
    int (*relay)(void* context, int pipe, int capacity, int* moved) = nullptr;
};
constexpr int HT_BODY_NOT_RELAYED = -2;

// Sends the request and its body (read from body; a null body or read
// fails like a browser that is gone); an outcome code: 0, 2, 3, 6, 7, 9,
// 10 or 11.  A negative postSizeLimit or postBufferSize means no limit.
int htrequestWrite(HTRequest* request, Stream* stream, const HTBodySource* body, int32_t postSizeLimit,
                   int32_t postBufferSize);
// Writes one piece of body (chunk-framed when the request is chunked); 1 or 0.
int htrequestWriteBody(HTRequest* request, Stream* stream, const char* data, int32_t length);
