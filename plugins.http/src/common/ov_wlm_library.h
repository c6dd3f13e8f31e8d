/*
 * The contract between the plug-in and a site's workload-management
 * library: what such a library exports, the record the two exchange, and
 * the result codes.  A library is built against this header alone (C or
 * C++) and named in the configuration by the property WLMLibrary.
 *
 * Life of a library:
 *  - The plug-in loads it (lazy binding, global symbols) each time a
 *    configuration naming it is read, and never unloads it.  A library
 *    must therefore accept oplInit more than once: each call starts a new
 *    configuration, and oplGetServerList calls for the previous one may
 *    still be running in other threads.
 *  - oplHelloWorld may be called after loading, for the log only.
 *  - oplInit receives a zero-filled record with configFile and log set.
 *    It leaves result at OPL_RESULT_OK to accept the configuration; any
 *    other value makes the plug-in route by the configuration itself.
 *  - oplGetServerList is called once per request, from any of the web
 *    server's threads at the same time, with the request's fields set,
 *    destinationCount and result at 0.  It fills destinations in order of
 *    preference and sets destinationCount (at most OPL_MAX_DESTINATIONS),
 *    or sets result to OPL_RESULT_DECLINE (the web server serves the
 *    request itself) or to any other non-zero value (the request fails).
 *
 * Memory: every text in the record belongs to the plug-in and lives only
 * for the call.  Destination host names belong to the library and must stay
 * valid until the request ends (the plug-in reads them after the call and
 * never frees them); keeping them for the life of the process is simplest.
 */
#ifndef OV_WLM_LIBRARY_H
#define OV_WLM_LIBRARY_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What oplHelloWorld answers: the version of this contract the library was
 * built against. */
#define OPL_CONTRACT_VERSION 1

#define OPL_MAX_DESTINATIONS 10

/* The record's result field. */
#define OPL_RESULT_OK 0
#define OPL_RESULT_DECLINE (-1)
#define OPL_RESULT_ERROR 1

/* The request's scheme and a destination's protocol. */
#define OPL_SCHEME_HTTP 1
#define OPL_PROTOCOL_HTTPS 2 /* any other protocol value means HTTP */

/* Levels for the log function: OPL_LOG_VERBOSE lines are written only when
 * the plug-in traces; lines of any other level are always written. */
#define OPL_LOG_ALWAYS 0
#define OPL_LOG_VERBOSE 1

typedef void (*OplLogFunc)(int level, const char* format, ...);

/* One header of the outgoing request; either text may be null. */
typedef struct OplHeader {
    const char* name;
    const char* value;
} OplHeader;

/* Where the plug-in may send the request. */
typedef struct OplDestination {
    const char* hostname; /* host name or address literal, without brackets */
    int32_t port;
    int32_t protocol;  /* OPL_PROTOCOL_HTTPS, else HTTP */
    char reserved[24]; /* the library's own; the plug-in does not read it */
} OplDestination;

typedef struct OplWlmInfo {
    const char* configFile; /* oplInit: path of the configuration being read */
    const char* uri;        /* oplGetServerList: the request's URI (decoded) */
    const char* host;       /* the host the browser asked for */
    int32_t port;           /* the port the browser connected to */
    const char* clientAddress;
    int32_t scheme;           /* OPL_PROTOCOL_HTTPS for https, else OPL_SCHEME_HTTP */
    const OplHeader* headers; /* the outgoing request's headers, read-only */
    int32_t headerCount;
    OplDestination destinations[OPL_MAX_DESTINATIONS];
    int32_t destinationCount;
    int32_t result;
    OplLogFunc log; /* the plug-in's log, for the library's messages */
} OplWlmInfo;

/* The entry points a library exports, under exactly these names. */
void oplInit(OplWlmInfo* info);
void oplGetServerList(OplWlmInfo* info);
int oplHelloWorld(void);

typedef void (*OplInitFunc)(OplWlmInfo* info);
typedef void (*OplGetServerListFunc)(OplWlmInfo* info);
typedef int (*OplHelloWorldFunc)(void);

#ifdef __cplusplus
}
#endif

#endif /* OV_WLM_LIBRARY_H */
