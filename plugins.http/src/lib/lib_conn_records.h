// The records of back-end connections (a Stream and its RioHandle), kept
// together in blocks of their own.  A connection is opened while a request
// runs and then waits in its transport's pool for as long as the back end
// keeps it: from the heap, each would be left among the short-lived memory
// of the requests that ran beside it and, once those are over, keep a page
// of it resident — after a burst of a thousand requests, a thousand pages
// for a thousand pairs of small records.  Here they share blocks, a new one
// takes the place of one that was closed, and a block left empty is freed.
//
// Any thread may take and give records (a pooled connection is closed by
// whichever thread finds it stale).
#pragma once

#include <cstddef>
#include <new>

// Room for a record of `bytes` (at most connRecordBytes) bytes, 16-byte
// aligned; null when memory runs out.
void* connRecordTake(size_t bytes);
// Gives back what connRecordTake gave; accepts null.
void connRecordGive(void* record);
// Records taken and not given back, in the whole process.
size_t connRecordsInUse();

// The size of every record: that of the larger of Stream and RioHandle.
extern const size_t connRecordBytes;

// What a Stream and a RioHandle derive from, so that new and delete put
// them here.
struct ConnRecord {
    static void* operator new(size_t bytes);
    static void* operator new(size_t bytes, const std::nothrow_t&) noexcept;
    static void operator delete(void* record) noexcept;
};
