// The template scanner (data and esi:include elements, comments, malformed
// markup) and the writer (head with a recomputed Content-Length, the body
// walk over the retrieved responses, 304, pass-through).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "esiControl.h"
#include "esiRequest.h"
#include "esiResponse.h"
#include "esiUrl.h"
#include "esi_fake_core.h"
#include "readable_name.h"

namespace {

// Feeds page bodies to the template scanner and checks the elements it builds, then writes
// assembled pages to a fake browser request and checks the head, body and number of writes.
// Scanner tests build a response, process its body and compare a text form of its elements. Writer
// tests add the page and then its fragments to a request, in the order in which the writer meets
// the includes, and call esiResponseWrite once. The relay callback and the esiResponseInit
// settings are not tied to a request, so tests that change them have to be followed by a reset.
constexpr const char* parseControl = "content=\"ESI/1.0\"";

// A response parsed from body under the given Surrogate-Control value.
esiResponse* parsed(const std::string& body, const char* control = parseControl, int* rc = nullptr) {
    // A null control string gives a response with no control at all, which the writer tests use
    // for plain fragments.
    esiResponse* response = esiResponseMake(control ? esiControlCreate(nullptr, control) : nullptr, 0);
    // The size is passed explicitly so that a body with NUL bytes arrives whole.
    EXPECT_EQ(esiResponseSetBody(response, body.data(), static_cast<int32_t>(body.size())), 0);
    const int result = esiResponseProcessBody(response);
    // Callers that pass no rc drop the scan result, so a failure shows up only in their later
    // checks.
    if (rc) *rc = result;
    return response;
}

// The elements as text: data as its bytes, an include as [src|alt|c].
std::vector<std::string> elements(const esiResponse* response) {
    std::vector<std::string> out;
    for (int i = 0; i < esiResponseGetElementCount(response); ++i) {
        if (esiResponseGetElementKind(response, i) == ESI_ELEMENT_DATA) {
            int32_t length = 0;
            const char* data = esiResponseGetElementData(response, i, &length);
            // Built from pointer and length because a data element may contain NUL bytes, at which
            // a plain C string would end.
            out.emplace_back(data, static_cast<size_t>(length));
        } else {
            esiUrl* alt = esiResponseGetIncludeAlt(response, i);
            // Absent parts leave no empty slot: src /f with alt /g and continue reads [/f|/g|c],
            // and the same without alt reads [/f|c].
            out.push_back("[" + std::string(esiUrlGetText(esiResponseGetIncludeSrc(response, i))) +
                          (alt ? "|" + std::string(esiUrlGetText(alt)) : "") +
                          (esiResponseGetIncludeContinue(response, i) ? "|c" : "") + "]");
        }
    }
    return out;
}

struct ScanCase {
    const char* label;
    // A std::string and not a C string, because some cases have a NUL byte inside the body.
    std::string body;
    bool ok;
    // Compared only when ok is true; a failing case has to leave no elements, whatever is listed
    // here.
    std::vector<std::string> elements = {};
    // Independent of ok: an unknown attribute is logged although the scan succeeds. Null skips the
    // log check.
    const char* logged = nullptr;
};
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.label; }

class TemplateScan : public ::testing::TestWithParam<ScanCase> {
protected:
    FakeEsiCore core;
};

TEST_P(TemplateScan, BuildsElementsOrFails) {
    const ScanCase& c = GetParam();
    int rc = 0;
    esiResponse* response = parsed(c.body, parseControl, &rc);
    EXPECT_EQ(rc == 0, c.ok);
    if (c.ok) {
        EXPECT_EQ(elements(response), c.elements);
    } else {
        EXPECT_EQ(esiResponseGetElementCount(response), 0);  // no half-built template
        // The literal byte count has to be reset along with the elements, or a failed template
        // would still report a length for text it no longer holds.
        EXPECT_EQ(esiResponseGetContentLength(response), 0);
    }
    if (c.logged) {
        EXPECT_TRUE(FakeEsiCore::logged(c.logged)) << c.logged;
    }
    esiResponseDecr(response);
}

