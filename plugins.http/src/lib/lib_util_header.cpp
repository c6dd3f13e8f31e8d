#include "lib_util_header.h"

#include <cstdint>

#include "lib_htrequest.h"
#include "ov_log.h"

namespace {

// Byte for byte, inline: nearly every header a request is given is new, and
// its name differs from the others' within a few bytes.
bool sameText(const char* a, const char* b) {
    if (!a || !b) return a == b;
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

}  // namespace

int isDuplicateHeader(const HTRequest* request, const char* name, const char* value) {
    if (!request || !request->headers) return 0;
    const int32_t limit = request->numHeaders < request->maxHeaders ? request->numHeaders : request->maxHeaders;
    for (int32_t i = 0; i < limit && request->headers[i]; ++i) {
        const HTHeader* h = request->headers[i];
        // The texts themselves, not hashes of them: distinct texts can share
        // a hash, and hashing every header again for each new one cost more
        // than a comparison that mostly ends within the name's first bytes.
        if (sameText(h->name, name) && sameText(h->value, value)) {
            OV_LOG_DEBUG("lib_util: isDuplicateHeader: Name - Value pair already exists.");
            return 1;
        }
    }
    return 0;
}
