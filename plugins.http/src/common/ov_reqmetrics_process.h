// Process-wide request-metrics state: when measuring began, the process
// that created the first record, and the request counter.
#pragma once

#include <cstdint>

// A record was created: sets the metrics start time if it is not set yet
// and makes this process the first process.
void reqMetricsNoteRecordCreated();
int32_t reqMetricsFirstPid();      // -1 until a record was created
int64_t reqMetricsGetStartTime();  // 0 until a record was created
