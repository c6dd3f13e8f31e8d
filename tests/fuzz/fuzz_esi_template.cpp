// The ESI template scanner on any page body (esi:include with its
// attributes, ESI comments, markup cut anywhere), then the writer that
// assembles what was scanned with a one-byte fragment for every include.
#include <string>

#include "esiControl.h"
#include "esiRequest.h"
#include "esiResponse.h"
#include "esi_fake_core.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FakeEsiCore core{0};
    esiResponse* page = esiResponseMake(esiControlCreate(nullptr, "content=\"ESI/1.0\""), 0);
    if (!page) return 0;
    if (esiResponseSetBody(page, reinterpret_cast<const char*>(data), static_cast<int32_t>(size)) != 0 ||
        esiResponseProcessBody(page) != 0) {
        esiResponseDecr(page);
        return 0;
    }
    FakeCoreRequest browser;
    browser.responseHeaders = {{"Content-Length", std::to_string(size)}};
    esiRequest* request = esiRequestCreate(&browser);
    if (!request) {
        esiResponseDecr(page);
        return 0;
    }
    esiRequestAddResponse(request, page);
    for (int i = 0; i < esiResponseGetElementCount(page); ++i) {
        if (esiResponseGetElementKind(page, i) != ESI_ELEMENT_INCLUDE) continue;
        if (esiResponseGetIncludeContinue(page, i) && i % 2 == 0) {
            esiRequestAddSkippedInclude(request);
            continue;
        }
        esiResponse* fragment = esiResponseMake(nullptr, 0);
        if (!fragment) continue;
        esiResponseSetBody(fragment, "F", 1);
        esiResponseProcessBody(fragment);
        esiRequestAddResponse(request, fragment);
    }
    esiResponseWrite(request);
    esiRequestDestroy(request);
    return 0;
}
