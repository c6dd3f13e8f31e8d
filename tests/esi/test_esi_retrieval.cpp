// A page assembled by the request handler from its back end: pass-through
// of pages without Surrogate-Control, includes resolved recursively to the
// depth limit, alt and onerror, the fragment and rules caches, the
// Surrogate-Capability header, cookies between includes, and what the
// browser gets when the page cannot be assembled.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "esiEngine.h"
#include "esiResponse.h"
#include "esi_fake_backend.h"
#include "readable_name.h"

namespace {

// Runs whole page requests through the handler against a fake back end that holds the responses by
// URL and records each exchange. A test registers a page and its fragments, sends one or more
// browser requests, and then compares the written body, the head and the recorded exchanges.
// Assembly is finished before anything is written, so a page that fails leaves both head and body
// untouched. The caches outlive a single browser request, which is how a second request shows
// whether a fragment was kept. This helper writes one include tag, with further attributes placed
// after src.
std::string include(const std::string& src, const std::string& more = "") {
    return "<esi:include src=\"" + src + "\"" + (more.empty() ? "" : " " + more) + "/>";
}

class Retrieval : public ::testing::Test {
protected:
    void SetUp() override {
        // The log is shared by the tests, so old entries could satisfy a logged() check in a later
        // one.
        FakeEsiCore::clearLog();
        ASSERT_EQ(backend.init(), 0);
    }
    // The browser's request for url through the handler; its result.
    int handle(FakeBackendRequest& browser) { return esiHandleRequest(&browser); }

    FakeBackend backend;
};

TEST_F(Retrieval, PageWithoutSurrogateControlIsRelayedUnreadByTheCore) {
    backend.serve("/plain", {200, {{"Content-Length", "5"}}, "hello"});
    FakeBackendRequest browser = FakeBackend::browserRequest("/plain");
    EXPECT_EQ(handle(browser), 0);
    EXPECT_EQ(browser.relayCalls, 1);
    EXPECT_EQ(browser.nextPiece, 0u) << "the engine must not read a body it relays";
    EXPECT_EQ(browser.headWrites, 0) << "the head is the relay's to write";
    ASSERT_EQ(backend.exchanges().size(), 1u);
    EXPECT_STREQ(FakeCoreRequest::find(backend.exchanges()[0].headers, "Surrogate-Capability"), "OV-ESI=\"ESI/1.0+\"");
}

TEST_F(Retrieval, ConditionalRequestWithEntityTagsOffersNoCapability) {
    backend.serve("/plain", {200, {}, "x"});
    FakeBackendRequest browser = FakeBackend::browserRequest("/plain");
    // With an entity tag in the request the engine does not announce ESI to the back end at all.
    browser.setRequestHeader("If-None-Match", "\"v1\"");
    EXPECT_EQ(handle(browser), 0);
    EXPECT_EQ(FakeCoreRequest::find(backend.exchanges()[0].headers, "Surrogate-Capability"), nullptr);
}

TEST_F(Retrieval, PageIsAssembledFromItsFragmentsWithItsOwnLength) {
    backend.serveEsi("/page", "<p>" + include("/a") + "|" + include("/b") + "</p>");
    backend.serveEsi("/a", "A" + include("/a1"));
    backend.serve("/a1", {200, {}, "a1"});
    backend.serve("/b", {200, {}, "B"});
    FakeBackendRequest browser = FakeBackend::browserRequest("/page");
    EXPECT_EQ(handle(browser), 0);
    EXPECT_EQ(browser.writtenBody, "<p>Aa1|B</p>");
    // The length of the assembled page: 3 for <p>, 3 for Aa1, 1 for the bar, 1 for B and 4 for the
    // closing tag make 12.
    EXPECT_STREQ(browser.writtenHeader("Content-Length"), "12");
    EXPECT_EQ(browser.writtenHeader("Surrogate-Control"), nullptr);
    EXPECT_EQ(browser.relayCalls, 0);
}

TEST_F(Retrieval, IncludeInheritsThePageQueryAheadOfItsOwn) {
    backend.serveEsi("/page?a=1", include("/frag?b=2"));
    // The fragment is registered under the merged query, with the page's a=1 first, so a different
    // order would not find it.
    backend.serve("/frag?a=1&b=2", {200, {}, "F"});
    FakeBackendRequest browser = FakeBackend::browserRequest("/page", "a=1");
    EXPECT_EQ(handle(browser), 0);
    EXPECT_EQ(browser.writtenBody, "F");
}

TEST_F(Retrieval, IncludeWithoutQueryDoesNotCarryThePreviousIncludesQuery) {
    // The first include has a query and the second has none, so a query left on the URL stack
    // would turn the second request into /y?q=1.
    backend.serveEsi("/page", include("/x?q=1") + include("/y"));
    backend.serve("/x?q=1", {200, {}, "X"});
    backend.serve("/y", {200, {}, "Y"});
    FakeBackendRequest browser = FakeBackend::browserRequest("/page");
    EXPECT_EQ(handle(browser), 0);
    EXPECT_EQ(browser.writtenBody, "XY");
}

TEST_F(Retrieval, XmlFormsOfTheIncludeAreAssembled) {
    backend.serveEsi("/dir/page",
                     "<p><esi:include\tsrc='f'\n/>|<esi:include src=\"../other/g?x=1\"></esi:include>|"
                     "<esi:include\r\nsrc = 'sub/outer' >\n</esi:include></p>");
    backend.serve("/dir/f", {200, {}, "F"});
    backend.serve("/other/g?x=1", {200, {}, "G"});
    // This fragment's own include is relative to /dir/sub/, not to the page's /dir/, and so leads
    // to /dir/sub/inner.
    backend.serveEsi("/dir/sub/outer", "(" + include("inner") + ")");
    backend.serve("/dir/sub/inner", {200, {}, "I"});
    FakeBackendRequest browser = FakeBackend::browserRequest("/dir/page");
    EXPECT_EQ(handle(browser), 0);
    // The fragment takes the place of the tags alone: the newline between the last start tag and
    // its end tag stays in the output.
    EXPECT_EQ(browser.writtenBody, "<p>F|G|(I)\n</p>");
    std::vector<std::string> requested;
    for (const FakeExchange& e : backend.exchanges())
        requested.push_back(e.url + (e.query.empty() ? "" : "?" + e.query));
    // Includes are fetched in document order, and a fragment's own includes come before the next
    // include of the page.
    EXPECT_EQ(requested,
              (std::vector<std::string>{"/dir/page", "/dir/f", "/other/g?x=1", "/dir/sub/outer", "/dir/sub/inner"}));
}

// A chain of nested includes /n1 -> /n2 -> ... ending in plain text.
struct DepthCase {
    const char* label;
    // maxDepth is the engine's limit and nesting is the number of includes inside one another.
    // With a limit of 10, ten levels are assembled and the eleventh is refused.
    int maxDepth;
    int nesting;
    bool continueAtLast;
    bool assembled;
};
void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.label; }

