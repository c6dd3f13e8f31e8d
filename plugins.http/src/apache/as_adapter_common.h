// What the web-server adapters share whatever the web server's API: the
// answer for a result of the core, the SSL details of a secure request, and
// the role a response header of the application server plays for the web
// server.  Apache 1.3 and 2.4 agree on OK, DECLINED, DONE and the HTTP
// status numbers, which is all this needs of them.
#pragma once

struct ArmInitArgs;
struct RequestInfo;

namespace asadapter {

constexpr int AS_OK = 0;
constexpr int AS_DECLINED = -1;
constexpr int AS_DONE = -2;

// What the handler returns for a result of the core, and the status to
// record in the request first (0: leave it).
struct Answer {
    int handlerResult;
    int statusToRecord;
};
Answer answerFor(int coreResult, bool subrequest);

// The SSL module's variable NAME of the request, null when it is not set.
using SslVariableLookup = const char* (*)(void* request, const char* name);

// Cipher suite, session id and client certificate of a secure request, in
// the record's pool, from the variables of whichever SSL module serves it.
void fillSecureDetails(RequestInfo* info, SslVariableLookup lookup, void* request);

// The long cipher names of the non-OpenSSL SSL module as OpenSSL names them.
const char* normalizeCipher(const char* name);

enum class ResponseHeaderRole { contentType, contentLanguage, contentEncoding, transferEncoding, other };
// The role of an answer header (with the adapter's debug line for it).
ResponseHeaderRole responseHeaderRole(const char* name, const char* value);

// A restart clears the web server's configuration pool, and with it the
// plug-in's configuration and log.  They are set aside, not destroyed, until
// the configuration has been read again: a restart that finds the file
// broken (half written, say) then goes on with the one it had instead of
// stopping the web server.
void setAsideForRestart();
// After the configuration was read again: true when it failed and the one
// set aside is back in place (with its log), false when there was none.
bool restoreAfterFailedRestart();
// After the configuration was read again successfully.
void dropSetAside();

// ARM, for the adapters' hooks.  What a web server gives the steps: the
// request's client details for the transaction, and its incoming headers
// (the parent correlator comes in one and the new one goes out in it, for
// the header callback to forward to the application server).
struct ArmHost {
    void (*fillExtendedInfo)(RequestInfo* info, void* request);
    const char* (*incomingHeader)(void* request, const char* name);
    void (*setIncomingHeader)(void* request, const char* name, const char* value);
};

// The ARM record of this web-server process, created and initialised by the
// first caller (as_arm_init); null when it cannot be created.
ArmInitArgs* armProcessRecord(ArmInitArgs** slot, const char* webServerVersion);
// Gives a request its ARM records when the process has one.
void armAttachRequest(RequestInfo* info, ArmInitArgs** slot, const char* webServerVersion);
// Starts the request's transaction (as_armStart).
void armStartRequest(RequestInfo* info, const ArmHost& host, void* request);
// The logger's step: starts a transaction not started yet, stops it with
// the answer's status, and drops the request's ARM record.
void armEndRequest(RequestInfo* info, int status, const ArmHost& host, void* request);
// The child's exit: the process record goes.
void armProcessEnd(ArmInitArgs** slot);

}  // namespace asadapter