// Literal text between tags must come back byte for byte, including white space between a start
// and end tag and whole comments with tags inside them. An unterminated comment fails only if a
// tag follows it; otherwise it stays as text. The NUL cases pass a length of 26 because a string
// built from the bare literal would stop at the NUL: "a\0b" is 3 bytes, the tag 22 and "c" 1.
INSTANTIATE_TEST_SUITE_P(
    Bodies, TemplateScan,
    ::testing::Values(
        ScanCase{"no markup is one data element", "<p>plain</p>", true, {"<p>plain</p>"}},
        ScanCase{"empty body", "", true, {}},
        ScanCase{"include between text", "a<esi:include src=\"/f\"/>b", true, {"a", "[/f]", "b"}},
        ScanCase{"only the tag", "<esi:include src=\"/f\"/>", true, {"[/f]"}},
        ScanCase{"two includes back to back", "<esi:include src=/a /><esi:include src=/b />", true, {"[/a]", "[/b]"}},
        ScanCase{"alt and continue", "<esi:include src=\"/f\" alt=\"/g\" onerror=\"continue\"/>", true, {"[/f|/g|c]"}},
        ScanCase{"blanks around equals", "<esi:include src = \"/f\" />", true, {"[/f]"}},
        ScanCase{"tag over several lines", "<esi:include\n src=\"/f\"\n/>", true, {"[/f]"}},
        ScanCase{"tab after the element name", "<esi:include\tsrc=\"/f\"/>", true, {"[/f]"}},
        ScanCase{"line break after the element name", "<esi:include\r\nsrc=\"/f\"/>", true, {"[/f]"}},
        ScanCase{"tabs around equals and before the end",
                 "<esi:include\tsrc\t=\r\n\"/f\"\talt\n=\"/g\"\r\n/>",
                 true,
                 {"[/f|/g]"}},
        ScanCase{"name run into the attribute fails", "<esi:includesrc=\"/f\"/>", false, {}, "unsupported ESI tag"},
        ScanCase{"vertical tab after the name fails", "<esi:include\vsrc=\"/f\"/>", false, {}, "unsupported ESI tag"},
        ScanCase{"element with an end tag", "a<esi:include src=\"/f\"></esi:include>b", true, {"a", "[/f]", "b"}},
        ScanCase{"element with blanks inside its tags",
                 "<esi:include\tsrc=\"/f\"\n></esi:include\r\n>b",
                 true,
                 {"[/f]", "b"}},
        ScanCase{"white space between the tags stays as text",
                 "a<esi:include src=\"/f\"> \r\n\t</esi:include>b",
                 true,
                 {"a", "[/f]", " \r\n\t", "b"}},
        ScanCase{"elements back to back in both forms",
                 "<esi:include src=/a ></esi:include><esi:include src=/b /><esi:include src=/c></esi:include>",
                 true,
                 {"[/a]", "[/b]", "[/c]"}},
        ScanCase{"element with content fails", "<esi:include src=\"/f\">x</esi:include>", false, {}, "no closing '/>'"},
        ScanCase{"element closed by another end tag fails",
                 "<esi:include src=\"/f\"></esi:remove>",
                 false,
                 {},
                 "no closing '/>'"},
        ScanCase{
            "end tag of another element fails", "<esi:remove src=\"/f\"></esi:include>", false, {}, "no closing '/>'"},
        ScanCase{
            "single-quoted attributes", "<esi:include src='/f' alt = '/g' onerror='continue'/>", true, {"[/f|/g|c]"}},
        ScanCase{"double quotes inside single quotes", "<esi:include src='/f?q=\"x\"'/>", true, {"[/f?q=\"x\"]"}},
        ScanCase{"single quotes inside double quotes", "<esi:include src=\"/f?q='x'\"/>", true, {"[/f?q='x']"}},
        ScanCase{"escaped single quote keeps the backslash", "<esi:include src='/f?q=\\'x'/>", true, {"[/f?q=\\'x]"}},
        ScanCase{"unclosed single quote fails", "<esi:include src='/f />", false, {}, "no closing ' for value"},
        ScanCase{"unknown attribute ignored",
                 "<esi:include src=\"/f\" max=\"3\"/>",
                 true,
                 {"[/f]"},
                 "unknown tag name, 'max'; ignoring"},
        ScanCase{
            "escaped quote keeps the backslash", "<esi:include src=\"/f?q=\\\"x\\\"\"/>", true, {"[/f?q=\\\"x\\\"]"}},
        ScanCase{"tag inside comment is text",
                 "a<!-- <esi:include src=\"/f\"/> -->b",
                 true,
                 {"a<!-- <esi:include src=\"/f\"/> -->b"}},
        ScanCase{"esi comment form is an ordinary comment",
                 "<!--esi <esi:include src=\"/f\"/> -->",
                 true,
                 {"<!--esi <esi:include src=\"/f\"/> -->"}},
        ScanCase{"comment then tag", "<!-- x -->y<esi:include src=/f />z", true, {"<!-- x -->y", "[/f]", "z"}},
        ScanCase{"unterminated comment before the tag fails",
                 "<!-- <esi:include src=\"/f\"/>",
                 false,
                 {},
                 "non-terminated HTML comment"},
        ScanCase{"unterminated comment without tags is text", "a<!-- b", true, {"a<!-- b"}},
        ScanCase{"unterminated comment after the last tag is text",
                 "<esi:include src=/f />x<!-- y",
                 true,
                 {"[/f]", "x<!-- y"}},
        ScanCase{"missing tag end fails", "<esi:include src=\"/f\">", false, {}, "no closing '/>'"},
        ScanCase{"other ESI element fails", "<esi:remove>x</esi:remove>/>", false, {}, "unsupported ESI tag"},
        ScanCase{
            "include without src fails", "<esi:include alt=\"/g\"/>", false, {}, "'src' was not found in include tag"},
        ScanCase{"onerror other than continue fails",
                 "<esi:include src=/f onerror=abort />",
                 false,
                 {},
                 "unknown 'onerror' value: 'abort'"},
        ScanCase{"attribute without value fails", "<esi:include src />", false, {}, "no value for 'src'"},
        ScanCase{"empty unquoted value fails", "<esi:include src= />", false, {}, "no value found for 'src'"},
        ScanCase{"unclosed quote fails", "<esi:include src=\"/f />", false, {}, "no closing \" for value"},
        ScanCase{"markup after a NUL byte is still found",
                 std::string("a\0b<esi:include src=/f />c", 26),
                 true,
                 {std::string("a\0b", 3), "[/f]", "c"}},
        ScanCase{
            "NUL byte in src fails", std::string("<esi:include src=\"/f\0x\" />", 26), false, {}, "NUL byte in URL"}),
    ReadableName());

