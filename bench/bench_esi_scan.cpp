// Scanning a 100 KiB ESI template with 20 includes (and a few HTML
// comments) into its data and include elements.
#include <benchmark/benchmark.h>

#include <string>

#include "esiControl.h"
#include "esiResponse.h"

namespace {

// Builds one page in which stretches of HTML alternate with include tags, then times creating a
// response for it, scanning the body and releasing the response. The page is made once and shared
// by the iterations, while control and response are new in each.
constexpr size_t templateBytes = 100 * 1024;
constexpr int includes = 20;

std::string makeTemplate() {
    std::string page = "<html><head><title>bench</title></head><body>\n";
    // Twenty includes leave 21 stretches of text: 102400 / 21 gives 4876 bytes each, and the tail
    // paragraphs fill up the last one.
    const size_t stretch = templateBytes / (includes + 1);
    for (int i = 0; i < includes; ++i) {
        std::string text = "<!-- section " + std::to_string(i) + " --><div class=\"row\">";
        while (text.size() < stretch) text += "<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit.</p>\n";
        page += text;
        page +=
            "<esi:include src=\"/fragment/" + std::to_string(i) + "?lang=en\" alt=\"/fallback\" onerror=\"continue\"/>";
    }
    while (page.size() < templateBytes) page += "<p>tail</p>\n";
    // The closing tags and newline take 15 bytes, so the page ends at 102399 bytes, just under the
    // target.
    page.resize(templateBytes - 16);
    page += "</body></html>\n";
    return page;
}

void BM_EsiScanTemplate(benchmark::State& state) {
    const std::string page = makeTemplate();
    for (auto _ : state) {
        esiResponse* response = esiResponseMake(esiControlCreate(nullptr, "content=\"ESI/1.0\""), 0);
        esiResponseSetBody(response, page.data(), static_cast<int32_t>(page.size()));
        const int rc = esiResponseProcessBody(response);
        benchmark::DoNotOptimize(rc);
        // The includes separate 21 data elements, so 41 are expected; the HTML comments add none.
        if (rc != 0 || esiResponseGetElementCount(response) != 2 * includes + 1) {
            state.SkipWithError("the template did not scan as expected");
            esiResponseDecr(response);
            break;
        }
        esiResponseDecr(response);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_EsiScanTemplate);

}  // namespace
