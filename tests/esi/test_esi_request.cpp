// URLs as the engine fetches them, the URL stack with its inherited query
// strings, and the conditional-request state of an ESI request.
#include <gtest/gtest.h>

#include <ctime>
#include <ostream>
#include <string>

#include "esiControl.h"
#include "esiRequest.h"
#include "esiResponse.h"
#include "esiUrl.h"
#include "esiUtil.h"
#include "esi_fake_core.h"
#include "readable_name.h"

namespace {

// Checks how URLs are split, how an include's URL is combined with that of the page around it, and
// how a request collects responses and decides on a 304. Most of it is table-driven: a row names
// an input and the expected text, and a fixture replays it against a fresh request. The URL stack
// is the shared state: a push makes a URL current, the getters then speak of that URL, and a pop
// brings back the one below. Tests fill in the fake browser request before they create the ESI
// request, and pop their URLs before they destroy them.
struct UrlCase {
    const char* label;
    const char* url;
    const char* query;
    const char* path;
    const char* queryString;  // null: none
    const char* text;
    int params;
};
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.label; }

class EsiUrlTable : public ::testing::TestWithParam<UrlCase> {
protected:
    FakeEsiCore core;
};

TEST_P(EsiUrlTable, SplitsPathAndQuery) {
    const UrlCase& c = GetParam();
    esiUrl* url = esiUrlCreate(c.url, c.query, nullptr);
    ASSERT_NE(url, nullptr);
    EXPECT_STREQ(esiUrlGetPath(url), c.path);
    // EXPECT_STREQ would also accept two null pointers, but the branch keeps "no query" clearly
    // apart from an empty string.
    if (c.queryString) {
        EXPECT_STREQ(esiUrlGetQueryString(url), c.queryString);
    } else {
        EXPECT_EQ(esiUrlGetQueryString(url), nullptr);
    }
    EXPECT_STREQ(esiUrlGetText(url), c.text);
    EXPECT_EQ(esiUrlGetQueryParamCount(url), c.params);
    esiUrlDestroy(url);
}

// A separate query is appended to the text even when the URL has one: "/p?x=1" with "y=2" gives
// "/p?x=1?y=2", while only x=1 is parsed. After a host without a path nothing is taken as a query,
// so "?x=1" stays in the text alone. Empty pairs do not count as parameters but remain in the
// query string: "&a=1&&b=&" holds two, a and b.
INSTANTIATE_TEST_SUITE_P(
    Urls, EsiUrlTable,
    ::testing::Values(UrlCase{"path only", "/frag", nullptr, "/frag", nullptr, "/frag", 0},
                      UrlCase{"query in the URL", "/frag?b=2", nullptr, "/frag", "b=2", "/frag?b=2", 1},
                      UrlCase{"separate query", "/page", "a=1&c=3", "/page", "a=1&c=3", "/page?a=1&c=3", 2},
                      UrlCase{"URL query wins over separate", "/p?x=1", "y=2", "/p", "x=1", "/p?x=1?y=2", 1},
                      UrlCase{"empty separate query", "/p", "", "/p", nullptr, "/p", 0},
                      UrlCase{"absolute URL drops the host", "http://other/frag?b=2", nullptr, "/frag", "b=2",
                              "http://other/frag?b=2", 1},
                      UrlCase{"absolute secure URL drops the host", "https://other/frag", nullptr, "/frag", nullptr,
                              "https://other/frag", 0},
                      UrlCase{"host without path", "http://other", nullptr, "", nullptr, "http://other", 0},
                      UrlCase{"host and query without path", "http://other?x=1", nullptr, "", nullptr,
                              "http://other?x=1", 0},
                      UrlCase{"relative path", "frag.html", nullptr, "frag.html", nullptr, "frag.html", 0},
                      UrlCase{"empty pairs skipped", "/p?&a=1&&b=&", nullptr, "/p", "&a=1&&b=&", "/p?&a=1&&b=&", 2}),
    ReadableName());

