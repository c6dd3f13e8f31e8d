// What the core reads out of a browser's request: the Host header (name,
// port, IPv6 literal), cookies and the session ids in them, the clone ids of
// a session id, the URI's query and its encoding, and the partition table an
// application server sends.  Every parser gets the same text.
#include <string>

#include "fuzz_target.h"
#include "lib_htrequest.h"
#include "ov_list.h"
#include "lib_mpool.h"
#include "lib_util.h"
#include "ov_common.h"
#include "ov_server_group.h"

namespace {

void hostHeader(const std::string& text) {
    char host[512];
    int port = 0;
    parseHostHeader(text.c_str(), "http", host, sizeof host, &port, "localhost", 80);
    parseHostHeader(text.c_str(), "https", host, 8, &port, "localhost", 443);
}

void cookiesAndSessions(MPool* pool, const std::string& text) {
    if (HTRequest* request = htrequestCreate(pool, 16)) {
        htrequestSetHeader(request, "Cookie", text.c_str());
        if (List* values = htrequestGetCookieValue(request, "JSESSIONID")) listDestroy(values);
    }
    std::string sessions = text;
    if (List* ids = orvaneParseSessionID(pool, sessions.data(), "jsessionid")) listDestroy(ids);
    for (char separator : {':', '+'}) {
        std::string session = text;
        if (List* clones = orvaneParseCloneIDs(pool, session.data(), separator)) listDestroy(clones);
    }
}

void uri(MPool* pool, const std::string& text) {
    if (const char* path = uriTrimQuery(pool, text.c_str())) encodeURI(pool, path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::silenceLog();
    const std::string text = fuzzing::asText(data, size);
    MPool* pool = mpoolCreate();
    if (!pool) return 0;
    hostHeader(text);
    cookiesAndSessions(pool, text);
    uri(pool, text);
    if (List* table = ParsePartitionIDs(text.c_str())) listDestroy(table);
    mpoolDestroy(pool);
    return 0;
}
