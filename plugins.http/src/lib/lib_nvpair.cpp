/*
 * Creates, reads, fills and frees name-value pairs, turning exhausted memory into null or false
 * instead of an exception.
 */
#include "lib_nvpair.h"

#include <new>

NVPair* nvpairCreate() { return new (std::nothrow) NVPair; }

// Points into the pair's own string: setting the name again or destroying the pair invalidates it.
const char* nvpairGetName(const NVPair* pair) { return pair && pair->name ? pair->name->c_str() : nullptr; }

const char* nvpairGetValue(const NVPair* pair) { return pair && pair->value ? pair->value->c_str() : nullptr; }

namespace {

// The copy is complete before the field changes, so a failed allocation keeps the old text; null
// unsets the field.
bool storeCopy(std::optional<std::string>& field, const char* text) {
    try {
        if (text)
            field = std::string(text);
        else
            field.reset();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

bool nvpairSetName(NVPair* pair, const char* name) { return pair && storeCopy(pair->name, name); }

bool nvpairSetValue(NVPair* pair, const char* value) { return pair && storeCopy(pair->value, value); }

int nvpairDestroy(NVPair* pair) {
    delete pair;
    return 1;
}

void nvpairDestroyData(void* pair) { nvpairDestroy(static_cast<NVPair*>(pair)); }