TEST(EsiUrl, QueryValuesByNameWithoutRegardToCase) {
    FakeEsiCore core;
    esiUrl* url = esiUrlCreate("/p?Lang=da&lang=en&flag&x==y", nullptr, nullptr);
    ASSERT_NE(url, nullptr);
    // Names are compared without case and the first match wins, so LANG finds Lang=da and not
    // lang=en.
    EXPECT_STREQ(esiUrlGetQueryValue(url, "LANG"), "da");
    // A name without "=" has an empty value, which differs from the null returned for an unknown
    // name.
    EXPECT_STREQ(esiUrlGetQueryValue(url, "flag"), "");
    // The pair is split at its first "=", so in "x==y" the second one belongs to the value.
    EXPECT_STREQ(esiUrlGetQueryValue(url, "x"), "=y");
    EXPECT_EQ(esiUrlGetQueryValue(url, "none"), nullptr);
    esiUrlDestroy(url);
    EXPECT_EQ(esiUrlCreate(nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(FakeEsiCore::logged("ESI: esiUrlCreate: null URL"));
    // Destroying null must be harmless, so callers need no check after a failed create.
    esiUrlDestroy(nullptr);
}

class EsiRequestTest : public ::testing::Test {
protected:
    esiRequest* create() {
        request = esiRequestCreate(&browser);
        // EXPECT is used because the method returns a value, and the ASSERT macros work only in
        // functions returning void.
        EXPECT_NE(request, nullptr);
        return request;
    }
    void TearDown() override {
        // The pointer is null after a test that destroyed the request itself, and destroying null
        // is accepted.
        esiRequestDestroy(request);
        // The full-URL setting is not tied to one request, so it is switched off again or it would
        // change the cache ids in later tests.
        esiCacheidUrlFullInit(false);
    }
    // A response with the given Surrogate-Control (null: none) and
    // last-modified time, handed to the request's list.
    int add(const char* control, int64_t lastModified) {
        esiResponse* response = esiResponseMake(control ? esiControlCreate(nullptr, control) : nullptr, lastModified);
        const int rc = esiRequestAddResponse(request, response);
        // On success the request holds the response and releases it later. A refused response
        // still belongs to the caller, so it is released here.
        if (rc != 0) esiResponseDecr(response);
        return rc;
    }

    FakeEsiCore core;
    FakeCoreRequest browser;
    esiRequest* request = nullptr;
};

TEST_F(EsiRequestTest, IncludesInheritThePageQueryAheadOfTheirOwn) {
    browser.url = "/page";
    browser.query = "a=1";
    create();
    esiUrl* include = esiUrlCreate("/frag?b=2", nullptr, nullptr);
    esiUrl* pushed = esiRequestPushUrl(request, include);
    ASSERT_NE(pushed, nullptr);
    // Merging the queries needs a new URL object, so the include is left unchanged and can be
    // pushed again for another page. The test destroys just the URLs it created; the merged ones
    // are left to the request.
    EXPECT_NE(pushed, include);
    EXPECT_STREQ(esiRequestGetUrlPath(request), "/frag");
    EXPECT_STREQ(esiRequestGetQueryString(request), "a=1&b=2");
    EXPECT_STREQ(esiRequestGetFullUrl(request), "/frag?a=1&b=2");
    EXPECT_STREQ(esiRequestGetQueryValue(request, "a"), "1");
    EXPECT_EQ(esiRequestGetUrlDepth(request), 1);
    // A nested include inherits both.
    esiUrl* nested = esiUrlCreate("/inner", nullptr, nullptr);
    ASSERT_NE(esiRequestPushUrl(request, nested), nullptr);
    // The nested include has no query of its own and takes the merged one of the include around
    // it, not merely the page's a=1.
    EXPECT_STREQ(esiRequestGetFullUrl(request), "/inner?a=1&b=2");
    esiRequestPopUrl(request);
    esiRequestPopUrl(request);
    EXPECT_STREQ(esiRequestGetFullUrl(request), "/page?a=1");
    EXPECT_EQ(esiRequestGetUrlDepth(request), 0);
    esiUrlDestroy(nested);
    esiUrlDestroy(include);
}

TEST_F(EsiRequestTest, WithoutAPageQueryTheIncludeItselfIsPushed) {
    browser.url = "/page";
    create();
    esiUrl* include = esiUrlCreate("/frag?b=2", nullptr, nullptr);
    // With nothing to merge, the include's own object goes on the stack. It must therefore be
    // popped before it is destroyed, or the request would be left with a dangling pointer.
    EXPECT_EQ(esiRequestPushUrl(request, include), include);
    EXPECT_STREQ(esiRequestGetQueryString(request), "b=2");
    esiRequestPopUrl(request);
    esiUrlDestroy(include);
}

// An include's src as the page at base (with its query string) names it.
struct ResolveCase {
    const char* label;
    const char* base;
    const char* baseQuery;
    const char* src;
    const char* path;
    const char* full;
};
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.label; }

class IncludeResolution : public EsiRequestTest, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(IncludeResolution, RelativeReferencesNameAPathBesideThePage) {
    const ResolveCase& c = GetParam();
    browser.url = c.base;
    // A row without a page query leaves the browser's default, so that no inherited query shows up
    // in the expected URL.
    if (c.baseQuery) browser.query = c.baseQuery;
    create();
    esiUrl* include = esiUrlCreate(c.src, nullptr, nullptr);
    ASSERT_NE(esiRequestPushUrl(request, include), nullptr);
    EXPECT_STREQ(esiRequestGetUrlPath(request), c.path);
    EXPECT_STREQ(esiRequestGetFullUrl(request), c.full);
    esiRequestPopUrl(request);
    // The pop must bring back the page's path exactly as it was, whatever the reference did to the
    // path above it.
    EXPECT_STREQ(esiRequestGetUrlPath(request), c.base);
    esiUrlDestroy(include);
}

// A relative reference replaces what follows the last slash of the page's path, and then the dot
// segments are resolved: "../x/f" on "/a/b/page" becomes "/a/b/../x/f" and so "/a/x/f". Surplus
// parents stop at the root. A reference that starts with a slash or a scheme is not normalized, so
// "/x/../f" keeps its dots. An empty or query-only reference keeps the page's whole path,
// including its last segment.
INSTANTIATE_TEST_SUITE_P(
    References, IncludeResolution,
    ::testing::Values(
        ResolveCase{"file beside the page", "/a/b/page", nullptr, "f", "/a/b/f", "/a/b/f"},
        ResolveCase{"parent directory", "/a/b/page", nullptr, "../x/f", "/a/x/f", "/a/x/f"},
        ResolveCase{"own query string", "/a/b/page", nullptr, "f?x=1", "/a/b/f", "/a/b/f?x=1"},
        ResolveCase{"dot segment", "/a/b/page", nullptr, "./f", "/a/b/f", "/a/b/f"},
        ResolveCase{"dot segments inside", "/a/b/page", nullptr, "s/./t/../f", "/a/b/s/f", "/a/b/s/f"},
        ResolveCase{"more parents than directories", "/a/b/page", nullptr, "../../../f", "/f", "/f"},
        ResolveCase{"current directory", "/a/b/page", nullptr, ".", "/a/b/", "/a/b/"},
        ResolveCase{"parent of the current directory", "/a/b/page", nullptr, "..", "/a/", "/a/"},
        ResolveCase{"trailing parent segment", "/a/b/page", nullptr, "s/..", "/a/b/", "/a/b/"},
        ResolveCase{"page that is a directory", "/a/b/", nullptr, "f", "/a/b/f", "/a/b/f"},
        ResolveCase{"page at the root", "/page", nullptr, "f", "/f", "/f"},
        ResolveCase{"dots in a segment are no dot segment", "/a/page", nullptr, "..f/.g", "/a/..f/.g", "/a/..f/.g"},
        ResolveCase{"empty reference is the page itself", "/a/b/page", nullptr, "", "/a/b/page", "/a/b/page"},
        ResolveCase{"query only", "/a/b/page", nullptr, "?y=2", "/a/b/page", "/a/b/page?y=2"},
        ResolveCase{"page query inherited as by any include", "/a/page", "p=1", "f?x=1", "/a/f", "/a/f?p=1&x=1"},
        ResolveCase{"absolute path as written", "/a/b/page", nullptr, "/x/../f", "/x/../f", "/x/../f"},
        ResolveCase{"absolute URL as before", "/a/b/page", nullptr, "http://other/f?x=1", "/f", "http://other/f?x=1"},
        ResolveCase{"other scheme as written", "/a/b/page", nullptr, "urn:x", "urn:x", "urn:x"}),
    ReadableName());

TEST_F(EsiRequestTest, ANestedRelativeIncludeIsResolvedAgainstTheIncludeAroundIt) {
    browser.url = "/a/page";
    create();
    esiUrl* outer = esiUrlCreate("s/outer", nullptr, nullptr);
    esiUrl* inner = esiUrlCreate("../t/inner?x=1", nullptr, nullptr);
    ASSERT_NE(esiRequestPushUrl(request, outer), nullptr);
    EXPECT_STREQ(esiRequestGetFullUrl(request), "/a/s/outer");
    ASSERT_NE(esiRequestPushUrl(request, inner), nullptr);
    // The base is "/a/s/outer", so ".." leads to "/a/" and the result is "/a/t/inner". Resolved
    // against "/a/page" it would have been "/t/inner".
    EXPECT_STREQ(esiRequestGetFullUrl(request), "/a/t/inner?x=1");
    esiRequestPopUrl(request);
    esiRequestPopUrl(request);
    esiUrlDestroy(inner);
    esiUrlDestroy(outer);
}

TEST_F(EsiRequestTest, FullCacheIdsPutTheHostInFrontOfThePageOnly) {
    browser.url = "/page";
    browser.query = "a=1";
    browser.setRequestHeader("Host", "www.example.com");
    // Switched on before the request is created, and undone in TearDown.
    esiCacheidUrlFullInit(true);
    create();
    EXPECT_STREQ(esiRequestGetFullUrl(request), "www.example.com:/page?a=1");
    esiUrl* include = esiUrlCreate("/frag", nullptr, nullptr);
    ASSERT_NE(esiRequestPushUrl(request, include), nullptr);
    // The include's URL carries no host although the setting is still on; it just inherits the
    // page's query.
    EXPECT_STREQ(esiRequestGetFullUrl(request), "/frag?a=1");
    esiRequestPopUrl(request);
    esiUrlDestroy(include);
}

TEST_F(EsiRequestTest, CacheIdIsTakenOnce) {
    create();
    esiRequestPutCacheId(request, esiStrDup("one"));
    // The second id replaces the first. The test frees just the one it takes, so the request has
    // to release the replaced one.
    esiRequestPutCacheId(request, esiStrDup("two"));
    // Taking the id passes its ownership to the caller and leaves null behind, so a second take
    // cannot free it twice.
    char* id = esiRequestTakeCacheId(request);
    EXPECT_STREQ(id, "two");
    esiFree(id);
    EXPECT_EQ(esiRequestTakeCacheId(request), nullptr);
}

TEST_F(EsiRequestTest, FirstResponseDecidesTheBypass) {
    create();
    // Before any response has been added the answer is to bypass.
    EXPECT_TRUE(esiRequestByPassESI(request));
    ASSERT_EQ(add("content=\"ESI/1.0\"", 0), 0);
    EXPECT_FALSE(esiRequestByPassESI(request));
    ASSERT_EQ(add(nullptr, 0), 0);  // an include changes nothing
    EXPECT_FALSE(esiRequestByPassESI(request));
    EXPECT_EQ(esiRequestGetResponseCount(request), 2);
}

TEST_F(EsiRequestTest, ResponseWithoutControlIsBypassed) {
    create();
    ASSERT_EQ(add(nullptr, 0), 0);
    // A page without a Surrogate-Control is not to be processed, so the answer stays the same as
    // for an empty request.
    EXPECT_TRUE(esiRequestByPassESI(request));
}

constexpr int64_t browserDate = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// One row of the 304 table. The modification times are given relative to browserDate, and 0 stands
// for a response whose date is unknown. A null ifModifiedSince means that the browser sent no such
// header.
struct NotModifiedCase {
    const char* label;
    const char* ifModifiedSince;
    const char* topControl;
    int64_t topModified;
    const char* includeControl;  // null: no include
    int64_t includeModified;
    bool send304;
};
void PrintTo(const NotModifiedCase& c, std::ostream* os) { *os << c.label; }

class NotModified : public EsiRequestTest, public ::testing::WithParamInterface<NotModifiedCase> {};

TEST_P(NotModified, AnswersWith304OnlyWhenEveryCacheableResponseIsOlder) {
    const NotModifiedCase& c = GetParam();
    if (c.ifModifiedSince) browser.setRequestHeader("If-Modified-Since", c.ifModifiedSince);
    create();
    // The page goes in before its include, because the first response is treated as the page and
    // the 304 state is updated with each one added.
    ASSERT_EQ(add(c.topControl, c.topModified), 0);
    if (c.includeControl) {
        ASSERT_EQ(add(c.includeControl, c.includeModified), 0);
    }
    EXPECT_EQ(esiRequestShouldSend304(request), c.send304);
}

// The cacheid rule is what makes a response cacheable here. The other control only asks for ESI
// processing, so it cannot by itself lead to a 304.
constexpr const char* cacheable = "cacheid=\"URL\"";
constexpr const char* parseOnly = "content=\"ESI/1.0\"";
// The same instant as browserDate, so an offset of 0 in the table means equal times.
const char* const imsText = "Sun, 06 Nov 1994 08:49:37 GMT";

// Equal times count as unmodified, while one second later, or an unknown date of 0, does not. A
// newer include prevents the 304 even when it is not cacheable. The 304 state follows the order of
// adding: in the last row the page is 5 seconds too new, and the older cacheable include added
// after it turns the 304 on.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotModified,
    ::testing::Values(
        NotModifiedCase{"older cacheable page", imsText, cacheable, browserDate - 10, nullptr, 0, true},
        NotModifiedCase{"same time", imsText, cacheable, browserDate, nullptr, 0, true},
        NotModifiedCase{"newer page", imsText, cacheable, browserDate + 1, nullptr, 0, false},
        NotModifiedCase{"unknown page date", imsText, cacheable, 0, nullptr, 0, false},
        NotModifiedCase{"no header", nullptr, cacheable, browserDate - 10, nullptr, 0, false},
        NotModifiedCase{"unparsable header", "yesterday", cacheable, browserDate - 10, nullptr, 0, false},
        NotModifiedCase{"page not cacheable and include not cacheable", imsText, parseOnly, browserDate - 10, parseOnly,
                        browserDate - 10, false},
        NotModifiedCase{"newer include", imsText, cacheable, browserDate - 10, cacheable, browserDate + 5, false},
        NotModifiedCase{"newer uncacheable include still counts", imsText, cacheable, browserDate - 10, parseOnly,
                        browserDate + 5, false},
        NotModifiedCase{"older include", imsText, cacheable, browserDate - 10, cacheable, browserDate - 20, true},
        NotModifiedCase{"cacheable include sets it again", imsText, cacheable, browserDate + 5, cacheable,
                        browserDate - 20, true}),
    ReadableName());

