// One HTTP header (name and value, pool copies) and the fixed-capacity
// header table shared by request and response messages: slots in the order
// headers were added, occupied slots contiguous from the first and an empty
// slot right after them (when there is room).  Slots further on are never
// read, so a table is not zeroed beyond that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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
};

// Most slots a message may have, and the default usable count (HTTPMaxHeaders).
constexpr int32_t HT_MAX_HEADERS_LIMIT = 4000;
constexpr int32_t HT_DEFAULT_MAX_HEADERS = 300;

// Header names compare without regard to ASCII case (what strcasecmp does
// in the C locale), inline: tables are searched by name many times per
// request, and most names differ within their first bytes.
inline bool htheaderNameIs(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const unsigned char x = static_cast<unsigned char>(*a);
        const unsigned char y = static_cast<unsigned char>(*b);
        if (x != y) {
            // Only letters differ by the one bit between their cases.
            const unsigned lower = x | 0x20u;
            if (lower != (y | 0x20u) || lower < 'a' || lower > 'z') return false;
        }
        if (!x) return true;
    }
}

// What names equal without regard to case share: their length and their
// first and last two bytes, folded.  0 for the empty name (key not known).
constexpr uint32_t htheaderNameKey(const char* name, size_t length) {
    if (length == 0) return 0;
    const auto folded = [name](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(name[i]) | 0x20u); };
    return static_cast<uint32_t>(length & 0xffu) | folded(0) << 8 | folded(length > 1 ? length - 2 : 0) << 16 |
           folded(length - 1) << 24;
}
inline uint32_t htheaderNameKey(const char* name) { return htheaderNameKey(name, std::strlen(name)); }

// One of 64 bits for a name key: a message that sets the bit of every name
// it adds can tell, without a search, that it has no header of a name
// (names that differ only in case share a key, hence a bit).
// A header renamed in place (htheaderSetName) does not know the tables that
// hold it, so it counts: name bits taken before the count last changed
// still hold, any others may not.
constexpr uint64_t htheaderNameBit(uint32_t key) { return uint64_t{1} << ((key * 0x9E3779B1u) >> 26); }
uint64_t htheaderRenameCount();

HTHeader* htheaderCreate(const char* name, const char* value, MPool* pool);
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
// Puts header in slot *count (the first empty one); 1, or 0 when full.
int htheaderTableAdd(HTHeader** slots, int32_t capacity, int32_t* count, HTHeader* header);
// Removes every header named name (any case), keeping the rest contiguous and
// in order; the number removed.
int htheaderTableRemove(HTHeader** slots, int32_t capacity, int32_t* count, const char* name);
// Copies the occupied slots of from (and the empty one after them) into to.
void htheaderTableCopy(HTHeader** to, HTHeader* const* from, int32_t capacity, int32_t count);
