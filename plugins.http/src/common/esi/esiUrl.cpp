/*
 * Parses a URL once, when it is created, into path, query string and parameters, and afterwards
 * only hands out pointers into the stored result. esiUrlCreate lets fill do the splitting, fill
 * passes the query to parseParams, and running out of memory on the way becomes a null result.
 * Pointers from the getters end with esiUrlDestroy, except the host, which belongs to the caller.
 * The cache form alone is built on demand, under a process-wide flag that is read at that moment.
 */
#include "esiUrl.h"

#include <strings.h>

#include <atomic>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "esiUtil.h"

struct esiUrl {
    std::string text;
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> params;
    // Borrowed: only the pointer is stored and esiUrlDestroy does not free it, so the caller's
    // text must outlive this object.
    const char* host = nullptr;
    // Rewritten by each esiUrlGetFull call, so a pointer from an earlier call must not be used
    // after the next one, and two threads must not make that call on the same object at once.
    std::string cacheForm;
};

namespace {

// Relaxed access is enough because the flag stands alone; no other data is published through it.
std::atomic<bool> cacheidFull{false};

// Length of "http://" or "https://" (any case) at the start of url, else 0.
size_t schemeLength(std::string_view url) {
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")})
        if (url.size() >= scheme.size() && strncasecmp(url.data(), scheme.data(), scheme.size()) == 0)
            return scheme.size();
    return 0;
}

// name=value pairs separated by "&"; a pair without "=" is a name with the
// empty value, and empty pairs ("a=1&&b=2") are skipped.
void parseParams(esiUrl& url) {
    std::string_view rest(url.query);
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        // Without a further "&" the rest becomes empty, which ends the loop after this last pair.
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) continue;
        // Only the first "=" separates, so "a=b=c" gives the name "a" and the value "b=c".
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos)
            url.params.emplace_back(std::string(pair), std::string());
        else
            url.params.emplace_back(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
    }
}

void fill(esiUrl& url, const char* text, const char* queryString) {
    const bool separateQuery = queryString && *queryString;
    url.text = text;
    if (separateQuery) url.text.append("?").append(queryString);
    std::string_view working(text);
    if (const size_t scheme = schemeLength(working)) {
        // The host of an absolute URL is not kept: includes go to the page's
        // own back end.
        const size_t slash = working.find('/', scheme);
        if (slash == std::string_view::npos) {
            ESI_DEBUG("ESI: esiUrlCreate: empty path");
            return;
        }
        // The slash itself stays, so the path of an absolute URL begins with "/".
        working.remove_prefix(slash);
    }
    const size_t question = working.find('?');
    if (question != std::string_view::npos) {
        url.path = working.substr(0, question);
        url.query = working.substr(question + 1);
    } else {
        url.path = working;
        if (separateQuery) url.query = queryString;
    }
    parseParams(url);
}

}  // namespace

esiUrl* esiUrlCreate(const char* text, const char* queryString, const char* host) {
    if (!text) {
        ESI_ERR("ESI: esiUrlCreate: null URL");
        return nullptr;
    }
    ESI_DEBUG("ESI: esiUrlCreate: URL='%s'; query string='%s'", text, esiStrVal(queryString));
    ESI_DEBUG("ESI: esiUrlCreate: url->host= %s", host ? host : "NULL");
    esiUrl* url = new (std::nothrow) esiUrl;
    if (!url) {
        ESI_ERR("ESI: esiUrlCreate: failed to create URL");
        return nullptr;
    }
    // The strings and the vector in fill throw when memory runs out; catching that here deletes
    // the half-filled object and keeps the exception from the caller.
    try {
        fill(*url, text, queryString);
    } catch (const std::bad_alloc&) {
        ESI_ERR("ESI: esiUrlCreate: failed to create URL");
        delete url;
        return nullptr;
    }
    url->host = host;
    ESI_DEBUG("ESI: esiUrlCreate: success");
    return url;
}

void esiUrlDestroy(esiUrl* url) {
    if (!url) return;
    ESI_DEBUG("ESI: esiUrlDestroy: '%s'", url->text.c_str());
    delete url;
}

const char* esiUrlGetText(const esiUrl* url) { return url ? url->text.c_str() : nullptr; }

const char* esiUrlGetFull(esiUrl* url) {
    if (!url) return nullptr;
    try {
        url->cacheForm = url->text;
        // With the flag on, host "h" and text "/p?x=1" give "h:/p?x=1"; an empty host counts as
        // none.
        if (cacheidFull.load(std::memory_order_relaxed) && url->host && *url->host)
            url->cacheForm = std::string(url->host) + ":" + url->text;
    } catch (const std::bad_alloc&) {
        return url->text.c_str();
    }
    ESI_DEBUG("ESI: cacheURL: '%s'", url->cacheForm.c_str());
    return url->cacheForm.c_str();
}

const char* esiUrlGetPath(const esiUrl* url) { return url ? url->path.c_str() : nullptr; }
const char* esiUrlGetQueryString(const esiUrl* url) {
    return url && !url->query.empty() ? url->query.c_str() : nullptr;
}
int esiUrlGetQueryStringLen(const esiUrl* url) { return url ? static_cast<int>(url->query.size()) : 0; }
const char* esiUrlGetHost(const esiUrl* url) { return url ? url->host : nullptr; }
int esiUrlGetQueryParamCount(const esiUrl* url) { return url ? static_cast<int>(url->params.size()) : 0; }

const char* esiUrlGetQueryValue(const esiUrl* url, const char* name) {
    if (!url || !name) return nullptr;
    // Parameters are kept in query order, so for "a=1&A=2" the name "a" finds "1".
    for (const auto& [paramName, value] : url->params)
        if (strcasecmp(paramName.c_str(), name) == 0) return value.c_str();
    return nullptr;
}

void esiCacheidUrlFullInit(bool flag) {
    ESI_DEBUG("ESI: esiCacheidFullInit");
    // Takes effect for URLs that already exist too, since esiUrlGetFull reads the flag on each
    // call.
    cacheidFull.store(flag, std::memory_order_relaxed);
}
bool esiCacheidUrlFull() { return cacheidFull.load(std::memory_order_relaxed); }
