#include "lib_htheader.h"

#include <strings.h>
#include <cctype>

#include "lib_mpool.h"

HTHeader* htheaderCreate(const char* name, const char* value, MPool* pool) {
    HTHeader* header = static_cast<HTHeader*>(mpoolCalloc(pool, 1, sizeof(HTHeader)));
    if (!header) return nullptr;
    if ((name && !htheaderSetName(header, name, pool)) || (value && !htheaderSetValue(header, value, pool)))
        return nullptr;
    return header;
}

const char* htheaderGetName(const HTHeader* header) { return header ? header->name : nullptr; }
const char* htheaderGetValue(const HTHeader* header) { return header ? header->value : nullptr; }

int htheaderSetName(HTHeader* header, const char* name, MPool* pool) {
    if (!header) return 0;
    char* copy = mpoolStrdup(pool, name);
    if (!copy) return 0;
    header->name = copy;
    return 1;
}

int htheaderSetValue(HTHeader* header, const char* value, MPool* pool) {
    if (!header) return 0;
    char* copy = mpoolStrdup(pool, value);
    if (!copy) return 0;
    header->value = copy;
    return 1;
}

int32_t htheaderTableCapacity(int32_t maxHeaders) {
    if (maxHeaders <= 0) return HT_DEFAULT_MAX_HEADERS;
    return maxHeaders > HT_MAX_HEADERS_LIMIT ? HT_MAX_HEADERS_LIMIT : maxHeaders;
}

HTHeader** htheaderTableCreate(MPool* pool, int32_t capacity) {
    return static_cast<HTHeader**>(mpoolCalloc(pool, capacity, sizeof(HTHeader*)));
}

const char* htheaderTableFind(HTHeader* const* slots, int32_t count, const char* name) {
    if (!slots || !name) return nullptr;
    // Most names differ in their first letter already.
    const int first = std::tolower(static_cast<unsigned char>(*name));
    for (int32_t i = 0; i < count; ++i) {
        const HTHeader* h = slots[i];
        if (h && h->name && std::tolower(static_cast<unsigned char>(*h->name)) == first &&
            strcasecmp(h->name, name) == 0)
            return h->value;
    }
    return nullptr;
}

int htheaderTableAdd(HTHeader** slots, int32_t capacity, int32_t* count, HTHeader* header) {
    for (int32_t i = *count; i < capacity; ++i) {
        if (!slots[i]) {
            slots[i] = header;
            ++*count;
            return 1;
        }
    }
    return 0;
}

int htheaderTableRemove(HTHeader** slots, int32_t capacity, int32_t* count, const char* name) {
    int removed = 0;
    for (int32_t i = 0; i < capacity && slots[i]; ++i) {
        HTHeader* h = slots[i];
        if (h->name && strcasecmp(h->name, name) == 0) {
            slots[i] = nullptr;
            ++removed;
            --*count;
        } else if (removed > 0) {
            slots[i - removed] = h;
            slots[i] = nullptr;
        }
    }
    return removed;
}
