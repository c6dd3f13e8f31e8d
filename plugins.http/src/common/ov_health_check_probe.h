// One health check: GET of a path on a transport of a server, on a fresh
// connection, judged by the status line of the answer.
#pragma once

#include <atomic>
#include <string>

struct Transport;

struct HealthProbeResult {
    bool good = false;  // a 2xx or 3xx answer within the time-out
    std::string what;   // "status 200", "connection refused", "no answer within 2 s", ...
};

// Sends "GET target HTTP/1.1" with the transport's host and port as Host
// and waits for the answer's status line, all within timeoutSeconds.  An
// HTTPS transport is checked over TLS with its own TLS environment.  A set
// `stopping` ends the wait early (the result is then bad).
HealthProbeResult healthCheckProbe(Transport* transport, const std::string& target, int timeoutSeconds,
                                   const std::atomic<bool>& stopping);
