// One line of text through the ESI engine's header parsers: Surrogate-Control
// (and the cache-id rules it carries), the rules themselves against a
// request with a query and cookies, and the HTTP-date parser.
#include <string>

#include "esiControl.h"
#include "esiRequest.h"
#include "esiRule.h"
#include "esiUtil.h"
#include "esi_fake_core.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FakeEsiCore core{0};
    static const bool rulesReady = esiRulesInit() == 0;
    if (!rulesReady) return 0;
    const std::string line = fuzzing::asText(data, size);
    FakeCoreRequest browser;
    browser.url = "/page";
    browser.query = "a=1&b&c=%41";
    esiRequest* request = esiRequestCreate(&browser);
    if (!request) return 0;
    if (esiControl* control = esiControlCreate(nullptr, line.c_str())) {
        if (const char* rules = esiControlGetRules(control)) esiFree(esiRulesAddAndGetCacheId(request, rules));
        esiControlDestroy(control);
    }
    esiFree(esiRulesAddAndGetCacheId(request, line.c_str()));
    esiFree(esiRulesGetCacheId(request));
    esiParseDate(line.c_str());
    esiRequestDestroy(request);
    // The rules cache would otherwise grow with every input.
    esiRulesCacheInvalidate();
    return 0;
}
