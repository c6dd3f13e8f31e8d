// The I/O time-out that applies to one request on one server (the server's
// ServerIOTimeout, unless the host set a per-request one) and whether it fired.
#pragma once

#include <cstdint>

#include "lib_rio.h"
#include "lib_stream.h"
#include "ov_request_info.h"
#include "ov_server.h"

// Seconds; never negative.
inline int64_t orvaneServerIOTimeout(const Server* server, const RequestInfo* info) {
    if (info && info->serverIOTimeoutOverrideSet)
        return info->serverIOTimeoutOverride < 0 ? -info->serverIOTimeoutOverride : info->serverIOTimeoutOverride;
    return server ? serverGetServerIOTimeout(server, info) : 0;
}

// 1 when a time-out marks the server down (a negative setting).
inline int32_t orvaneServerIOTimeoutDown(const Server* server, const RequestInfo* info) {
    if (info && info->serverIOTimeoutOverrideSet) return info->serverIOTimeoutOverride < 0 ? 1 : 0;
    // A workload-management library's destination is no configured server.
    return server ? serverGetServerIOTimeoutDown(server, info) : 0;
}

// Whether an operation on the stream failed because its time-out fired (or
// the stream was stopped, which reports as a time-out).
inline bool orvaneStreamTimedOut(const Stream* stream) {
    return streamTimedOut(stream) || (rerror(streamGetIOHandle(stream)) & RIO_TIMEOUT_ERROR) != 0;
}