// The control value here has a cacheid but no content directive, so the body is not scanned and
// the tag stays in the text as ordinary bytes.
TEST(TemplateScanNoParse, BodyWithoutContentDirectiveStaysOneDataElement) {
    FakeEsiCore core;
    esiResponse* response = parsed("a<esi:include src=/f />b", "cacheid=\"URL\"");
    EXPECT_EQ(elements(response), (std::vector<std::string>{"a<esi:include src=/f />b"}));
    EXPECT_FALSE(esiResponseHasIncludes(response));
    esiResponseDecr(response);
}

// "12345" and "678" give 5 + 3 = 8; the tag itself adds nothing, as a fragment will take its
// place. A null response counts as length 0.
TEST(TemplateScanLength, ContentLengthCountsLiteralBytesOnly) {
    FakeEsiCore core;
    esiResponse* response = parsed("12345<esi:include src=/f />678");
    EXPECT_EQ(esiResponseGetContentLength(response), 8);
    EXPECT_TRUE(esiResponseHasIncludes(response));
    esiResponseDecr(response);
    EXPECT_EQ(esiResponseGetContentLength(nullptr), 0);
}

// A page request whose response list the test fills as retrieval would.
class TemplateWrite : public ::testing::Test {
protected:
    void SetUp() override {
        browser.url = "/page";
        request = esiRequestCreate(&browser);
        ASSERT_NE(request, nullptr);
    }
    void TearDown() override {
        // The request is destroyed here, while the browser member it was created from still
        // exists.
        esiRequestDestroy(request);
        // The callback is set without naming a request, so it would otherwise stay in force for
        // the following tests.
        esiResponseSetReplyToBrowser(nullptr);
    }
    // The order of calls matters, because the writer matches responses to includes by position and
    // not by URL. A failed ASSERT leaves only this helper, and the test itself goes on.
    void add(esiResponse* response) { ASSERT_EQ(esiRequestAddResponse(request, response), 0); }

