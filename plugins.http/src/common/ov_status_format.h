// The status page's three renderings of one snapshot.
#pragma once

#include <string>

#include "ov_status_snapshot.h"

std::string statusFormatHtml(const StatusSnapshot& snapshot);
// Prometheus text exposition format 0.0.4.
std::string statusFormatPrometheus(const StatusSnapshot& snapshot);
std::string statusFormatJson(const StatusSnapshot& snapshot);

// Shared wording: "up", "down" or "retrying".
const char* statusServerState(const ServerFigures& server);
// Why a server was marked down, in words; "" while it is up.
const char* statusDownReason(const ServerFigures& server);
// Seconds since the server was marked down; 0 while it is up.
int64_t statusDownFor(const StatusSnapshot& snapshot, const ServerFigures& server);
// Seconds since the server's latest affinity request; -1 when it had none.
int64_t statusLastAffinityAgo(const StatusSnapshot& snapshot, const ServerFigures& server);
// The part of its weight a slow-starting server has now, in percent (100
// when it does not ramp).
int64_t statusSlowStartPercent(const ServerFigures& server);