class IncludeDepth : public Retrieval, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(IncludeDepth, LimitsNesting) {
    const DepthCase& c = GetParam();
    // A second init replaces the default limit that SetUp put in place, and has to come before the
    // page request.
    ASSERT_EQ(backend.init(c.maxDepth), 0);
    backend.serveEsi("/page",
                     "[" + include("/n1", c.continueAtLast && c.nesting == 1 ? "onerror=\"continue\"" : "") + "]");
    // Each level from 1 to nesting - 1 holds nothing but an include of the next, and the last is
    // plain text. With a nesting of 1 the loop does not run, which is why the page's own include
    // may need the onerror attribute instead.
    for (int level = 1; level < c.nesting; ++level) {
        const bool last = level + 1 == c.nesting;
        backend.serveEsi("/n" + std::to_string(level), include("/n" + std::to_string(level + 1),
                                                               last && c.continueAtLast ? "onerror=\"continue\"" : ""));
    }
    backend.serve("/n" + std::to_string(c.nesting), {200, {}, "deep"});
    FakeBackendRequest browser = FakeBackend::browserRequest("/page");
    const int rc = handle(browser);
    if (c.assembled) {
        EXPECT_EQ(rc, 0);
        // An include beyond the limit that may continue is skipped, and the levels above it hold
        // no text of their own, so just the page's brackets are left.
        EXPECT_EQ(browser.writtenBody, c.continueAtLast && c.nesting > c.maxDepth ? "[]" : "[deep]");
    } else {
        EXPECT_EQ(rc, ESI_PAGE_FAILED);
        // The failure is found deep in the chain, after outer levels have been fetched, so this
        // also shows that no head is written early.
        EXPECT_EQ(browser.headWrites, 0) << "nothing of a failed page reaches the browser";
        EXPECT_TRUE(FakeEsiCore::logged("ESI: esiResponseGet: maximum include depth exceeded"));
    }
}

