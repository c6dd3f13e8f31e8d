// Session affinity: the server named by the session's clone ids (or, with
// partition tables, its partition ids), read from the SSL-session cookie,
// the session cookie and the URL, in that order.
#include <cstring>
#include <utility>

#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_mpool.h"
#include "ov_common.h"
#include "ov_list.h"
#include "ov_log.h"
#include "ov_request.h"
#include "ov_request_info.h"
#include "ov_result.h"
#include "ov_server.h"
#include "ov_server_group.h"

namespace {

// Tries to send a request back to the server that its session identifiers name. The values of the
// three sources are gathered once, then searched for clone ids; only when no clone matches are the
// same values searched for partition ids, if the group has a partition table. Both passes cut the
// values up with the same parser and share one status and one failover flag, which the group's
// lookups fill in. The request must already have its client, server group and request info with a
// pool. The outcome is the server stored in the request and the $OVFO header on the outgoing
// request.
constexpr char SSL_SESSION_COOKIE[] = "SSLJSESSION";

// One source of session identifiers and the lines written while it is
// searched.
struct Source {
    // The message members are used directly as log formats, so each must hold exactly one %s, for
    // the value being tried.
    const char* cloneMessage;      // per value, clone-id search
    const char* partitionHeading;  // before the partition-id search
    const char* partitionMessage;  // per value, partition-id search
};

const Source SSL_SOURCE = {
    "ov_common: orvaneHandleSessionAffinity: Checking the JSESSIONID in SSL cookie: %s",
    "ov_common: orvaneHandleSessionAffinity: Look for partitionID in ssl affinity cookie",
    "ov_common: orvaneHandleSessionAffinity: Checking the partitionID in SSL cookie JSESSIONID: %s"};
const Source COOKIE_SOURCE = {
    "ov_common: orvaneHandleSessionAffinity: Checking the JSESSIONID in cookie: %s",
    "ov_common: orvaneHandleSessionAffinity: Look for partitionID in affinity cookie",
    "ov_common: orvaneHandleSessionAffinity: Checking the partitionID in cookie JSESSIONID: %s"};
const Source URL_SOURCE = {
    "ov_common: orvaneHandleSessionAffinity: Checking the JSESSIONID in url: %s",
    "ov_common: orvaneHandleSessionAffinity: Look for partitionID in url affinity cookie",
    "ov_common: orvaneHandleSessionAffinity: Checking the partitionID in url cookie JSESSIONID: %s"};

// The session identifiers of the three sources, each a list of texts (or
// null), taken once per request.
struct SessionValues {
    // The lists belong to this object and are destroyed with it on every return path. Copying is
    // deleted because two copies would destroy the same lists twice.
    List* ssl = nullptr;
    List* cookie = nullptr;
    List* url = nullptr;
    SessionValues() = default;
    SessionValues(const SessionValues&) = delete;
    SessionValues& operator=(const SessionValues&) = delete;
    ~SessionValues() {
        listDestroy(ssl);
        listDestroy(cookie);
        listDestroy(url);
    }
    // A list may exist without elements, so a source counts only when its list has a head element.
    bool any() const { return hasValue(ssl) || hasValue(cookie) || hasValue(url); }
    static bool hasValue(List* list) { return list && listGetHeadElement(list); }
};

void debug(const char* text) { OV_LOG_DEBUG("ov_common: orvaneHandleSessionAffinity: %s", text); }

// Fills the three lists from the outgoing request. Cookie and URL names set on the request take
// precedence over the defaults.
void collect(OVRequest* request, SessionValues& values) {
    HTRequest* outgoing = htclientGetRequest(request->client);
    MPool* pool = request->requestInfo->pool;
    const char* cookieName = request->affinityCookie ? request->affinityCookie : "JSESSIONID";
    const char* urlName = request->affinityURL ? request->affinityURL : "jsessionid";
    OV_LOG_DEBUG("ov_common: orvaneHandleSessionAffinity: Checking the SSL cookie affinity: %s", SSL_SESSION_COOKIE);
    values.ssl = htrequestGetCookieValue(outgoing, SSL_SESSION_COOKIE);
    OV_LOG_DEBUG("ov_common: orvaneHandleSessionAffinity: Checking the cookie affinity: %s", cookieName);
    values.cookie = htrequestGetCookieValue(outgoing, cookieName);
    OV_LOG_DEBUG("ov_common: orvaneHandleSessionAffinity: Checking the url rewrite affinity: %s", urlName);
    const char* url = htrequestGetURL(outgoing);
    // orvaneParseSessionID writes terminators into its text, so it gets a pool copy and the
    // outgoing URL stays whole.
    char* copy = url ? mpoolStrdup(pool, url) : nullptr;
    if (copy) values.url = orvaneParseSessionID(pool, copy, urlName);
}

// Asks the group for a server for each value of one source in turn.
template <class Find>
Server* searchSource(List* list, const char* message, Find find) {
    // A source without a list is simply skipped. The first value that yields a server ends the
    // search, so the order of the values decides between several matches.
    if (!list) return nullptr;
    ListElement* iter = nullptr;
    for (void* data = listGetHead(list, &iter); data; data = listGetNext(list, &iter)) {
        const char* value = static_cast<const char*>(data);
        OV_LOG_DEBUG(message, value);
        if (Server* server = find(value)) return server;
    }
    return nullptr;
}

}  // namespace

