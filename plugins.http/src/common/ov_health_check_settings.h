// Settings of the active health checks of a server, as its Server element
// or its ServerGroup element gives them.  A server is checked when it ends
// up with a HealthCheckURI; its group's values stand in for those it does
// not give itself, and the defaults below for those neither gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

constexpr int32_t HEALTH_CHECK_DEFAULT_INTERVAL = 5;  // seconds between two checks of a server
constexpr int32_t HEALTH_CHECK_DEFAULT_RISE = 2;      // good checks in a row that mark a down server up
constexpr int32_t HEALTH_CHECK_DEFAULT_FALL = 3;      // bad checks in a row that mark an up server down
constexpr int32_t HEALTH_CHECK_DEFAULT_TIMEOUT = 2;   // seconds a check may take, connect included

struct HealthCheckSettings {
    std::optional<std::string> uri;
    // 0: not given by this element.
    int32_t interval = 0;
    int32_t rise = 0;
    int32_t fall = 0;
    int32_t timeout = 0;
    // Set once the loader has resolved the server's settings: the checker
    // runs for it.  Read-only afterwards.
    int32_t enabled = 0;
};

// The server's values, then the group's, then the defaults; `enabled` when
// a URI results.  The loader calls it at the end of each Server element.
void healthCheckResolve(HealthCheckSettings& server, const HealthCheckSettings& group);
