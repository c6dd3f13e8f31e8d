/*
 * Keeps the state of one HTTP answer in a pool-allocated record and splits raw status lines into
 * their fields. Creation allocates the record and its header table, then runs the same reset that
 * readies the record for another attempt. Texts set later are copied into the pool, while content,
 * request info and adopted header texts are stored as bare pointers. Header calls share the slot
 * array and its count, which must stay in step because clearing and lookup go only as far as the
 * count. Setters and getters accept a null response and answer with a failure or neutral value.
 */
#include "lib_htresponse.h"

#include <cctype>
#include <cstring>

#include "lib_mpool.h"
#include "ov_log.h"

namespace {

// The member pointer selects which text field to replace, so one body serves all the text setters.
// A null text or failed copy returns 0 with the old text still in place. A null what suppresses
// the log line, which is how the password stays out of the log.
int setText(HTResponse* response, char* HTResponse::*field, const char* text, const char* what) {
    if (!response || !text) return 0;
    char* copy = mpoolStrdup(response->pool, text);
    if (!copy) return 0;
    response->*field = copy;
    if (what) OV_LOG_DEBUG("lib_htresponse: htresponseSet%s: Setting the %s |%s|", what, what, text);
    return 1;
}

// Carriage return and line feed are not blanks here, so a status line must reach the parser
// without its line ending: "HTTP/1.1 200\r" would yield only one field.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

HTResponse* htresponseCreate(MPool* pool, int32_t maxHeaders) {
    HTResponse* response = static_cast<HTResponse*>(mpoolCalloc(pool, 1, sizeof(HTResponse)));
    const int32_t capacity = htheaderTableCapacity(maxHeaders);
    // A failed record allocation also leaves headers null, so the single check below covers both
    // failures.
    HTHeader** headers = response ? htheaderTableCreate(pool, capacity) : nullptr;
    if (!headers) {
        OV_LOG_ERROR("lib_htresponse: htresponseCreate: Failed to create the response");
        return nullptr;
    }
    // Pool, table and capacity must be in place before the reset, which copies texts from the pool
    // and clears the table. The zeroed allocation supplies the starting header count of 0.
    response->pool = pool;
    response->headers = headers;
    response->maxHeaders = capacity;
    if (!htresponseInit(response)) {
        OV_LOG_ERROR("lib_htresponse: htresponseCreate: Failed to create the response");
        return nullptr;
    }
    return response;
}

int htresponseInit(HTResponse* r) {
    if (!r) return 0;
    // Texts are fresh pool copies: the previous attempt's may be referenced
    // by the caller still.
    char* protocol = mpoolStrdup(r->pool, "HTTP/1.0");
    // Both copies are made before any field changes, so a failed allocation leaves the earlier
    // state whole.
    char* message = mpoolStrdup(r->pool, "OK");
    if (!protocol || !message) return 0;
    r->protocol = protocol;
    r->returnCode = 200;
    r->message = message;
    r->content = nullptr;
    r->username = nullptr;
    r->password = nullptr;
    r->authType = 0;
    // -1 means no length was given, which keeps it distinct from a real empty body of length 0.
    r->contentLength = -1;
    r->remaining = -1;
    r->error = 0;
    r->errorSet = 0;
    r->chunked = 0;
    r->blockSize = 0;
    r->block = nullptr;
    r->chunkRemaining = 0;
    htresponseClearHeaders(r);
    return 1;
}

int htresponseClearHeaders(HTResponse* r) {
    if (!r) return 0;
    // Occupied slots are contiguous from the first: the rest are empty.
    std::memset(r->headers, 0, sizeof(HTHeader*) * static_cast<size_t>(r->numHeaders));
    r->numHeaders = 0;
    return 1;
}

// Only the kind is kept; text and line go to the log alone. The error stays set until the next
// reset.
int htresponseSetError(HTResponse* r, int32_t kind, const char* text, int line) {
    if (!r) return 0;
    OV_LOG_DEBUG("lib_htresponse: htresponseSetError: Setting the error to: |%s|(%d, Line: %d)", text, kind, line);
    r->errorSet = 1;
    r->error = kind;
    return 1;
}

int htresponseSetProtocol(HTResponse* r, const char* v) { return setText(r, &HTResponse::protocol, v, "Protocol"); }
int htresponseSetMessage(HTResponse* r, const char* v) { return setText(r, &HTResponse::message, v, "Message"); }
int htresponseSetUsername(HTResponse* r, const char* v) { return setText(r, &HTResponse::username, v, "Username"); }
int htresponseSetPassword(HTResponse* r, const char* v) { return setText(r, &HTResponse::password, v, nullptr); }

int htresponseSetReturnCode(HTResponse* r, int32_t code) {
    if (!r) return 0;
    OV_LOG_DEBUG("lib_htresponse: htresponseSetReturnCode: Setting the return code |%d|", code);
    r->returnCode = code;
    return 1;
}

// Stores the pointer without copying, so the caller's data must outlive its use through this
// response.
int htresponseSetContent(HTResponse* r, void* content) {
    if (!r) return 0;
    r->content = content;
    return 1;
}

int htresponseSetAuthType(HTResponse* r, int32_t type) {
    if (!r || (type != 0 && type != 1)) return 0;
    r->authType = type;
    return 1;
}

int htresponseSetContentLength(HTResponse* r, int64_t length) {
    if (!r) return 0;
    OV_LOG_DEBUG("lib_htresponse: htresponseSetContentLength: Setting the content length |%lld|",
                 static_cast<long long>(length));
    // Restarts the body count as well: after setting 500, remaining is 500 even if part of a body
    // had already been read.
    r->contentLength = length;
    r->remaining = length;
    return 1;
}

int htresponseSetRequestInfo(HTResponse* r, RequestInfo* info) {
    if (!r) return 0;
    r->requestInfo = info;
    return 1;
}

const char* htresponseGetProtocol(const HTResponse* r) { return r ? r->protocol : nullptr; }
int32_t htresponseGetReturnCode(const HTResponse* r) { return r ? r->returnCode : 0; }
const char* htresponseGetMessage(const HTResponse* r) { return r ? r->message : nullptr; }
void* htresponseGetContent(const HTResponse* r) { return r ? r->content : nullptr; }
int64_t htresponseGetContentLength(const HTResponse* r) { return r ? r->contentLength : -1; }
const char* htresponseGetUsername(const HTResponse* r) { return r ? r->username : nullptr; }
const char* htresponsGetPassword(const HTResponse* r) { return r ? r->password : nullptr; }
int32_t htresponseGetAuthType(const HTResponse* r) { return r ? r->authType : 0; }
int32_t htresponseGetError(const HTResponse* r) { return r ? r->error : 0; }
int32_t htresponseGetChunkLength(const HTResponse* r) { return r ? r->blockSize : 0; }
int32_t htresponseGetChunked(const HTResponse* r) { return r ? r->chunked : 0; }
int32_t htresponseGetNumHeaders(const HTResponse* r) { return r ? r->numHeaders : 0; }
RequestInfo* htresponseGetRequestInfo(const HTResponse* r) { return r ? r->requestInfo : nullptr; }

namespace {

// A full table drops the header before any of it is taken from the pool.
int refuseHeader() {
    OV_LOG_DEBUG(
        "lib_htrequest: htresponseSetHeader: maximum number of response headers allowed has been reached. Ignoring "
        "the rest");
    return 0;
}

bool tableFull(const HTResponse* r) { return r->numHeaders >= r->maxHeaders; }

}  // namespace

int htresponseSetHeader(HTResponse* r, const char* name, const char* value) {
    if (!r || !name) return 0;
    // Removal comes before the full check, so a full table can still be relieved of headers.
    if (!value) return htheaderTableRemove(r->headers, r->maxHeaders, &r->numHeaders, name);
    if (tableFull(r)) return refuseHeader();
    HTHeader* header = htheaderCreate(name, value, r->pool);
    if (!header) return 0;
    return htheaderTableAdd(r->headers, r->maxHeaders, &r->numHeaders, header) ? 1 : refuseHeader();
}

// Keeps the caller's pointers, so both texts must last as long as the response. Unlike
// htresponseSetHeader, a null value is refused and removes nothing.
int htresponseAdoptHeader(HTResponse* r, char* name, char* value) {
    if (!r || !name || !value) return 0;
    if (tableFull(r)) return refuseHeader();
    auto* header = static_cast<HTHeader*>(mpoolAlloc(r->pool, sizeof(HTHeader)));
    if (!header) return 0;
    header->name = name;
    header->value = value;
    // Unknown: an answer's table is searched by name twice or so, less than
    // working the key out would cost.
    header->nameKey = 0;
    header->nameLength = HT_LENGTH_UNKNOWN;
    header->valueLength = HT_LENGTH_UNKNOWN;
    return htheaderTableAdd(r->headers, r->maxHeaders, &r->numHeaders, header) ? 1 : refuseHeader();
}

const char* htresponseGetHeader(const HTResponse* r, const char* name) {
    return r ? htheaderTableFind(r->headers, r->numHeaders, name) : nullptr;
}

HTHeader* htresponseGetHeaderAtIndex(const HTResponse* r, int32_t index) {
    // Slots past the occupied ones are empty in effect but not cleared.
    if (!r || index < 0 || index >= r->maxHeaders || index >= r->numHeaders) return nullptr;
    return r->headers[index];
}

// "HTTP/1.1 404 Not Found" gives 3, with code 404 and third at "Not Found". The line must be
// non-null and terminated; both outputs are reset first, so they hold 0 and null for fields not
// found.
int htParseStatusLine(const char* line, int32_t* code, const char** third) {
    *code = 0;
    *third = nullptr;
    const char* p = line;
    while (isBlank(*p)) ++p;
    if (!*p) return 0;
    while (*p && !isBlank(*p)) ++p;
    while (isBlank(*p)) ++p;
    int32_t value = 0;
    int digits = 0;
    // The cast matters because isdigit is undefined for negative char values.
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        // Counts digits rather than size, so value stays within int32_t, but leading zeros count
        // too: "0000200" is rejected at its seventh digit.
        if (++digits > 6) return 1;
        value = value * 10 + (*p++ - '0');
    }
    // The number must end at a blank or the end of the line, so "20x" and "-5" both leave only the
    // first field found and code at 0.
    if (digits == 0 || (*p && !isBlank(*p))) return 1;
    *code = value;
    // "HTTP/1.1 200" stops here with third still null, whereas one trailing blank leads to 3 and
    // an empty third.
    if (!*p) return 2;
    while (isBlank(*p)) ++p;
    *third = p;
    // The third field points into the caller's line and runs to its end, inner and trailing blanks
    // included, so it is valid only as long as that buffer.
    return 3;
}
