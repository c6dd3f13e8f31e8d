// One HTTP header (name and value, pool copies) and the fixed-capacity
// header table shared by request and response messages: slots in the order
// headers were added, occupied slots contiguous from the first.
#pragma once

#include <cstdint>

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
};

// Most slots a message may have, and the default usable count (HTTPMaxHeaders).
constexpr int32_t HT_MAX_HEADERS_LIMIT = 4000;
constexpr int32_t HT_DEFAULT_MAX_HEADERS = 300;

HTHeader* htheaderCreate(const char* name, const char* value, MPool* pool);
const char* htheaderGetName(const HTHeader* header);
const char* htheaderGetValue(const HTHeader* header);
int htheaderSetName(HTHeader* header, const char* name, MPool* pool);
int htheaderSetValue(HTHeader* header, const char* value, MPool* pool);

// maxHeaders clamped to what a table can hold (the default for 0 or less).
int32_t htheaderTableCapacity(int32_t maxHeaders);
// Zero-filled table of capacity slots from the pool, or null.
HTHeader** htheaderTableCreate(MPool* pool, int32_t capacity);
// Value of the first of the first count slots named name (any case), or null.
const char* htheaderTableFind(HTHeader* const* slots, int32_t count, const char* name);
// Puts header in the first empty slot from *count on; 1, or 0 when full.
int htheaderTableAdd(HTHeader** slots, int32_t capacity, int32_t* count, HTHeader* header);
// Removes every header named name (any case), keeping the rest contiguous and
// in order; the number removed.
int htheaderTableRemove(HTHeader** slots, int32_t capacity, int32_t* count, const char* name);
