// The engine's only way into the request core: a table of 45 operations on
// an opaque core request, filled in by the core's ESI glue.  The engine is
// given the table's address once, at initialisation, and keeps it.
#pragma once

#include <cstdint>

// A core request as the engine sees it: never looked into, only handed back.
using EsiCoreRequest = void;
// A core virtual-host group, likewise opaque.
using EsiCoreVHostGroup = void;

typedef void (*EsiLogFunc)(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Results called "status" are 0 for success and non-zero for failure.
struct EsiCallBacks {
    EsiCoreRequest* (*requestCreate)();                                              // 0
    EsiCoreRequest* (*myRequestCopy)(EsiCoreRequest* request);                       // 1
    EsiCoreRequest* (*myRequestDup)(EsiCoreRequest* request);                        // 2
    void (*requestDestroy)(EsiCoreRequest* request);                                 // 3
    void (*requestStreamEnd)(EsiCoreRequest* request);                               // 4
    const char* (*getRequestServerGroup)(EsiCoreRequest* request);                   // 5
    int (*setRequestServerGroup)(EsiCoreRequest* request, const char* name);         // 6
    int (*getRequestServerGroupNumberOfMarkedUpServers)(EsiCoreRequest* request);    // 7
    const char* (*getRequestServer)(EsiCoreRequest* request);                        // 8
    EsiCoreVHostGroup* (*getRequestVHostGroup)(EsiCoreRequest* request);             // 9
    int (*setRequestVHostGroup)(EsiCoreRequest* request, EsiCoreVHostGroup* group);  // 10
    const char* (*getRequestMethod)(EsiCoreRequest* request);                        // 11
    int (*setRequestMethod)(EsiCoreRequest* request, const char* method);            // 12
    const char* (*getRequestScheme)(EsiCoreRequest* request);                        // 13
    int (*setRequestScheme)(EsiCoreRequest* request, const char* scheme);            // 14
    const char* (*getRequestUrl)(EsiCoreRequest* request);                           // 15
    int (*setRequestUrl)(EsiCoreRequest* request, const char* url);                  // 16
    const char* (*getRequestQuery)(EsiCoreRequest* request);                         // 17
    int (*setRequestQuery)(EsiCoreRequest* request, const char* query);              // 18
    int64_t (*getRequestContentLength)(EsiCoreRequest* request);                     // 19
    int (*setRequestContentLength)(EsiCoreRequest* request, int32_t length);         // 20
    const char* (*getRequestHeader)(EsiCoreRequest* request, const char* name);      // 21
    // A null value removes every header of that name.
    int (*setRequestHeader)(EsiCoreRequest* request, const char* name, const char* value);  // 22
    const char* (*getRequestCookie)(EsiCoreRequest* request, const char* name);             // 23
    int (*setRequestCookie)(EsiCoreRequest* request, const char* nameEqualsValue);          // 24
    // Core status; a time-out of -1 means the chosen server's own, a non-zero
    // reuse means the request's existing connection is tried first.
    int (*orvaneWriteRequestReadResponse)(EsiCoreRequest* request, int ioTimeout, int reuseStream);  // 25
    int (*writeRequestBody)(EsiCoreRequest* request, const char* bytes, int length);                 // 26
    int (*getResponseStatus)(EsiCoreRequest* request);                                               // 27
    int (*setResponseStatus)(EsiCoreRequest* request, int status);                                   // 28
    // -1 when the back end did not say.
    int64_t (*getResponseContentLength)(EsiCoreRequest* request);                 // 29
    const char* (*getResponseMessage)(EsiCoreRequest* request);                   // 30
    int (*setResponseMessage)(EsiCoreRequest* request, const char* message);      // 31
    const char* (*getResponseHeader)(EsiCoreRequest* request, const char* name);  // 32
    // A null value removes every header of that name.
    int (*setResponseHeader)(EsiCoreRequest* request, const char* name, const char* value);  // 33
    // The index-th header's name (its value in *value), null past the last.
    const char* (*getResponseHeaderAtIndex)(EsiCoreRequest* request, int index, const char** value);  // 34
    // The next piece of the back-end body; null (or a length below 1) at the
    // end, a negative length on a read failure.
    const char* (*readResponseBody)(EsiCoreRequest* request, int* length);             // 35
    int (*writeResponseHeaders)(EsiCoreRequest* request);                              // 36
    int (*writeResponseBody)(EsiCoreRequest* request, const char* bytes, int length);  // 37
    int (*killESISocket)(EsiCoreRequest* request);                                     // 38
    EsiLogFunc err;                                                                    // 39
    EsiLogFunc warn;                                                                   // 40
    EsiLogFunc stats;                                                                  // 41
    EsiLogFunc detail;                                                                 // 42
    EsiLogFunc debug;                                                                  // 43
    EsiLogFunc trace;                                                                  // 44
};

// The core's table, defined by its ESI glue.
extern const EsiCallBacks esiCallBacks;
