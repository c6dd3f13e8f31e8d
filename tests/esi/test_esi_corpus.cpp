// Broken and extreme inputs from tests/data/esi: templates named ok_* must
// scan and write, bad_* must be refused, and no input may crash, hang or
// leak (the suite runs under the sanitizers).  headers.txt holds one-line
// inputs for the Surrogate-Control, cache-id rule and date parsers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "esiControl.h"
#include "esiRequest.h"
#include "esiResponse.h"
#include "esiRule.h"
#include "esiUtil.h"
#include "esi_fake_core.h"
#include "readable_name.h"

namespace {

// Feeds template files and header lines from disk through the ESI scanner, writer and parsers.
// Each .html file in the directory becomes a test case: its bytes are scanned as a page body, and
// a page that scans is put in a request, given stub fragments and written, so that the output
// length can be compared with a sum the test keeps itself. A second test sends the lines of
// headers.txt one by one through the parsers and checks little more than that they come back.
const std::filesystem::path corpusDir = std::filesystem::path(ORV_TEST_DATA_DIR) / "esi";

std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

struct TemplateFile {
    std::string name;
};
void PrintTo(const TemplateFile& f, std::ostream* os) { *os << f.name; }

// A directory iterator promises no order, so the names are sorted to keep the order of the test
// cases stable between machines.
std::vector<TemplateFile> templateFiles() {
    std::vector<TemplateFile> files;
    for (const auto& entry : std::filesystem::directory_iterator(corpusDir))
        if (entry.path().extension() == ".html") files.push_back({entry.path().filename().string()});
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return files;
}

class EsiCorpus : public ::testing::TestWithParam<TemplateFile> {
protected:
    FakeEsiCore core{1};
};

TEST_P(EsiCorpus, ScansAsItsNameSaysAndWritesWhatItScanned) {
    const std::string& name = GetParam().name;
    // Only the ok_ prefix is looked at: a file with any other name is expected to be refused.
    const bool shouldScan = name.rfind("ok_", 0) == 0;
    const std::string body = readBytes(corpusDir / name);
    esiResponse* page = esiResponseMake(esiControlCreate(nullptr, "content=\"ESI/1.0\""), 0);
    ASSERT_EQ(esiResponseSetBody(page, body.data(), static_cast<int32_t>(body.size())), 0);
    const int rc = esiResponseProcessBody(page);
    EXPECT_EQ(rc == 0, shouldScan) << name;
    // A refused body must leave no elements behind. No request has taken the page yet, so the test
    // drops its own reference here.
    if (rc != 0) {
        EXPECT_EQ(esiResponseGetElementCount(page), 0);
        esiResponseDecr(page);
        return;
    }
    // Assemble it: every include gets a one-byte fragment, or nothing when
    // onerror="continue" would have skipped it.
    FakeCoreRequest browser;
    // The browser starts with the size of the raw template, so the header check at the end fails
    // unless the write replaces it with the assembled length.
    browser.responseHeaders = {{"Content-Length", std::to_string(body.size())}};
    esiRequest* request = esiRequestCreate(&browser);
    ASSERT_NE(request, nullptr);
    ASSERT_EQ(esiRequestAddResponse(request, page), 0);
    int64_t expected = esiResponseGetContentLength(page);
    for (int i = 0; i < esiResponseGetElementCount(page); ++i) {
        if (esiResponseGetElementKind(page, i) != ESI_ELEMENT_INCLUDE) continue;
        // Skipping just the even positions covers both outcomes: an include with
        // onerror="continue" at an odd position still gets its fragment. A skipped one must be
        // recorded, because responses are matched to includes by their order.
        if (esiResponseGetIncludeContinue(page, i) && i % 2 == 0) {
            ASSERT_EQ(esiRequestAddSkippedInclude(request), 0);
            continue;
        }
        esiResponse* fragment = esiResponseMake(nullptr, 0);
        ASSERT_EQ(esiResponseSetBody(fragment, "F", 1), 0);
        ASSERT_EQ(esiResponseProcessBody(fragment), 0);
        ASSERT_EQ(esiRequestAddResponse(request, fragment), 0);
        ++expected;
    }
    ASSERT_EQ(esiResponseWrite(request), 0);
    EXPECT_EQ(static_cast<int64_t>(browser.writtenBody.size()), expected);
    EXPECT_STREQ(browser.writtenHeader("Content-Length"), std::to_string(expected).c_str());
    esiRequestDestroy(request);
}

INSTANTIATE_TEST_SUITE_P(Files, EsiCorpus, ::testing::ValuesIn(templateFiles()), ReadableName());

TEST(EsiCorpusLines, HeaderRuleAndDateParsersSurviveEveryLine) {
    FakeEsiCore core{1};
    ASSERT_EQ(esiRulesInit(), 0);
    std::ifstream in(corpusDir / "headers.txt");
    ASSERT_TRUE(in) << "headers.txt";
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        if (line.rfind("#", 0) == 0) continue;
        ++lines;
        FakeCoreRequest browser;
        browser.url = "/p";
        browser.query = "a=1&b";
        esiRequest* request = esiRequestCreate(&browser);
        ASSERT_NE(request, nullptr);
        esiControl* control = esiControlCreate(nullptr, line.c_str());
        // A line without rules gives null and adds nothing. The rules are used before the control
        // they came from is destroyed.
        if (const char* rules = esiControlGetRules(control)) esiFree(esiRulesAddAndGetCacheId(request, rules));
        esiControlDestroy(control);
        // The whole line also goes in as a rule, so text that the header parser would reject
        // reaches the rule parser too.
        esiFree(esiRulesAddAndGetCacheId(request, line.c_str()));
        esiFree(esiRulesGetCacheId(request));
        const int64_t when = esiParseDate(line.c_str());
        // Any result from -1 up is accepted, so an unparsable date may give -1 but nothing lower.
        EXPECT_GE(when, -1) << line;
        esiRequestDestroy(request);
    }
    // Guards against an empty or shortened file, with which the loop would pass without testing
    // much.
    EXPECT_GT(lines, 30);
    esiRulesCacheInvalidate();
}

}  // namespace