// Returns OV_OK with request->server set, DWLM_NO_SERVER when the DWLM status says so, or
// OV_DECLINED when no server was found; the last two leave request->server as it was.
int orvaneHandleSessionAffinity(OVRequest* request) {
    OV_LOG_DEBUG("ov_common: orvaneHandleSessionAffinity: Checking for session affinity");
    ServerGroup* group = request->serverGroup;
    RequestInfo* info = request->requestInfo;
    MPool* pool = info->pool;
    const char separator = serverGroupGetCloneSeparator(group);
    int32_t status = SERVER_SELECTABLE;
    int32_t failover = 0;
    // Becomes true once a value has been parsed into an id list, even an empty one. Until then the
    // failover flag is not acted on.
    bool looked = false;

    SessionValues values;
    collect(request, values);
    // Each value is parsed from a copy: the parser cuts the text up.
    auto ids = [pool, separator](const char* value) -> List* {
        char* copy = mpoolStrdup(pool, value);
        return copy ? orvaneParseCloneIDs(pool, copy, separator) : nullptr;
    };
    auto byClone = [&](const char* value) -> Server* {
        List* cloneIds = ids(value);
        if (!cloneIds) return nullptr;
        looked = true;
        Server* server = serverGroupFindClone(group, cloneIds, info->time, &status, &failover);
        listDestroy(cloneIds);
        return server;
    };
    Server* server = searchSource(values.ssl, SSL_SOURCE.cloneMessage, byClone);
    if (!server) server = searchSource(values.cookie, COOKIE_SOURCE.cloneMessage, byClone);
    if (!server) server = searchSource(values.url, URL_SOURCE.cloneMessage, byClone);

    // The table is fetched only when it can help: clone ids found nothing, the group has a DWLM
    // table but no partition table yet, and there is some session value to look up. The fetch
    // returns no result, so the group is asked again below whether it now has one.
    if (!server && serverGroupGetDWLMTable(group) && !serverGroupHasPartitionTable(group) && values.any()) {
        debug("Retrieving partition table for server group");
        getPartitionTableForServerGroup(request);
    }
    if (!server) {
        if (!serverGroupHasPartitionTable(group)) {
            debug("Bypassing check for partitionID cookie affinity.  No stored partition table.");
        } else {
            auto byPartition = [&](const char* value) -> Server* {
                List* partitionIds = ids(value);
                if (!partitionIds) return nullptr;
                looked = true;
                // Unlike the clone lookup, this one also receives info->dwlmStatus, which is
                // tested before the return below.
                Server* found = serverGroupFindDwlmServer(group, partitionIds, info->time, &status, &info->dwlmStatus,
                                                          &failover, request);
                listDestroy(partitionIds);
                return found;
            };
            const std::pair<const Source*, List*> sources[] = {
                {&SSL_SOURCE, values.ssl}, {&COOKIE_SOURCE, values.cookie}, {&URL_SOURCE, values.url}};
            for (const auto& [source, list] : sources) {
                debug(source->partitionHeading);
                server = searchSource(list, source->partitionMessage, byPartition);
                if (server) break;
            }
        }
    }

    HTRequest* outgoing = htclientGetRequest(request->client);
    // The header follows the latest lookup: it is added once when failover is reported, and one
    // left from before is reset in every other case, including when no value was parsed.
    if (looked && failover == 1) {
        debug("Affinity server not available, retrying another server");
        if (!htrequestGetHeader(outgoing, "$OVFO")) {
            htrequestSetHeader(outgoing, "$OVFO", "TRUE");
            debug("Original affinity server was not available. Failover occurred. Added $OVFO : TRUE header");
        }
    } else if (htrequestGetHeader(outgoing, "$OVFO")) {
        htrequestSetHeader(outgoing, "$OVFO", nullptr);
        debug("Another affinity server in the cluster's Partition Table was found");
    }

    // This test comes first, so the status outranks a server that was found.
    if (info->dwlmStatus == DWLM_NO_SERVER) return DWLM_NO_SERVER;
    if (!server) return OV_DECLINED;
    OV_LOG_DEBUG("ov_common: orvaneHandleSessionAffinity: Setting server to %s", serverLogName(server));
    request->server = server;
    serverGroupDecrementAffinityServer(group, server);
    return OV_OK;
}

