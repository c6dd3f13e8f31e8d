/*
 * Makes message headers in pool memory and keeps them in fixed-size tables of pointers. Each
 * header carries a key computed from its name, which lets a search pass over most other names
 * before comparing texts; renaming must therefore renew the key. A table is filled from the front
 * without gaps, its count is held by the caller, and a null slot follows the last header while
 * there is room. Adding, removing and copying all keep that form.
 */
#include "lib_htheader.h"

#include <atomic>
#include <cstring>

#include "lib_mpool.h"

HTHeader* htheaderCreate(const char* name, const char* value, MPool* pool) {
    const size_t nameLength = name ? std::strlen(name) : 0;
    return htheaderCreateKnown(name, nameLength, name ? htheaderNameKey(name, nameLength) : 0, value,
                               value ? std::strlen(value) : 0, pool);
}

HTHeader* htheaderCreateKnown(const char* name, size_t nameLength, uint32_t nameKey, const char* value,
                              size_t valueLength, MPool* pool) {
    // The header and its two texts are one piece of the pool: a request
    // creates a dozen headers, each once.
    const size_t nameSize = name ? nameLength + 1 : 0;
    // Each size includes the terminator, which is copied with the text, so both texts must be
    // terminated at exactly the given length. For "Host" the name takes 5 bytes and the value
    // starts at text + 5.
    const size_t valueSize = value ? valueLength + 1 : 0;
    const size_t total = sizeof(HTHeader) + nameSize + valueSize;
    // The pool takes a 32-bit size; the bound keeps the cast below from overflowing.
    if (total > static_cast<size_t>(INT32_MAX / 2)) return nullptr;
    auto* header = static_cast<HTHeader*>(mpoolAlloc(pool, static_cast<int32_t>(total)));
    if (!header) return nullptr;
    char* text = reinterpret_cast<char*>(header + 1);
    header->name = name ? static_cast<char*>(std::memcpy(text, name, nameSize)) : nullptr;
    header->value = value ? static_cast<char*>(std::memcpy(text + nameSize, value, valueSize)) : nullptr;
    header->nameKey = name ? nameKey : 0;
    header->nameLength = static_cast<uint32_t>(nameLength);
    header->valueLength = static_cast<uint32_t>(valueLength);
    return header;
}

// Stores the two pointers without copying, so both texts must outlive the header, and the pool
// piece holds the record alone.
HTHeader* htheaderCreateLasting(const char* name, size_t nameLength, uint32_t nameKey, const char* value,
                                size_t valueLength, MPool* pool) {
    auto* header = static_cast<HTHeader*>(mpoolAlloc(pool, static_cast<int32_t>(sizeof(HTHeader))));
    if (!header) return nullptr;
    // Nothing writes through a request header's texts: they are replaced.
    header->name = const_cast<char*>(name);
    header->value = const_cast<char*>(value);
    header->nameKey = name ? nameKey : 0;
    header->nameLength = static_cast<uint32_t>(nameLength);
    header->valueLength = static_cast<uint32_t>(valueLength);
    return header;
}

const char* htheaderGetName(const HTHeader* header) { return header ? header->name : nullptr; }
const char* htheaderGetValue(const HTHeader* header) { return header ? header->value : nullptr; }

namespace {
std::atomic<uint64_t> renames{0};
}  // namespace

uint64_t htheaderRenameCount() { return renames.load(std::memory_order_relaxed); }

int htheaderSetName(HTHeader* header, const char* name, MPool* pool) {
    if (!header) return 0;
    char* copy = mpoolStrdup(pool, name);
    if (!copy) return 0;
    // Counts successful renames only. Relaxed order is enough, since the counter guards no other
    // data.
    renames.fetch_add(1, std::memory_order_relaxed);
    header->name = copy;
    header->nameLength = static_cast<uint32_t>(std::strlen(copy));
    // A key left from the old name would make the table searches miss this header under its new
    // name.
    header->nameKey = htheaderNameKey(copy, header->nameLength);
    return 1;
}

