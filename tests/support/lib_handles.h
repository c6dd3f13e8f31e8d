// Owners of the library's pool and stream handles in tests: each is
// destroyed with its owner, also when an assertion ends the test early.
#pragma once

#include <memory>

#include "lib_mpool.h"
#include "lib_stream.h"

struct PoolCloser {
    void operator()(MPool* p) const { mpoolDestroy(p); }
};
using PoolPtr = std::unique_ptr<MPool, PoolCloser>;

struct StreamCloser {
    void operator()(Stream* s) const { destroyStream(s); }
};
using StreamPtr = std::unique_ptr<Stream, StreamCloser>;
