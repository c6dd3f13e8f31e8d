// Surrogate-Control header values: directives, device targeting, max-age,
// no-store, content and the cache-id rules and dependency ids they carry.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "esiCache.h"
#include "esiControl.h"
#include "esi_fake_core.h"
#include "readable_name.h"

namespace {

// Feeds Surrogate-Control header texts to esiControlCreate and compares the resulting control
// object with a table of expected answers. Each row goes through one parameterized test, which
// checks the log message first, then whether parsing succeeded, and then the values read through
// the accessors. A header that cannot be parsed gives no object at all, so there is nothing
// further to check or destroy. Two separate tests cover null arguments and changing the cacheable
// flag after parsing.
constexpr int64_t oneDay = 86400;

// One header and what is expected of it. The defaults describe a header that parses but asks for
// nothing, so a row such as the empty header needs to give only the first three fields.
struct ControlCase {
    const char* label;
    const char* header;
    // False means that the whole header is refused and no control is returned. Of the later fields
    // only the log text is then looked at.
    bool parses;
    bool parse = false;
    bool cacheable = false;
    // Seconds between creation and expiry. One day applies when the header has no max-age or has
    // one meant for another device.
    int64_t lifetime = oneDay;
    // Null means that no cacheid was given, and the control must then return null for its rules
    // too.
    const char* rules = nullptr;
    std::vector<std::string> dependencies = {};
    // Text that must have been logged; null skips the check and does not demand an empty log.
    const char* logged = nullptr;
};
void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.label; }

// Walks the list from its head, so the names come out in the order the control keeps them. The row
// with the depids "b" and "a" relies on this to show that they are not sorted.
std::vector<std::string> dependencyNames(const esiControl* control) {
    std::vector<std::string> names;
    for (esiListEle* e = esiListGetHead(esiControlGetDependencies(control)); e; e = esiListGetNext(e))
        names.push_back(static_cast<esiGroupRef*>(esiListGetObj(e))->name);
    return names;
}

class SurrogateControl : public ::testing::TestWithParam<ControlCase> {
protected:
    // The test framework builds a new fixture for each row, so every header is parsed with a core
    // of its own.
    FakeEsiCore core;
};

TEST_P(SurrogateControl, ParsesDirectives) {
    const ControlCase& c = GetParam();
    esiControl* control = esiControlCreate(nullptr, c.header);
    // Comes before the early return below, so that the message is also checked for refused
    // headers.
    if (c.logged) {
        EXPECT_TRUE(FakeEsiCore::logged(c.logged)) << c.logged;
    }
    if (!c.parses) {
        EXPECT_EQ(control, nullptr);
        return;
    }
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(esiControlShouldParse(control), c.parse);
    EXPECT_EQ(esiControlGetShouldCache(control), c.cacheable);
    // Comparing the difference makes the result independent of the time at which the test runs.
    EXPECT_EQ(esiControlGetExpireTime(control) - esiControlGetCreateTime(control), c.lifetime);
    if (c.rules) {
        EXPECT_STREQ(esiControlGetRules(control), c.rules);
    } else {
        EXPECT_EQ(esiControlGetRules(control), nullptr);
    }
    EXPECT_EQ(dependencyNames(control), c.dependencies);
    esiControlDestroy(control);
}

