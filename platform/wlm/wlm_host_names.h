// Destination host names handed to the plug-in must outlive the requests
// that read them, whatever rules are loaded meanwhile: each distinct name is
// kept once for the life of the process.
#pragma once

#include <string_view>

// A stable copy of name, shared by every caller asking for the same text;
// thread-safe.
const char* wlmInternHostName(std::string_view name);