TEST_F(EsiRequestTest, UnparsableLastModifiedWhile304IsPendingRefusesTheResponse) {
    browser.setRequestHeader("If-Modified-Since", imsText);
    create();
    ASSERT_EQ(add(cacheable, browserDate - 10), 0);
    // The first response has made a 304 possible, so the next one's date has to be compared and
    // -1, an unparsable date, cannot be. The response is refused and must not be stored, which is
    // why the count stays at 1.
    EXPECT_EQ(add(cacheable, -1), -1);
    EXPECT_TRUE(FakeEsiCore::logged("invalid Last-Modified header value"));
    EXPECT_EQ(esiRequestGetResponseCount(request), 1);
}

TEST_F(EsiRequestTest, EntityTagsAreNoticed) {
    browser.setRequestHeader("If-Match", "\"abc\"");
    create();
    EXPECT_TRUE(esiRequestETagsPresent(request));
    // Just an entity tag was sent, so the time of If-Modified-Since remains 0.
    EXPECT_EQ(esiRequestGetIfModSince(request), 0);
}

TEST_F(EsiRequestTest, SkippedIncludesKeepTheirPlaceAndTruncationReleases) {
    create();
    ASSERT_EQ(add(parseOnly, 0), 0);
    ASSERT_EQ(add(nullptr, 0), 0);
    ASSERT_EQ(add(nullptr, 0), 0);
    // Keeps the page and releases the two includes behind it, so the next additions take positions
    // 1 and 2.
    esiRequestTruncateResponses(request, 1);
    ASSERT_EQ(esiRequestAddSkippedInclude(request), 0);
    ASSERT_EQ(add(nullptr, 0), 0);
    EXPECT_EQ(esiRequestGetResponseCount(request), 3);
    int position = 0;
    EXPECT_NE(esiRequestGetFirstResponse(request, &position), nullptr);
    // Null here is the skipped include, not the end of the list; the position still moves on, so
    // the next call finds the response behind it. Callers have to use the response count to tell a
    // gap from the end.
    EXPECT_EQ(esiRequestGetNextResponse(request, &position), nullptr);
    EXPECT_NE(esiRequestGetNextResponse(request, &position), nullptr);
    EXPECT_EQ(esiRequestGetNextResponse(request, &position), nullptr);
}

