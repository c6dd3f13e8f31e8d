// The response record, shared by the modules that fill, scan and write it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "esiResponse.h"

struct esiHdrInfo {
    int status = 500;
    std::string message;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct EsiUrlDeleter {
    void operator()(esiUrl* url) const { esiUrlDestroy(url); }
};
using EsiUrlPtr = std::unique_ptr<esiUrl, EsiUrlDeleter>;

struct esiResponseEle {
    esiElementKind kind = ESI_ELEMENT_DATA;
    const char* data = nullptr;  // into the response's body
    int32_t length = 0;
    EsiUrlPtr src;
    // When present, a src answered with a status other than 200 or 304 counts as failed and this
    // is tried.
    EsiUrlPtr alt;
    bool continueOnError = false;
};

struct esiResponse {
    int32_t refCount = 1;
    std::optional<std::string> cacheId;
    // Sum of the data elements' lengths: 10 literal bytes, an include and 5 more give 15.
    int32_t size = 0;
    // While 0, a cache hit by a conditional request sets it to that request's If-Modified-Since.
    int64_t lastModified = 0;
    esiControl* control = nullptr;
    std::unique_ptr<esiHdrInfo> hdrInfo;
    // Replacing or growing this string once elements exist would leave their data pointers
    // dangling.
    std::optional<std::string> body;
    bool hasIncludes = false;
    std::vector<esiResponseEle> elements;
    esiCacheEle* cacheEle = nullptr;
};