INSTANTIATE_TEST_SUITE_P(Chains, IncludeDepth,
                         ::testing::Values(DepthCase{"ten levels under the default limit", 10, 10, false, true},
                                           DepthCase{"eleven levels under the default limit", 10, 11, false, false},
                                           DepthCase{"eleven levels, the last include continues", 10, 11, true, true},
                                           DepthCase{"limit zero and one include", 0, 1, false, false}),
                         ReadableName());

TEST_F(Retrieval, FailedIncludeAnswersTheErrorPageAndLogsPageAndInclude) {
    backend.serveEsi("/page?id=7", "head" + include("/broken") + "tail");
    // The last value is the result of the exchange itself. Being nonzero it makes the include fail
    // even though the HTTP status is 200.
    backend.serve("/broken?id=7", {200, {}, "", 2});
    FakeBackendRequest browser = FakeBackend::browserRequest("/page", "id=7");
    EXPECT_EQ(handle(browser), ESI_PAGE_FAILED);
    EXPECT_EQ(browser.headWrites, 0);
    EXPECT_TRUE(browser.writtenBody.empty());
    // The include is logged with the query it inherited from the page, that is, as it was
    // requested and not as the template wrote it.
    EXPECT_TRUE(FakeEsiCore::logged("failed to assemble '/page?id=7': include '/broken?id=7' failed"));
}

TEST_F(Retrieval, MalformedTemplateAnswersTheErrorPage) {
    // The comment is left open, so the scan fails and the include behind it is not resolved.
    backend.serveEsi("/page", "<!-- never closed " + include("/a"));
    FakeBackendRequest browser = FakeBackend::browserRequest("/page");
    EXPECT_EQ(handle(browser), ESI_PAGE_FAILED);
    EXPECT_EQ(browser.headWrites, 0);
}

TEST_F(Retrieval, FailedExchangeForThePageKeepsTheCoreStatus) {
    backend.serve("/page", {200, {}, "", 4});
    FakeBackendRequest browser = FakeBackend::browserRequest("/page");
    // When the page's own exchange fails, its result is passed on unchanged. ESI_PAGE_FAILED is
    // for a page that was fetched but could not be assembled.
    EXPECT_EQ(handle(browser), 4);
}

TEST_F(Retrieval, ContinuedIncludeKeepsTheLaterIncludesInPlace) {
    // The failed include leaves an empty place in the list of responses. Without it the text of
    // /ok would slip forward into the first include, giving "OK-".
    backend.serveEsi("/page", include("/broken", "onerror=\"continue\"") + "-" + include("/ok"));
    backend.serve("/broken", {200, {}, "", 2});
    backend.serve("/ok", {200, {}, "OK"});
    FakeBackendRequest browser = FakeBackend::browserRequest("/page");
    EXPECT_EQ(handle(browser), 0);
    EXPECT_EQ(browser.writtenBody, "-OK");
}

// A 404 is a completed exchange, not a failed one. An alt source is tried because of the status,
// but without one the body that came with the 404 is included like any other.
TEST_F(Retrieval, AltReplacesAMissingSourceAndWithoutAltTheErrorBodyIsIncluded) {
    backend.serveEsi("/page", include("/gone", "alt=\"/spare\"") + "|" + include("/gone"));
    backend.serve("/gone", {404, {}, "missing"});
    backend.serve("/spare", {200, {}, "spare"});
    FakeBackendRequest browser = FakeBackend::browserRequest("/page");
    EXPECT_EQ(handle(browser), 0);
    EXPECT_EQ(browser.writtenBody, "spare|missing");
}

TEST_F(Retrieval, CacheableFragmentIsFetchedOnceAndServedFromTheCache) {
    backend.serveEsi("/page", "[" + include("/frag") + "]");
    // The third argument makes the fragment cacheable, which the page is not. Three requests
    // therefore fetch the page three times and the fragment once, and the second and third request
    // make the two hits.
    backend.serveEsi("/frag", "fragment", true);
    for (int i = 0; i < 3; ++i) {
        FakeBackendRequest browser = FakeBackend::browserRequest("/page");
        EXPECT_EQ(handle(browser), 0);
        EXPECT_EQ(browser.writtenBody, "[fragment]");
    }
    EXPECT_EQ(backend.exchangesFor("/frag"), 1);
    EXPECT_EQ(backend.exchangesFor("/page"), 3);
    EXPECT_EQ(esiResponseCacheGetNumHits(), 2u);
}

