// The back end's answer: status line, header table, body framing, and the
// reader that takes the head and then the body piece by piece from a stream.
// Lives in the request's pool and is reused for every attempt.
#pragma once

#include <cstdint>

#include "lib_htheader.h"

struct MPool;
struct RequestInfo;
struct Stream;

struct HTResponse {
    char* protocol;
    int32_t returnCode;
    char* message;
    void* content;
    char* username;
    char* password;  // never written to the log
    int32_t authType;
    // 64 bits wide, so that bodies beyond 2 GiB are relayed too.
    int64_t contentLength;  // -1 when none was given
    int64_t remaining;      // body bytes still to read for a length-framed body
    int32_t error;
    int32_t errorSet;
    int32_t chunked;
    int32_t blockSize;
    char* block;
    int32_t readCount;
    RequestInfo* requestInfo;
    MPool* pool;
    HTHeader** headers;  // maxHeaders slots
    int32_t numHeaders;
    int32_t maxHeaders;
    int64_t chunkRemaining;  // data bytes of the current chunk not yet read
};

HTResponse* htresponseCreate(MPool* pool, int32_t maxHeaders);
int htresponseInit(HTResponse* response);
int htresponseClearHeaders(HTResponse* response);
int htresponseSetError(HTResponse* response, int32_t kind, const char* text, int line);

int htresponseSetProtocol(HTResponse* response, const char* protocol);
int htresponseSetMessage(HTResponse* response, const char* message);
int htresponseSetUsername(HTResponse* response, const char* username);
int htresponseSetPassword(HTResponse* response, const char* password);
int htresponseSetReturnCode(HTResponse* response, int32_t code);
int htresponseSetContent(HTResponse* response, void* content);
int htresponseSetAuthType(HTResponse* response, int32_t type);
// Sets both the content length and the bytes remaining.
int htresponseSetContentLength(HTResponse* response, int64_t length);
int htresponseSetRequestInfo(HTResponse* response, RequestInfo* info);

const char* htresponseGetProtocol(const HTResponse* response);
int32_t htresponseGetReturnCode(const HTResponse* response);
const char* htresponseGetMessage(const HTResponse* response);
void* htresponseGetContent(const HTResponse* response);
int64_t htresponseGetContentLength(const HTResponse* response);
const char* htresponseGetUsername(const HTResponse* response);
const char* htresponsGetPassword(const HTResponse* response);
int32_t htresponseGetAuthType(const HTResponse* response);
int32_t htresponseGetError(const HTResponse* response);
int32_t htresponseGetChunkLength(const HTResponse* response);
int32_t htresponseGetChunked(const HTResponse* response);
int32_t htresponseGetNumHeaders(const HTResponse* response);
RequestInfo* htresponseGetRequestInfo(const HTResponse* response);

// With a value adds a header (0 when the table is full); with a null value
// removes every header of that name, giving the number removed.
int htresponseSetHeader(HTResponse* response, const char* name, const char* value);
// Adds a header whose texts already live in the response's pool, without
// copying them (the head reader's texts); 0 when the table is full.
int htresponseAdoptHeader(HTResponse* response, char* name, char* value);
const char* htresponseGetHeader(const HTResponse* response, const char* name);
HTHeader* htresponseGetHeaderAtIndex(const HTResponse* response, int32_t index);

// How many interim answers (1xx) a reader drops ahead of the answer it
// waits for; a back end that sends more is not answering at all.
constexpr int HT_MAX_INTERIM_ANSWERS = 10;

// 1 when a usable head (status line and headers) was read, else 0 with the
// reason in the error kind.  A 503 answer gives 0 after its headers.
// Interim answers (1xx) are dropped and the final answer read in their
// place; a 101 (never asked for: no upgrade is forwarded), more interim
// answers than a back end has reason to send, or a head whose body could
// be delimited in two ways (differing Content-Length values, or
// Content-Length with Transfer-Encoding) gives 0 with INVALID_FORMAT.  Every
// failure marks the stream closing.
int htresponseRead(HTResponse* response, Stream* stream);
// The next piece of body (in the response's block) with its length, or null
// at the end (length 0) or on failure (length -1).  chunkSize 0 means 64 KiB.
// length is the caller's variable, 0 before the first call.
char* htresponseReadBody(HTResponse* response, Stream* stream, int32_t chunkSize, int32_t* length);
char* htresponseGetContentBlock(HTResponse* response, Stream* stream, int32_t size, int32_t* length);
char* htresponseGetChunk(HTResponse* response, Stream* stream, int32_t* length);
int htresponseDestroyChunkedFooters(HTResponse* response, Stream* stream);

// Splits a status line "word number word..." and gives how many of the three
// fields were found (a number outside 0..999999 does not count); the
// number in *code and the start of the third field in *third.  The reason
// phrase may be empty ("HTTP/1.1 200 ", as Tomcat sends it): the blank
// after the number is enough for the third field, and *third is then "".
int htParseStatusLine(const char* line, int32_t* code, const char** third);