    FakeEsiCore core;
    FakeCoreRequest browser;
    esiRequest* request = nullptr;
};

// Responses are listed depth first: the page, /a, then /a1 nested inside /a, then /b. The result
// is 4 bytes of "<h1>", 3 of "Aa1", 1 of "|", 1 of "B" and 5 of "</h1>", so 14 replaces the back
// end's 999 and the header still appears once.
TEST_F(TemplateWrite, AssemblesThePageWithARecomputedContentLength) {
    browser.responseHeaders = {{"Content-Type", "text/html"}, {"Content-Length", "999"}};
    add(parsed("<h1><esi:include src=/a />|<esi:include src=/b /></h1>"));
    add(parsed("A<esi:include src=/a1 />", parseControl));
    add(parsed("a1", nullptr));
    add(parsed("B", nullptr));
    ASSERT_EQ(esiResponseWrite(request), 0);
    EXPECT_EQ(browser.writtenBody, "<h1>Aa1|B</h1>");
    EXPECT_EQ(browser.headWrites, 1);
    EXPECT_EQ(browser.writtenHeaderCount("Content-Length"), 1);
    EXPECT_STREQ(browser.writtenHeader("Content-Length"), "14");
    EXPECT_STREQ(browser.writtenHeader("Content-Type"), "text/html");
}

TEST_F(TemplateWrite, NoContentLengthIsAddedWhenTheBackEndSentNone) {
    add(parsed("x<esi:include src=/a />"));
    add(parsed("y", nullptr));
    ASSERT_EQ(esiResponseWrite(request), 0);
    EXPECT_EQ(browser.writtenBody, "xy");
    // The length is recomputed only to replace one that was sent; without it the head goes out
    // with no Content-Length.
    EXPECT_EQ(browser.writtenHeader("Content-Length"), nullptr);
}

// Zero is a real length and must be written as such, not treated as unknown, and the old 23 must
// not survive.
TEST_F(TemplateWrite, AnEmptyAssembledPageGetsContentLengthZero) {
    browser.responseHeaders = {{"Content-Length", "23"}};
    add(parsed("<esi:include src=/a />"));
    add(parsed("", nullptr));
    ASSERT_EQ(esiResponseWrite(request), 0);
    EXPECT_EQ(browser.writtenBody, "");
    EXPECT_STREQ(browser.writtenHeader("Content-Length"), "0");
}

TEST_F(TemplateWrite, ASkippedIncludeAddsNothingAndLaterIncludesKeepTheirPlace) {
    browser.responseHeaders = {{"Content-Length", "50"}};
    add(parsed("1<esi:include src=/a onerror=continue />2<esi:include src=/b />3"));
    // The skipped include occupies a place in the response list. Without it, "B" would be taken
    // for /a and land between "1" and "2" instead of after "2".
    ASSERT_EQ(esiRequestAddSkippedInclude(request), 0);
    add(parsed("B", nullptr));
    ASSERT_EQ(esiResponseWrite(request), 0);
    EXPECT_EQ(browser.writtenBody, "12B3");
    EXPECT_STREQ(browser.writtenHeader("Content-Length"), "4");
}

