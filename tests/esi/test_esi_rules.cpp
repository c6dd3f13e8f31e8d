// Cache-id rules against requests with query parameters, cookies and
// headers, and how the rules cache learns them per URL path.
#include <gtest/gtest.h>

#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "esiRequest.h"
#include "esiRule.h"
#include "esiUtil.h"
#include "esi_fake_core.h"
#include "readable_name.h"

namespace {

// Runs cache-id rule strings against requests for one path, /p, and compares the resulting ids as
// text. A table row supplies the rules and the parts of a request; the fixture turns those parts
// into an esiRequest, and the id is computed once while adding the rules and again by a plain
// lookup. Malformed rules have a table of their own, which also checks the log and the miss
// counter. The rules cache outlives a single request, so the fixture initialises it before each
// test and invalidates it afterwards.
struct RuleCase {
    const char* label;
    const char* rules;
    const char* query;
    const char* id;  // null: no id
    FakeHeaders cookies = {};
    FakeHeaders headers = {};
    const char* scheme = "http";
};
// gtest finds this overload by argument type and prints the label where it would otherwise dump
// the bytes of the struct.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.label; }

// TearDown runs before the destructor, so the rules cache is emptied first and the requests are
// destroyed next. The destructor body in turn runs before the members go, so the fake cores still
// exist while their requests are destroyed.
class CacheIdRules : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(esiRulesInit(), 0); }
    void TearDown() override { esiRulesCacheInvalidate(); }
    // An ESI request for /p with the given query, cookies and headers.
    esiRequest* requestFor(const char* query, const FakeHeaders& cookies = {}, const FakeHeaders& headers = {},
                           const char* scheme = "http") {
        // Each request is created from the address of its core. A deque keeps that address valid
        // when later calls append more cores, which a vector would not do on reallocation.
        FakeCoreRequest& core = cores.emplace_back();
        core.url = "/p";
        // A null query leaves the fake's default in place, since assigning null to a string is not
        // allowed.
        if (query) core.query = query;
        core.cookies = cookies;
        core.requestHeaders = headers;
        core.scheme = scheme;
        esiRequest* request = esiRequestCreate(&core);
        // The ASSERT macros return without a value, so they cannot be used in a function that
        // returns a pointer.
        EXPECT_NE(request, nullptr);
        requests.push_back(request);
        return request;
    }
    ~CacheIdRules() override {
        for (esiRequest* r : requests) esiRequestDestroy(r);
    }
    // Takes over the id and frees it after copying, so callers can pass a returned id straight in.
    // A null id becomes "(none)", which lets one string comparison cover both outcomes.
    static std::string text(char* id) {
        std::string s = id ? id : "(none)";
        esiFree(id);
        return s;
    }

    FakeEsiCore core;
    std::deque<FakeCoreRequest> cores;
    std::vector<esiRequest*> requests;
};

class CacheIdRuleTable : public CacheIdRules, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(CacheIdRuleTable, ComputesTheIdFromTheRequest) {
    const RuleCase& c = GetParam();
    esiRequest* request = requestFor(c.query, c.cookies, c.headers, c.scheme);
    EXPECT_EQ(text(esiRulesAddAndGetCacheId(request, c.rules)), c.id ? c.id : "(none)");
    // Learned for the path: a later request of it gets the same id.
    esiRequest* later = requestFor(c.query, c.cookies, c.headers, c.scheme);
    EXPECT_EQ(text(esiRulesGetCacheId(later)), c.id ? c.id : "(none)");
}

// Expected ids start with method, scheme and path, as in GET_http_/p. URL appends the query
// string, while matched elements follow an underscore and are joined by colons. The rule decides
// order and spelling: "(a b)" on "b=2&a=1" gives _a=1:b=2, and "(ID)" on "id=7" gives _ID=7. Rules
// are tried from left to right until one yields an id, so "(id, userid)()" without the cookie
// falls through to the bare path.
INSTANTIATE_TEST_SUITE_P(
    Rules, CacheIdRuleTable,
    ::testing::Values(
        RuleCase{"full URL", "URL", "a=1", "GET_http_/p?a=1"},
        RuleCase{"full URL without query", "URL", nullptr, "GET_http_/p"}, RuleCase{"path", "()", "a=1", "GET_http_/p"},
        RuleCase{"query and cookie", "(id, userid)", "id=7", "GET_http_/p_id=7:userid=ann", {{"userid", "ann"}}},
        RuleCase{"missing cookie yields nothing", "(id, userid)", "id=7", nullptr},
        RuleCase{"generic without match passes to the next rule", "(id, userid)()", "id=7", "GET_http_/p"},
        RuleCase{"optional elements give the empty text", "([id], [userid])", nullptr, "GET_http_/p"},
        RuleCase{"name only", "(<id>)", "id=7", "GET_http_/p_id"},
        RuleCase{"optional name only", "([<id>] b)", "b=2", "GET_http_/p_b=2"},
        RuleCase{"value list excludes", "(lang={en fr})", "lang=de", nullptr},
        RuleCase{"value list includes", "(lang={en fr})", "lang=fr", "GET_http_/p_lang=fr"},
        RuleCase{"negated value list", "(lang!={en fr})", "lang=de", "GET_http_/p_lang=de"},
        RuleCase{"negated value list listed", "(lang!={en fr})", "lang=en", nullptr},
        RuleCase{"optional mismatch gives empty", "([lang={en}] a)", "lang=de&a=1", "GET_http_/p_a=1"},
        RuleCase{"full URL after a failing generic rule", "(a)URL", "b=2", "GET_http_/p?b=2"},
        RuleCase{"whole query string", "(*)", "x=1&y=2", "GET_http_/p_*=x=1&y=2"},
        RuleCase{"query names without regard to case", "(ID)", "id=7", "GET_http_/p_ID=7"},
        RuleCase{"two query elements", "(a b)", "b=2&a=1", "GET_http_/p_a=1:b=2"},
        RuleCase{"parameter without equals does not swallow the next", "(b)", "a&b=c", "GET_http_/p_b=c"},
        RuleCase{"parameter without equals has the empty value", "(a)", "a&b=c", "GET_http_/p_a="},
        RuleCase{"request header",
                 "(, , Accept-Language)",
                 nullptr,
                 "GET_http_/p_Accept-Language=da",
                 {},
                 {{"Accept-Language", "da"}}},
        RuleCase{"cookie values compared exactly", "(, user={Ann})", nullptr, nullptr, {{"user", "ann"}}},
        RuleCase{"scheme in the prefix", "()", nullptr, "GET_https_/p", {}, {}, "https"},
        RuleCase{"rule with no elements", "( , )", nullptr, "GET_http_/p"},
        RuleCase{"path rule that follows is not reached after URL", "URL()", "q=1", "GET_http_/p?q=1"}),
    ReadableName());

