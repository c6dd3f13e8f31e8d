// Invalidation monitors: one long-lived connection to the invalidation
// servlet of every application server a page was served from, each read by
// a thread of its own that applies the servlet's messages to the caches
// (invalidate by id, empty, reset or report the statistics, report the
// process id) and answers over the same connection.
#pragma once

#include <signal.h>

#include "esiCallbacks.h"

struct esiMonitor;

// The servlet's path on every application server.
inline constexpr const char* ESI_INVALIDATOR_PATH = "/_TidecacheEsi/esiInvalidator";

// Records whether monitors run; the first call creates the monitor set.  A
// call with the option off ends the running monitors.  0 or -1.
int esiMonitorInit(bool enabled);
// Starts the missing monitors of the page request's server group (one per
// server that is up); 0 when disabled or when the group has one, else -1.
int esiMonitorStartIfNotStarted(EsiCoreRequest* pageRequest);
// Takes every monitor out of the set and ends it.
void esiMonitorClean();
// Ends every monitor and waits (a bounded while) until their threads are
// gone, so that the web server can unload the plug-in.  true when none is
// left.
bool esiMonitorShutdown();
void esiMonitorMarkDown(esiMonitor* monitor);

// How a monitor blocked in a read is woken: shut the core request's
// connection down (not closed: the monitor's own thread closes it).  Given
// by the glue; without it monitors end only when their connections do.
using esiMonitorWakeFunc = void (*)(EsiCoreRequest* request);
void esiMonitorSetWaker(esiMonitorWakeFunc wake);

// Monitors in the set, and monitor threads still running (also those taken
// out of the set), for tests and reports.
int esiMonitorGetCount();
int esiMonitorGetRunningCount();

// Removes the synchronous signals from set, which a thread must not block.
void remove_sync_sigs(sigset_t* signalSet);