// Collects every "name=value" stretch up to the next ';', name included. With the name
// "jsessionid", "/app;jsessionid=01:c1;x=1" gives the one element "jsessionid=01:c1". The elements
// point into text, which is modified and must outlive the list. Returns null, not an empty list,
// when nothing matches.
List* orvaneParseSessionID(MPool* pool, char* text, const char* name) {
    (void)pool;
    OV_LOG_DEBUG("ov_common: orvaneParseSessionID: Parsing session id from '%s'", text ? text : "");
    List* found = nullptr;
    const size_t nameLength = name ? std::strlen(name) : 0;
    char* rest = text;
    while (rest && *rest && nameLength > 0) {
        char* occurrence = std::strstr(rest, name);
        if (!occurrence) break;
        char* equals = std::strchr(occurrence, '=');
        // Only an '=' directly behind the name counts; a missing '=' also takes this branch.
        if (equals != occurrence + nameLength) {
            // The name inside some other word: look further on.
            rest = occurrence + nameLength;
            continue;
        }
        char* end = std::strchr(occurrence, ';');
        if (end) *end = '\0';
        if (!found && !(found = listCreate())) {
            OV_LOG_ERROR("lib_htrequest: htrequestGetCookieValue: failed to create list for %s sessions", name);
            return nullptr;
        }
        if (!listAddToTail(found, occurrence)) break;
        OV_LOG_DEBUG("ov_common: orvaneParseSessionID: Parsed session id '%s'", occurrence);
        rest = end ? end + 1 : nullptr;
    }
    if (!found) OV_LOG_DEBUG("ov_common: orvaneParseSessionID: No session found for %s", name ? name : "");
    return found;
}

// Collects the ids behind each separator; what precedes the first one is skipped. With ':',
// "01:c1*7:c2" gives "c1" and "c2". Text without a separator gives an empty list; null means an
// allocation failed.
List* orvaneParseCloneIDs(MPool* pool, char* text, char separator) {
    OV_LOG_DEBUG("ov_common: orvaneParseCloneID: Parsing clone ids from '%s'", text ? text : "");
    List* ids = listCreate();
    if (!ids) return nullptr;
    char* piece = text ? std::strchr(text, separator) : nullptr;
    while (piece) {
        // Two separators in a row give an empty id, which is added like the others.
        char* start = piece + 1;
        char* next = std::strchr(start, separator);
        size_t length = next ? static_cast<size_t>(next - start) : std::strlen(start);
        // The search is bounded by the piece's length, so a '*' in a later id cannot shorten this
        // one.
        const char* star = static_cast<const char*>(std::memchr(start, '*', length));
        if (star) length = static_cast<size_t>(star - start);
        char* id = static_cast<char*>(mpoolAlloc(pool, static_cast<int32_t>(length + 1)));
        if (!id || !listAddToTail(ids, id)) {
            OV_LOG_ERROR("ov_common: orvaneParseCloneID: Failed to allocate space for clone id from pool");
            listDestroy(ids);
            return nullptr;
        }
        std::memcpy(id, start, length);
        id[length] = '\0';
        OV_LOG_DEBUG("ov_common: orvaneParseCloneID: Adding clone id '%s'", id);
        piece = next;
    }
    OV_LOG_DEBUG("ov_common: orvaneParseCloneID: Returning list of clone ids");
    return ids;
}