struct BadRuleCase {
    const char* label;
    const char* rules;
    const char* logged;
};
void PrintTo(const BadRuleCase& c, std::ostream* os) { *os << c.label; }

class BadCacheIdRules : public CacheIdRules, public ::testing::WithParamInterface<BadRuleCase> {};

TEST_P(BadCacheIdRules, LearnNothingForThePath) {
    esiRequest* request = requestFor("a=1");
    EXPECT_EQ(text(esiRulesAddAndGetCacheId(request, GetParam().rules)), "(none)");
    EXPECT_TRUE(FakeEsiCore::logged(GetParam().logged)) << GetParam().logged;
    // A null id alone could also come from stored rules that do not match. One more miss on the
    // second lookup shows that the path has no entry at all.
    const uint64_t missesBefore = esiRulesCacheGetNumMisses();
    EXPECT_EQ(text(esiRulesGetCacheId(requestFor("a=1"))), "(none)");
    EXPECT_EQ(esiRulesCacheGetNumMisses(), missesBefore + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, BadCacheIdRules,
    ::testing::Values(BadRuleCase{"blank between rules", "URL (a)", "invalid start of rule at ' (a)'"},
                      BadRuleCase{"unknown word", "PATH", "invalid start of rule at 'PATH'"},
                      BadRuleCase{"unclosed rule", "(a", "invalid start of rule"},
                      BadRuleCase{"value list without braces", "(a=x)", "expecting '{' at 'x'"},
                      BadRuleCase{"unclosed value list", "(a={x)", "no closing '}'"},
                      BadRuleCase{"text after value list", "(a={x}y)", "invalid rule termination at 'y'"},
                      BadRuleCase{"bad operator", "(a<b)", "invalid operator at '<b'"},
                      BadRuleCase{"unclosed optional", "([a)", "no closing ']'"},
                      BadRuleCase{"unclosed name only", "(<a)", "no closing '>'"},
                      BadRuleCase{"empty name", "([])", "invalid operator"},
                      BadRuleCase{"fourth section", "(a, b, c, d)", "too many sections"}),
    ReadableName());

TEST_F(CacheIdRules, LaterRulesForAPathReplaceEarlierOnes) {
    EXPECT_EQ(text(esiRulesAddAndGetCacheId(requestFor("a=1"), "URL")), "GET_http_/p?a=1");
    EXPECT_EQ(text(esiRulesAddAndGetCacheId(requestFor("a=1"), "()")), "GET_http_/p");
    // The changed query tells the two rules apart: URL would give /p?a=2 here, whereas "()"
    // ignores the query.
    EXPECT_EQ(text(esiRulesGetCacheId(requestFor("a=2"))), "GET_http_/p");
}

TEST_F(CacheIdRules, RulesAreStoredEvenWhenTheFirstRequestYieldsNoId) {
    // Without a query the required id element has no match. The next lookup brings id=3 and gets
    // an id, so what is kept for the path is the rules and not the failed result.
    EXPECT_EQ(text(esiRulesAddAndGetCacheId(requestFor(nullptr), "(id)")), "(none)");
    EXPECT_EQ(text(esiRulesGetCacheId(requestFor("id=3"))), "GET_http_/p_id=3");
}

TEST_F(CacheIdRules, ReinitialisingForgetsEveryRule) {
    // "()" yields an id for a request without a query, so "(none)" after the second init can only
    // mean that the rule is gone.
    EXPECT_EQ(text(esiRulesAddAndGetCacheId(requestFor(nullptr), "()")), "GET_http_/p");
    ASSERT_EQ(esiRulesInit(), 0);
    EXPECT_EQ(text(esiRulesGetCacheId(requestFor(nullptr))), "(none)");
}

}  // namespace
