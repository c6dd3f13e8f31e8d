// Shared between the Apache 2.4 module's hooks and its host callbacks.
#pragma once

#include "as24_httpd.h"

#include <cstdarg>

struct OVCallbacks;
struct RequestInfo;

extern "C" module AP_MODULE_DECLARE_DATA app_server_http_module;

namespace as24 {

// The host callback table the core calls back into, on Apache 2.4's API.
extern OVCallbacks callbacks;

// The log function of the static initial log: plug-in messages into the
// web server's error log until the plug-in's own log is open.
void apacheLogger(int level, const char* format, va_list args);

// The module's per-request slot: the request's RequestInfo, and whether the
// translate step took the request (only those reach the core).
struct RequestCell {
    RequestInfo* info;
    bool accepted;
};

RequestCell* requestCell(request_rec* request);

}  // namespace as24