TEST_F(Retrieval, CachedPageReplaysTheSavedHead) {
    backend.serve(
        "/page",
        {200,
         {{"Surrogate-Control", "content=\"ESI/1.0\", cacheid=\"URL\""}, {"X-Shop", "yes"}, {"Content-Length", "4"}},
         "page"});
    FakeBackendRequest first = FakeBackend::browserRequest("/page");
    EXPECT_EQ(handle(first), 0);
    FakeBackendRequest second = FakeBackend::browserRequest("/page");
    // Clears the headers the fake request starts with, so an X-Shop header in the output can come
    // only from the cached page.
    second.responseHeaders.clear();
    EXPECT_EQ(handle(second), 0);
    EXPECT_EQ(backend.exchangesFor("/page"), 1);
    EXPECT_EQ(second.writtenBody, "page");
    EXPECT_STREQ(second.writtenHeader("X-Shop"), "yes");
    // The control header is meant for the engine and must be left out on a replay as well.
    EXPECT_EQ(second.writtenHeader("Surrogate-Control"), nullptr);
}

TEST_F(Retrieval, InvalidatedFragmentIsFetchedAgain) {
    backend.serveEsi("/page", include("/frag"));
    backend.serveEsi("/frag", "v1", true, "depid=\"stock\"");
    FakeBackendRequest first = FakeBackend::browserRequest("/page");
    EXPECT_EQ(handle(first), 0);
    // The fragment was stored with the dependency id "stock", so invalidating that group drops it
    // and the next page fetches it anew.
    esiResponseCacheInvalidateGroup("stock");
    FakeBackendRequest second = FakeBackend::browserRequest("/page");
    EXPECT_EQ(handle(second), 0);
    EXPECT_EQ(backend.exchangesFor("/frag"), 2);
}

TEST_F(Retrieval, PageCookieReachesEveryInclude) {
    backend.serve(
        "/page",
        {200, {{"Surrogate-Control", "content=\"ESI/1.0\""}, {"Set-Cookie", "cart=42; Path=/"}}, include("/a")});
    backend.serve("/a", {200, {}, "A"});
    FakeBackendRequest browser = FakeBackend::browserRequest("/page");
    EXPECT_EQ(handle(browser), 0);
    for (const FakeExchange& e : backend.exchanges())
        if (e.url == "/a") {
            // The include's request carries the name and value alone; attributes such as Path are
            // not part of it.
            EXPECT_STREQ(FakeCoreRequest::find(e.cookies, "cart"), "42");
        }
}

// One setting of cookie passing between includes, and whether an include that follows a login
// fragment should then see the cookie the login set.
struct CookieCase {
    const char* label;
    bool passCookies;
    bool laterIncludeHasIt;
};
void PrintTo(const CookieCase& c, std::ostream* os) { *os << c.label; }

class IncludeCookies : public Retrieval, public ::testing::WithParamInterface<CookieCase> {};

TEST_P(IncludeCookies, PassOnlyWhenEnabled) {
    // The first three arguments are the depth limit, the cache size and the monitor option, given
    // here just to reach the fourth, which turns cookie passing on or off.
    ASSERT_EQ(backend.init(10, 1024 * 1024, false, GetParam().passCookies), 0);
    // The order matters: the cookie can reach /greeting only because /login has been fetched
    // before it.
    backend.serveEsi("/page", include("/login") + include("/greeting"));
    backend.serve("/login", {200, {{"Set-Cookie", "user=ann; HttpOnly"}}, "L"});
    backend.serve("/greeting", {200, {}, "G"});
    FakeBackendRequest browser = FakeBackend::browserRequest("/page");
    EXPECT_EQ(handle(browser), 0);
    bool seen = false;
    for (const FakeExchange& e : backend.exchanges())
        if (e.url == "/greeting") seen = FakeCoreRequest::find(e.cookies, "user") != nullptr;
    EXPECT_EQ(seen, GetParam().laterIncludeHasIt);
}

INSTANTIATE_TEST_SUITE_P(Settings, IncludeCookies,
                         ::testing::Values(CookieCase{"cookie passing off", false, false},
                                           CookieCase{"cookie passing on", true, true}),
                         ReadableName());

TEST_F(Retrieval, CleanEmptiesBothCaches) {
    backend.serveEsi("/page", include("/frag"));
    backend.serveEsi("/frag", "f", true);
    FakeBackendRequest first = FakeBackend::browserRequest("/page");
    EXPECT_EQ(handle(first), 0);
    // The engine must go on serving after a clean without a new init. The second exchange for
    // /frag shows that the cached copy is gone.
    esiClean();
    FakeBackendRequest second = FakeBackend::browserRequest("/page");
    EXPECT_EQ(handle(second), 0);
    EXPECT_EQ(backend.exchangesFor("/frag"), 2);
}

}  // namespace