TEST_F(EsiRequestTest, FailureNamesThePageAndTheFirstFailingInclude) {
    browser.url = "/page";
    browser.query = "a=1";
    create();
    EXPECT_EQ(esiRequestGetFailedInclude(request), nullptr);
    esiRequestNoteFailedInclude(request, "/broken?a=1");
    // The first failure is kept, since a later one may merely follow from it.
    esiRequestNoteFailedInclude(request, "/later");
    EXPECT_STREQ(esiRequestGetFailedPage(request), "/page?a=1");
    EXPECT_STREQ(esiRequestGetFailedInclude(request), "/broken?a=1");
}

TEST_F(EsiRequestTest, DestroyHandsTheNestedConnectionBack) {
    create();
    FakeCoreRequest nested;
    esiRequestSetNestCbArg(request, &nested);
    esiRequestDestroy(request);
    // TearDown would otherwise destroy the request a second time.
    request = nullptr;
    EXPECT_EQ(nested.streamEnds, 1);
}

TEST_F(EsiRequestTest, ViewsReadTheCurrentCoreRequest) {
    browser.method = "POST";
    browser.scheme = "https";
    browser.setRequestHeader("Accept", "text/html");
    browser.setCookie("user", "ann");
    create();
    EXPECT_STREQ(esiRequestGetMethod(request), "POST");
    EXPECT_STREQ(esiRequestGetScheme(request), "https");
    // Header names are matched without regard to case, as HTTP requires.
    EXPECT_STREQ(esiRequestGetHeader(request, "accept"), "text/html");
    EXPECT_STREQ(esiRequestGetCookie(request, "user"), "ann");
    FakeCoreRequest other;
    esiRequestSetCbArg(request, &other);
    // The getters read whichever core request is set at the moment. The second one has no cookies,
    // so a value remembered from the first would show up here.
    EXPECT_EQ(esiRequestGetCookie(request, "user"), nullptr);
}

}  // namespace