TEST_F(TemplateWrite, A304SendsTheHeadOnlyWithoutBodyFraming) {
    browser.setRequestHeader("If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT");
    // SetUp created the request before the browser had the conditional header, so it is created
    // again with the header in place. TearDown then destroys the new one.
    esiRequestDestroy(request);
    request = esiRequestCreate(&browser);
    browser.responseHeaders = {{"Content-Length", "10"}, {"Transfer-Encoding", "chunked"}, {"ETag", "x"}};
    esiResponse* page = parsed("page", "content=\"ESI/1.0\", cacheid=\"URL\"");
    // The page last changed a minute before the time in If-Modified-Since, so the browser's copy
    // is still current.
    esiResponseSetLastModified(page, 784111777 - 60);
    add(page);
    ASSERT_TRUE(esiRequestShouldSend304(request));
    ASSERT_EQ(esiResponseWrite(request), 0);
    EXPECT_EQ(browser.writtenStatus, 304);
    EXPECT_EQ(browser.writtenBody, "");
    // Both headers describe a body, and a 304 carries none; ETag describes the page and is kept.
    EXPECT_EQ(browser.writtenHeader("Content-Length"), nullptr);
    EXPECT_EQ(browser.writtenHeader("Transfer-Encoding"), nullptr);
    EXPECT_STREQ(browser.writtenHeader("ETag"), "x");
}

// The status, the reason text and the extra header all come from the saved head, since the
// browser's own responseHeaders are left empty here.
TEST_F(TemplateWrite, ACachedPageReplaysItsSavedHead) {
    esiResponse* page = parsed("cached", "content=\"ESI/1.0\", cacheid=\"URL\"");
    esiHdrInfo* info = esiHdrInfoCreate(203, "From Cache");
    esiHdrInfoAddHeader(info, "X-Saved", "yes");
    esiResponseSetHdrInfo(page, info);
    add(page);
    ASSERT_EQ(esiResponseWrite(request), 0);
    EXPECT_EQ(browser.writtenStatus, 203);
    EXPECT_EQ(browser.message, "From Cache");
    EXPECT_STREQ(browser.writtenHeader("X-Saved"), "yes");
    EXPECT_EQ(browser.writtenBody, "cached");
}

TEST_F(TemplateWrite, SavedHeadIsNotReplayedForAPageFetchedFromTheBackEnd) {
    esiResponse* page = parsed("fresh", "content=\"ESI/1.0\", cacheid=\"URL\"");
    esiResponseSetHdrInfo(page, esiHdrInfoCreate(203, "From Cache"));
    add(page);
    // This flag is what separates the test from the cached case above: the page carries a saved
    // head with 203 again, yet the status stays at 200.
    esiRequestSetShouldCopyHeaders(request, false);
    ASSERT_EQ(esiResponseWrite(request), 0);
    EXPECT_EQ(browser.writtenStatus, 200);
}

TEST_F(TemplateWrite, ABrowserThatWentAwayStopsTheWalkWithItsStatus) {
    // The fragment is larger than a batch, so the text before it is written
    // first, and the failed write ends the walk there.
    add(parsed("a<esi:include src=/x />b"));
    add(parsed(std::string(100 * 1024, 'x'), nullptr));
    // The value 3 is the status of the fake's failed write and must come back unchanged. The fake
    // still records the bytes it was given, so "a" is seen, while the fragment and "b" are not
    // sent.
    browser.writeBodyResult = 3;
    EXPECT_EQ(esiResponseWrite(request), 3);
    EXPECT_EQ(browser.writtenBody, "a");
    EXPECT_EQ(browser.bodyWrites, 1);
}

