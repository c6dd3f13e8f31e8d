#include "lib_util_header.h"

#include <cstdint>
#include <cstring>

#include "lib_htrequest.h"
#include "lib_util.h"
#include "ov_log.h"

namespace {

bool sameText(const char* a, const char* b) {
    if (!a || !b) return a == b;
    return std::strcmp(a, b) == 0;
}

}  // namespace

int isDuplicateHeader(const HTRequest* request, const char* name, const char* value) {
    if (!request || !request->headers) return 0;
    const uint32_t nameHash = textHash(name);
    const uint32_t valueHash = textHash(value);
    const int32_t limit = request->maxHeaders < HT_MAX_HEADERS_LIMIT ? request->maxHeaders : HT_MAX_HEADERS_LIMIT;
    for (int32_t i = 0; i < limit && request->headers[i]; ++i) {
        const HTHeader* h = request->headers[i];
        // The hashes only sort out candidates: distinct texts can share a hash,
        // and such a header must not be dropped.
        if (textHash(h->name) == nameHash && textHash(h->value) == valueHash && sameText(h->name, name) &&
            sameText(h->value, value)) {
            OV_LOG_DEBUG("lib_util: isDuplicateHeader: Name - Value pair already exists.");
            return 1;
        }
    }
    return 0;
}
