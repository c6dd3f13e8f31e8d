// What the web-server adapters share whatever the web server's API: the
// answer for a result of the core, the SSL details of a secure request, and
// the role a response header of the application server plays for the web
// server.  Apache 1.3 and 2.4 agree on OK, DECLINED, DONE and the HTTP
// status numbers, which is all this needs of them.
#pragma once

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

}  // namespace asadapter
