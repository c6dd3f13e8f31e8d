// The ESI processor's hook into the core: run at every configuration load,
// it decides which request handler the core uses.
#pragma once

#include "ov_common.h"

struct Config;

// The handler the ESI processor wants installed for this configuration, or
// null to keep the core's own orvaneRequestHandler.
RequestHandlerFunc esiInitialize(Config* config, int logLevel);
