// One HTTP header (name and value, pool copies) and the fixed-capacity
// header table shared by request and response messages: slots in the order
// headers were added, occupied slots contiguous from the first and an empty
// slot right after them (when there is room).  Slots further on are never
// read, so a table is not zeroed beyond that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include "lib_ascii.h"

struct MPool;

// Error kinds of request and response messages.
enum HTErrorKind : int32_t {
    HT_READ_FAILED = 1,
    HT_WRITE_FAILED = 2,
    HT_INVALID_FORMAT = 3,
    HT_ALLOCATION_FAILURE = 4,
};

struct HTHeader {
    char* name;
    char* value;
    // htheaderNameKey of the name, set with it (0: not known).  A table
    // search compares keys before names: a request's table is searched by
    // name a few dozen times, and many of its names share a prefix ($OV...)
    // that a comparison of the names would have to get through first.
    uint32_t nameKey;
    // The texts' lengths, kept with them so that writing the header costs
    // no scan for its ends; HT_LENGTH_UNKNOWN for texts adopted as they are.
    uint32_t nameLength;
    uint32_t valueLength;
};

constexpr uint32_t HT_LENGTH_UNKNOWN = UINT32_MAX;

// Most slots a message may have, and the default usable count (HTTPMaxHeaders).
constexpr int32_t HT_MAX_HEADERS_LIMIT = 4000;
constexpr int32_t HT_DEFAULT_MAX_HEADERS = 300;

// Header names compare without regard to ASCII case: tables are searched
// by name many times per request, and most names differ within their first
// bytes.
inline bool htheaderNameIs(const char* a, const char* b) { return asciiEqualsNoCase(a, b); }

// What names equal without regard to case share: their length and their
// first and last two bytes, folded.  0 for the empty name (key not known).
constexpr uint32_t htheaderNameKey(const char* name, size_t length) {
    if (length == 0) return 0;
    const auto folded = [name](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(name[i]) | 0x20u); };
    return static_cast<uint32_t>(length & 0xffu) | folded(0) << 8 | folded(length > 1 ? length - 2 : 0) << 16 |
           folded(length - 1) << 24;
}
inline uint32_t htheaderNameKey(const char* name) { return htheaderNameKey(name, std::strlen(name)); }

// A filter of 128 bits on the names of a message's headers: each name sets
// one bit in either half (names that differ only in case share a key, hence
// their bits), so that a message can tell, without a search and wrongly for
// about one name in ten of those it lacks, that it has no header of a name.
// Removals leave their bits.  A header renamed in place (htheaderSetName)
// does not know the tables that hold it, so renames are counted: a filter
// holds only while the count is the one it was started at.
struct HTNameFilter {
    uint64_t low;
    uint64_t high;
    uint64_t since;  // htheaderRenameCount() when the filter was emptied
};
constexpr uint64_t htheaderNameHash(uint32_t key) { return key * 0x9E3779B97F4A7C15ull; }
inline void htnameFilterAdd(HTNameFilter& filter, uint32_t key) {
    const uint64_t h = htheaderNameHash(key);
    filter.low |= uint64_t{1} << (h >> 58);
    filter.high |= uint64_t{1} << ((h >> 52) & 63);
}
uint64_t htheaderRenameCount();
inline void htnameFilterClear(HTNameFilter& filter) { filter = HTNameFilter{0, 0, htheaderRenameCount()}; }
// False when no header with a name of this key was added since the clear.
inline bool htnameFilterMayHave(const HTNameFilter& filter, uint32_t key) {
    const uint64_t h = htheaderNameHash(key);
    return ((filter.low >> (h >> 58)) & (filter.high >> ((h >> 52) & 63)) & 1) != 0 ||
           filter.since != htheaderRenameCount();
}

// The name and the value (empty when null) as views, their lengths known.
inline std::string_view htheaderNameText(const HTHeader* h) {
    return h->nameLength != HT_LENGTH_UNKNOWN ? std::string_view(h->name, h->nameLength) : std::string_view(h->name);
}
inline std::string_view htheaderValueText(const HTHeader* h) {
    if (!h->value) return {};
    return h->valueLength != HT_LENGTH_UNKNOWN ? std::string_view(h->value, h->valueLength)
                                               : std::string_view(h->value);
}

HTHeader* htheaderCreate(const char* name, const char* value, MPool* pool);
// The same for a caller that knows the lengths of the texts (0 for a null
// one) and the name's key (htheaderNameKey).
HTHeader* htheaderCreateKnown(const char* name, size_t nameLength, uint32_t nameKey, const char* value,
                              size_t valueLength, MPool* pool);
// The same for texts that outlive every user of the header (a name written
// in the code, a value the web server keeps for the whole request): the
// header refers to them instead of copying them into the pool.
HTHeader* htheaderCreateLasting(const char* name, size_t nameLength, uint32_t nameKey, const char* value,
                                size_t valueLength, MPool* pool);
const char* htheaderGetName(const HTHeader* header);
const char* htheaderGetValue(const HTHeader* header);
int htheaderSetName(HTHeader* header, const char* name, MPool* pool);
int htheaderSetValue(HTHeader* header, const char* value, MPool* pool);

// maxHeaders clamped to what a table can hold (the default for 0 or less).
int32_t htheaderTableCapacity(int32_t maxHeaders);
// Table of capacity slots from the pool (its first slot empty), or null.
HTHeader** htheaderTableCreate(MPool* pool, int32_t capacity);
// Value of the first of the first count slots named name (any case), or null.
const char* htheaderTableFind(HTHeader* const* slots, int32_t count, const char* name);
// The same for a caller that has the name's key (htheaderNameKey) already.
const char* htheaderTableFind(HTHeader* const* slots, int32_t count, const char* name, uint32_t key);
// Puts header in slot *count (the first empty one); 1, or 0 when full.
int htheaderTableAdd(HTHeader** slots, int32_t capacity, int32_t* count, HTHeader* header);
// Removes every header named name (any case), keeping the rest contiguous and
// in order; the number removed.
int htheaderTableRemove(HTHeader** slots, int32_t capacity, int32_t* count, const char* name);
int htheaderTableRemove(HTHeader** slots, int32_t capacity, int32_t* count, const char* name, uint32_t key);
// Copies the occupied slots of from (and the empty one after them) into to.
void htheaderTableCopy(HTHeader** to, HTHeader* const* from, int32_t capacity, int32_t count);
