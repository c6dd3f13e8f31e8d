// What the ESI glue's files share: the request constructors of the
// callback table and the monitor waker.
#pragma once

#include "esiCallbacks.h"

// A fresh request with the routing state of source (server group, virtual
// host group, Host and private headers, affinity names); null on failure.
EsiCoreRequest* ovEsiRequestCopy(EsiCoreRequest* source);
// A duplicate that keeps all of source's outgoing headers, in its pool.
EsiCoreRequest* ovEsiRequestDup(EsiCoreRequest* source);
// Shuts a monitor's connection down so that its blocked read returns.
void ovEsiWakeMonitor(EsiCoreRequest* request);
