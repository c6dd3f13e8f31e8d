// A workload-management library whose answers a test scripts: loaded by the
// plug-in through the configuration like any site's library, and reached by
// the test through the same handle (dlopen of the same path) to set what it
// answers and to read what it was asked.
#pragma once

#include <cstdint>

// What the library saw in its last oplGetServerList call, copied.
struct WlmScriptSeen {
    int32_t calls;
    char uri[256];
    char host[256];
    int32_t port;
    char clientAddress[64];
    int32_t scheme;
    int32_t headerCount;
    char headers[4096];    // "name: value\n" per header
    char configFile[512];  // of the last oplInit
};

extern "C" {
// oplInit's result from now on (0 accepts the configuration).
void wlmScriptSetInitResult(int32_t result);
// What oplGetServerList answers from now on: the result and the destination
// count, which may exceed what was set with wlmScriptSetDestination.
void wlmScriptSetAnswer(int32_t result, int32_t destinationCount);
void wlmScriptSetDestination(int32_t index, const char* host, int32_t port, int32_t protocol);
void wlmScriptGetSeen(WlmScriptSeen* seen);
}

using WlmScriptSetInitResultFunc = void (*)(int32_t);
using WlmScriptSetAnswerFunc = void (*)(int32_t, int32_t);
using WlmScriptSetDestinationFunc = void (*)(int32_t, const char*, int32_t, int32_t);
using WlmScriptGetSeenFunc = void (*)(WlmScriptSeen*);
