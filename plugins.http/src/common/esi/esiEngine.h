// The ESI engine's entry points, called by the core's glue: initialisation
// at every configuration load that enables ESI, the request handler, and
// the clean-up when ESI is switched off.
#pragma once

#include <cstdint>

#include "esiCallbacks.h"

// 0, or the first non-zero result of the initialisation steps.
int esiInit(const char* deviceName, int maxIncludeDepth, int32_t maxCacheBytes, bool invalidationMonitor,
            int logThreshold, bool passCookies, const EsiCallBacks* callbacks, bool cacheidFull, bool oldByPass);
// The request handler: the page assembled from its fragments, or the back
// end's answer relayed untouched.  Core status; a page that cannot be
// assembled is answered by the web server's error page (status 3), never by
// the raw template or a part of the page.
int esiHandleRequest(EsiCoreRequest* coreRequest);
// Ends the monitors and empties the rules and fragment caches.
void esiClean();

// The core status of a page that could not be assembled.
inline constexpr int ESI_PAGE_FAILED = 3;
