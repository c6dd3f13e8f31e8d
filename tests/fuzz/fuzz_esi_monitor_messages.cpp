// What an invalidation servlet sends a monitor, through the monitor's own
// message loop: message types, the gather mask, invalidation ids with their
// 16-bit lengths, in the pieces a chunked response body arrives in.  The
// first byte of the input sets the piece size (1 to 256 bytes), so that
// integers and strings also arrive split across pieces; the rest is the
// servlet's stream.  The caches hold a few fragments with dependency ids,
// so that invalidations and the gather's entry scan have work to do.
#include <algorithm>
#include <string>

#include "esiControl.h"
#include "esiMonitorInternal.h"
#include "esiResponse.h"
#include "esiRule.h"
#include "esi_fake_core.h"
#include "fuzz_target.h"

namespace {

void cacheFragment(const char* id, const char* control) {
    esiResponse* response = esiResponseMake(esiControlCreate(nullptr, control), 0);
    if (!response) return;
    if (esiResponseSetBody(response, "f", 1) == 0 && esiResponseSetCacheId(response, id) == 0)
        esiResponseCacheStore(response);
    esiResponseDecr(response);
}

void fillCache() {
    cacheFragment("/stock?item=1", "content=\"ESI/1.0\", max-age=300, depid=\"stock\"");
    cacheFragment("/stock?item=2", "content=\"ESI/1.0\", max-age=300, depid=\"stock\", depid=\"prices\"");
    cacheFragment("/news", "content=\"ESI/1.0\", max-age=300, depid=\"news\"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FakeEsiCore core{0};
    static const bool ready = esiResponseInit(1024 * 1024, false, false) == 0 && esiRulesInit() == 0;
    if (!ready || size < 1) return 0;
    const size_t pieceSize = static_cast<size_t>(data[0]) + 1;
    fillCache();

    auto* servlet = new FakeCoreRequest;
    for (size_t at = 1; at < size; at += pieceSize)
        servlet->bodyPieces.emplace_back(reinterpret_cast<const char*>(data) + at, std::min(pieceSize, size - at));
    esiMonitor monitor;
    monitor.request = servlet;
    monitor.groupName = "group";
    monitor.serverName = "server";
    esiMonitorServe(&monitor);

    delete servlet;
    esiResponseCacheInvalidate();
    esiRulesCacheInvalidate();
    return 0;
}