// Being cacheable takes a cacheid and no no-store: max-age=60 alone sets the lifetime but not the
// flag. A number is read up to its first non-digit, so 120abc gives 120, and one too large is held
// at 2147483647, the highest signed 32-bit value. An unknown directive is logged and skipped while
// the rest still counts, but a missing value or closing quote refuses the whole header, even if
// another directive in it is valid. In the escaped quote row, the backslash stays in the rule
// text.
INSTANTIATE_TEST_SUITE_P(
    Values, SurrogateControl,
    ::testing::Values(
        ControlCase{"parse and cache for 300 seconds", "max-age=300, content=\"ESI/1.0\", cacheid=\"URL\"", true, true,
                    true, 300, "URL"},
        ControlCase{"content alone parses without caching", "content=\"ESI/1.0\"", true, true, false},
        ControlCase{"unquoted content value", "content=ESI/1.0", true, true, false},
        ControlCase{"no cacheid is never cacheable", "max-age=60", true, false, false, 60},
        ControlCase{"no-store wins over cacheid", "cacheid=\"()\", no-store", true, false, false, oneDay, "()"},
        ControlCase{"later cacheid replaces earlier", "cacheid=\"URL\", cacheid=\"(a)\"", true, false, true, oneDay,
                    "(a)"},
        ControlCase{"max-age for another device is skipped",
                    "max-age=60;other",
                    true,
                    false,
                    false,
                    oneDay,
                    nullptr,
                    {},
                    "skipping 'max-age'; targetted for 'other'"},
        ControlCase{"max-age for this device applies", "max-age=60;OV-ESI, content=\"ESI/1.0\"", true, true, false, 60},
        ControlCase{"device token with blanks around", "max-age = 60 ; OV-ESI , no-store", true, false, false, 60},
        ControlCase{"max-age leading digits only", "max-age=120abc", true, false, false, 120},
        ControlCase{"max-age huge saturates", "max-age=99999999999999999999", true, false, false, 2147483647},
        ControlCase{"depids in header order",
                    "cacheid=\"URL\", depid=\"b\", depid=\"a\"",
                    true,
                    false,
                    true,
                    oneDay,
                    "URL",
                    {"b", "a"}},
        ControlCase{"unknown directive ignored",
                    "no-store-remote, content=\"ESI/1.0\"",
                    true,
                    true,
                    false,
                    oneDay,
                    nullptr,
                    {},
                    "unknown directive: no-store-remote"},
        ControlCase{"serial ignored", "serial, cacheid=\"URL\"", true, false, true, oneDay, "URL"},
        ControlCase{"escaped quote inside value", "cacheid=\"(a={x\\\"y})\"", true, false, true, oneDay,
                    "(a={x\\\"y})"},
        ControlCase{"empty header", "", true}, ControlCase{"commas only", " , , ", true},
        ControlCase{"stray semicolons", ";;;", true},
        ControlCase{"missing closing quote fails",
                    "content=\"ESI/1.0, max-age=5",
                    false,
                    false,
                    false,
                    0,
                    nullptr,
                    {},
                    "no closing \" in Surrogate-Control header value"},
        ControlCase{"cacheid without value fails",
                    "cacheid=, max-age=5",
                    false,
                    false,
                    false,
                    0,
                    nullptr,
                    {},
                    "no value for 'cacheid'"},
        ControlCase{
            "content without value fails", "content", false, false, false, 0, nullptr, {}, "no value for 'content'"},
        ControlCase{
            "max-age without value fails", "max-age=", false, false, false, 0, nullptr, {}, "no value for 'max-age'"},
        ControlCase{"depid without value fails", "depid", false, false, false, 0, nullptr, {}, "no value for 'depid'"},
        ControlCase{"directive names are case sensitive",
                    "Content=\"ESI/1.0\"",
                    true,
                    false,
                    false,
                    oneDay,
                    nullptr,
                    {},
                    "unknown directive: Content"}),
    ReadableName());

// Callers may pass on the null result of a failed parse: the questions answer false, and the
// setter and destroy call do nothing. A null header gives no control, unlike an empty one, which
// parses.
TEST(SurrogateControlNull, NullControlAnswersNo) {
    EXPECT_FALSE(esiControlShouldParse(nullptr));
    EXPECT_FALSE(esiControlGetShouldCache(nullptr));
    esiControlSetShouldCache(nullptr, true);
    esiControlDestroy(nullptr);
    EXPECT_EQ(esiControlCreate(nullptr, nullptr), nullptr);
}

// The cacheid makes the control cacheable at first, and the setter must override what the header
// said.
TEST(SurrogateControlCache, ShouldCacheCanBeClearedLater) {
    FakeEsiCore core;
    esiControl* control = esiControlCreate(nullptr, "cacheid=\"URL\"");
    ASSERT_NE(control, nullptr);
    EXPECT_TRUE(esiControlGetShouldCache(control));
    esiControlSetShouldCache(control, false);
    EXPECT_FALSE(esiControlGetShouldCache(control));
    esiControlDestroy(control);
}

}  // namespace
