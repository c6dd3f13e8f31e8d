// The ESI processor's hook into the core: run at every configuration load,
// it decides which request handler the core uses.
#pragma once

#include "ov_common.h"

struct Config;

// The handler the ESI processor wants installed for this configuration, or
// null to keep the core's own orvaneRequestHandler.  Called under
// configMutex after the configuration was published.
RequestHandlerFunc esiInitialize(Config* config, int logLevel);
// The ESI processor's part of the plug-in's clean-up when the web server
// stops: ends the invalidation monitors (and joins their threads) and
// empties the caches.  Call before the configuration is destroyed.
void esiTerminate();
