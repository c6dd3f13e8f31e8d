// Shared between the module's hooks and its host callbacks.
#pragma once

#include <cstdarg>

#include "ap13_config.h"

struct OVCallbacks;
struct RequestInfo;

namespace asadapter {
struct ArmHost;
}

extern "C" module app_server_http_module;

// The host callback table the core calls back into (ov_callbacks).
extern OVCallbacks ov_callbacks;

// The log function of the static initial log: plug-in messages into the
// web server's error log.
void apacheLogger(int level, const char* format, va_list args);

// What the ARM steps need of Apache 1.3: the request's client details and
// its incoming headers.
extern const asadapter::ArmHost apacheArmHost;