int htheaderSetValue(HTHeader* header, const char* value, MPool* pool) {
    if (!header) return 0;
    char* copy = mpoolStrdup(pool, value);
    if (!copy) return 0;
    header->value = copy;
    // The new value is not measured here, so code reading valueLength must expect this mark as
    // well as a real length.
    header->valueLength = HT_LENGTH_UNKNOWN;
    return 1;
}

int32_t htheaderTableCapacity(int32_t maxHeaders) {
    if (maxHeaders <= 0) return HT_DEFAULT_MAX_HEADERS;
    return maxHeaders > HT_MAX_HEADERS_LIMIT ? HT_MAX_HEADERS_LIMIT : maxHeaders;
}

HTHeader** htheaderTableCreate(MPool* pool, int32_t capacity) {
    // Only the slot after the occupied ones is ever looked at: zeroing all
    // of them (300 by default) would cost more than the rest of the table's
    // work for a request.
    auto** slots = static_cast<HTHeader**>(mpoolAlloc(pool, capacity * static_cast<int32_t>(sizeof(HTHeader*))));
    // Marks the empty table's end; the slots after it stay uninitialised until htheaderTableAdd
    // reaches them.
    if (slots && capacity > 0) slots[0] = nullptr;
    return slots;
}

const char* htheaderTableFind(HTHeader* const* slots, int32_t count, const char* name) {
    return name ? htheaderTableFind(slots, count, name, htheaderNameKey(name)) : nullptr;
}

const char* htheaderTableFind(HTHeader* const* slots, int32_t count, const char* name, uint32_t key) {
    if (!slots || !name) return nullptr;
    for (int32_t i = 0; i < count; ++i) {
        const HTHeader* h = slots[i];
        // A stored key of 0 means unknown and leaves the decision to the name comparison. The
        // first match wins, and if its value is null the result looks the same as a missing
        // header.
        if (h && h->name && (!h->nameKey || h->nameKey == key) && htheaderNameIs(h->name, name)) return h->value;
    }
    return nullptr;
}

int htheaderTableAdd(HTHeader** slots, int32_t capacity, int32_t* count, HTHeader* header) {
    if (*count >= capacity) return 0;
    slots[(*count)++] = header;
    // The slot after the new header may hold garbage, so it is cleared. Filling the last slot
    // leaves no end mark, and then only the count bounds the table.
    if (*count < capacity) slots[*count] = nullptr;
    return 1;
}

int htheaderTableRemove(HTHeader** slots, int32_t capacity, int32_t* count, const char* name) {
    return htheaderTableRemove(slots, capacity, count, name, htheaderNameKey(name));
}

// Removes every header of that name in one pass, moving later ones forward by the number removed
// so far. Removing A from A, B, A, C moves B to slot 0 and C to slot 1, clears slots 2 and 3 and
// leaves a count of 2.
int htheaderTableRemove(HTHeader** slots, int32_t capacity, int32_t* count, const char* name, uint32_t key) {
    int removed = 0;
    // Taken before the loop because the count shrinks with each removal, which would otherwise end
    // the pass early.
    const int32_t occupied = *count < capacity ? *count : capacity;
    for (int32_t i = 0; i < occupied && slots[i]; ++i) {
        HTHeader* h = slots[i];
        if (h->name && (!h->nameKey || h->nameKey == key) && htheaderNameIs(h->name, name)) {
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

// Copies the pointers, so both tables share the same headers. The end mark goes along if there is
// one: 12 headers in a capacity of 300 copy 13 slots, a full table exactly its capacity.
void htheaderTableCopy(HTHeader** to, HTHeader* const* from, int32_t capacity, int32_t count) {
    const int32_t used = count < capacity ? count + 1 : capacity;
    std::memcpy(to, from, sizeof(HTHeader*) * static_cast<size_t>(used));
}
