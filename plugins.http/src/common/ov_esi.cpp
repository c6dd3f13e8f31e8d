#include "ov_esi.h"

#include "ov_log.h"

// This build carries no ESI engine: every configuration is served by the
// core's own handler, as with ESI disabled.
RequestHandlerFunc esiInitialize(Config*, int) {
    OV_LOG_DEBUG("ov_esi: esiInitialize: ESI processing is not available");
    return nullptr;
}
