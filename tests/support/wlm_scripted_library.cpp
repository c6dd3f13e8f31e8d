/*
 * Keeps one scripted state for the process: setters store an init result, an answer and a
 * destination table, and the opl entry points hand these back to their caller while recording what
 * they were given. Each exported function that touches this state holds the same mutex, so a test
 * may change the script while requests run.
 */
#include "wlm_scripted_library.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "ov_wlm_library.h"

#define WLM_SCRIPT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Guards all the variables below. It is not recursive, so code running under it, the log callback
// in oplInit included, must not call back into these functions.
std::mutex scriptMutex;
int32_t initResult = OPL_RESULT_OK;
int32_t answerResult = OPL_RESULT_DECLINE;
int32_t answerCount = 0;
OplDestination destinations[OPL_MAX_DESTINATIONS];
std::set<std::string> hostNames;  // stable texts for the destinations
WlmScriptSeen seenSoFar;

void copyText(char* to, size_t size, const char* from) { std::snprintf(to, size, "%s", from ? from : "(null)"); }

// The caller must hold scriptMutex. Texts are cut to their buffers, while headerCount keeps the
// full number.
void remember(const OplWlmInfo* info) {
    ++seenSoFar.calls;
    copyText(seenSoFar.uri, sizeof seenSoFar.uri, info->uri);
    copyText(seenSoFar.host, sizeof seenSoFar.host, info->host);
    seenSoFar.port = info->port;
    copyText(seenSoFar.clientAddress, sizeof seenSoFar.clientAddress, info->clientAddress);
    seenSoFar.scheme = info->scheme;
    seenSoFar.headerCount = info->headerCount;
    std::string headers;
    for (int32_t i = 0; i < info->headerCount; ++i)
        headers += std::string(info->headers[i].name ? info->headers[i].name : "") + ": " +
                   (info->headers[i].value ? info->headers[i].value : "") + "\n";
    copyText(seenSoFar.headers, sizeof seenSoFar.headers, headers.c_str());
}

}  // namespace

WLM_SCRIPT_EXPORT void wlmScriptSetInitResult(int32_t result) {
    std::lock_guard<std::mutex> guard(scriptMutex);
    initResult = result;
}

WLM_SCRIPT_EXPORT void wlmScriptSetAnswer(int32_t result, int32_t destinationCount) {
    std::lock_guard<std::mutex> guard(scriptMutex);
    answerResult = result;
    answerCount = destinationCount;
}

WLM_SCRIPT_EXPORT void wlmScriptSetDestination(int32_t index, const char* host, int32_t port, int32_t protocol) {
    std::lock_guard<std::mutex> guard(scriptMutex);
    if (index < 0 || index >= OPL_MAX_DESTINATIONS) return;
    // A set's nodes do not move and nothing is erased, so each c_str() handed out stays valid; a
    // repeated host reuses its entry.
    destinations[index].hostname = host ? hostNames.emplace(host).first->c_str() : nullptr;
    destinations[index].port = port;
    destinations[index].protocol = protocol;
}

WLM_SCRIPT_EXPORT void wlmScriptGetSeen(WlmScriptSeen* seen) {
    std::lock_guard<std::mutex> guard(scriptMutex);
    *seen = seenSoFar;
}

#ifndef WLM_SCRIPT_WITHOUT_HELLO
WLM_SCRIPT_EXPORT int oplHelloWorld(void) { return 42; }
#endif

WLM_SCRIPT_EXPORT void oplInit(OplWlmInfo* info) {
    std::lock_guard<std::mutex> guard(scriptMutex);
    copyText(seenSoFar.configFile, sizeof seenSoFar.configFile, info->configFile);
    if (info->log) info->log(OPL_LOG_ALWAYS, "wlm_scripted: oplInit: result %d", initResult);
    info->result = initResult;
}

WLM_SCRIPT_EXPORT void oplGetServerList(OplWlmInfo* info) {
    std::lock_guard<std::mutex> guard(scriptMutex);
    remember(info);
    // Copies the whole table whatever answerCount says, so the caller's array needs room for
    // OPL_MAX_DESTINATIONS entries; slots not set are zero with a null hostname.
    std::memcpy(info->destinations, destinations, sizeof destinations);
    info->destinationCount = answerCount;
    info->result = answerResult;
}