// Ten literals and ten fragments make twenty pieces, all small enough to be gathered into a single
// batch.
TEST_F(TemplateWrite, APageOfManySmallPiecesGoesOutInOneWrite) {
    std::string page;
    for (int i = 0; i < 10; ++i) page += "<p>" + std::to_string(i) + "<esi:include src=/f" + std::to_string(i) + " />";
    add(parsed(page));
    std::string expected;
    for (int i = 0; i < 10; ++i) {
        add(parsed("fragment " + std::to_string(i), nullptr));
        expected += "<p>" + std::to_string(i) + "fragment " + std::to_string(i);
    }
    ASSERT_EQ(esiResponseWrite(request), 0);
    EXPECT_EQ(browser.writtenBody, expected);
    EXPECT_EQ(browser.bodyWrites, 1);
}

// The 153600-byte fragment does not fit a batch. "head" has to be flushed before it to keep the
// order, the fragment goes out by itself, and "tail", "small" and "end" are gathered into the last
// write.
TEST_F(TemplateWrite, ALargePageGoesOutInBatchesWithItsBytesInOrder) {
    const std::string big(150 * 1024, 'b');
    add(parsed("head<esi:include src=/big />tail<esi:include src=/small />end"));
    add(parsed(big, nullptr));
    add(parsed("small", nullptr));
    ASSERT_EQ(esiResponseWrite(request), 0);
    EXPECT_EQ(browser.writtenBody, "head" + big + "tail" + "small" + "end");
    EXPECT_EQ(browser.bodyWrites, 3) << "the text before, the large fragment, the rest";
}

TEST_F(TemplateWrite, WritingWithoutAnyResponseFails) {
    // Bypass is switched off so that the call reaches the template writer, which has no page to
    // start from, and not the relay.
    esiRequestSetByPassESI(request, false);
    EXPECT_EQ(esiResponseWrite(request), -1);
}

// While includes are fetched, the request may point at a duplicate. The writer has to go back to
// the original before it writes, or the page would end up in the duplicate.
TEST_F(TemplateWrite, TheBrowserRequestIsRestoredAfterIncludesUsedADuplicate) {
    FakeCoreRequest duplicate;
    esiRequestSetOrigCbArg(request, &browser);
    esiRequestSetCbArg(request, &duplicate);
    add(parsed("page"));
    ASSERT_EQ(esiResponseWrite(request), 0);
    EXPECT_EQ(browser.writtenBody, "page");
    EXPECT_EQ(duplicate.writtenBody, "");
}

TEST_F(TemplateWrite, BypassedResponsesGoThroughTheCoreRelay) {
    // Static, so that the lambda can set it without a capture; a lambda that captures does not
    // convert to a plain function pointer.
    static FakeCoreRequest* relayed = nullptr;
    esiResponseSetReplyToBrowser([](EsiCoreRequest* r) {
        relayed = static_cast<FakeCoreRequest*>(r);
        return 0;
    });
    // Without a control the response is not a template, which is why the request reports bypass
    // below.
    add(parsed("unparsed", nullptr));
    ASSERT_TRUE(esiRequestByPassESI(request));
    ASSERT_EQ(esiResponseWrite(request), 0);
    EXPECT_EQ(relayed, &browser);
    // The relay sends head and body itself, so the writer must not write a head of its own.
    EXPECT_EQ(browser.headWrites, 0);
}

TEST_F(TemplateWrite, OldByPassRelaysTheBodyPieceByPiece) {
    ASSERT_EQ(esiResponseInit(1 << 20, false, true), 0);
    // The old path must not use this callback: if it did, 99 would come back from the write
    // instead of 0.
    esiResponseSetReplyToBrowser([](EsiCoreRequest*) { return 99; });
    // The added response is empty, so the text written can come only from these pieces, read in
    // turn from the browser request.
    browser.bodyPieces = {"one ", "two ", "three"};
    add(parsed("", nullptr));
    ASSERT_EQ(esiResponseWrite(request), 0);
    EXPECT_EQ(browser.headWrites, 1);
    EXPECT_EQ(browser.writtenBody, "one two three");
    // Turns the old bypass off again, since the setting is not tied to this request and would
    // carry over to later tests.
    ASSERT_EQ(esiResponseInit(1 << 20, false, false), 0);
}

}  // namespace
