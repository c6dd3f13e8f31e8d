// The plug-in's side of a site's workload-management library: loading it
// while a configuration is read, and asking it where each request goes.
#pragma once

#include <cstdarg>

struct OVRequest;

// Loads the library and initialises it for the configuration file being
// read: 0, 4 when the library's initialisation failed, 5 when it could not
// be loaded.  Only 0 lets the configuration route through the library.
int wlmInit(const char* libraryPath, const char* configurationFile);
// Opens the library and resolves its entry points: 1, or 0 on failure.
int loadWLMLibrary(const char* path);
// Describes the prepared request to the library and keeps its destinations
// in the request's workload-management record: 0, 1 when the library
// declines the request, 5 on any failure.
int wlmExecute(OVRequest* request);
// The log function handed to the library.
void wlmLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
