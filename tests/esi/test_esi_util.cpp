// HTTP dates in their three forms, and the engine's text helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "esiUtil.h"
#include "esi_fake_core.h"
#include "readable_name.h"

namespace {

// One row of the date table: the text given to the parser and the result it must return, with -1
// for a refused date.
struct DateCase {
    const char* label;
    const char* text;
    int64_t seconds;
    const char* logged;  // part of the warning a rejection writes, or null
};
// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DateCase; a failing case then shows its label instead of raw bytes.
void PrintTo(const DateCase& c, std::ostream* os) { *os << c.label; }

// 06 Nov 1994 08:49:37 GMT in seconds since 1970, the one instant that the accepted forms are
// compared against.
constexpr int64_t nov6th1994 = 784111777;

class HttpDate : public ::testing::TestWithParam<DateCase> {
protected:
    // googletest builds a new fixture for each row, so the core is in place before the parser runs
    // and may log.
    FakeEsiCore core;
};

TEST_P(HttpDate, ParsesOrRefuses) {
    const DateCase& c = GetParam();
    // The parse has to come before the log check, which looks for what this very call wrote.
    // EXPECT rather than ASSERT lets that check run even when the number is wrong.
    EXPECT_EQ(esiParseDate(c.text), c.seconds) << c.text;
    // A null here means the log is not looked at, not that it must be silent.
    if (c.logged) {
        EXPECT_TRUE(FakeEsiCore::logged(c.logged)) << c.logged;
    }
}

// Two-digit years fall in either century: 94 is 1994, 05 is 2005. Second 61 runs on into the next
// day: 1483228800 is midnight of 1 Jan 2017, and 23:59:61 lies one second past it. Zone text may
// say anything, as +0200 shifts nothing, yet leaving it out is refused. 29 Feb 1900 must fail on
// the leap-year check although its year also lies before 1970, so the order of the parser's checks
// shows in these messages.
INSTANTIATE_TEST_SUITE_P(
    Forms, HttpDate,
    ::testing::Values(DateCase{"RFC 1123", "Sun, 06 Nov 1994 08:49:37 GMT", nov6th1994, nullptr},
                      DateCase{"RFC 1123 one digit day", "Sun, 6 Nov 1994 08:49:37 GMT", nov6th1994, nullptr},
                      DateCase{"RFC 850", "Sunday, 06-Nov-94 08:49:37 GMT", nov6th1994, nullptr},
                      DateCase{"asctime", "Sun Nov  6 08:49:37 1994", nov6th1994, nullptr},
                      DateCase{"asctime two digit day", "Wed Nov 16 08:49:37 1994", nov6th1994 + 10 * 86400, nullptr},
                      DateCase{"leading blanks", "   Sun, 06 Nov 1994 08:49:37 GMT", nov6th1994, nullptr},
                      DateCase{"epoch", "Thu, 01 Jan 1970 00:00:00 GMT", 0, nullptr},
                      DateCase{"RFC 850 year 05 is 2005", "Saturday, 01-Jan-05 00:00:00 GMT", 1104537600, nullptr},
                      DateCase{"29 Feb 2000 leap year", "Tue, 29 Feb 2000 00:00:00 GMT", 951782400, nullptr},
                      DateCase{"second 61 accepted", "Sat, 31 Dec 2016 23:59:61 GMT", 1483228800 + 1, nullptr},
                      DateCase{"zone text ignored", "Sun, 06 Nov 1994 08:49:37 +0200", nov6th1994, nullptr},
                      DateCase{"month in lower case", "Sun, 06 nov 1994 08:49:37 GMT", -1, "unrecognized date format"},
                      DateCase{"29 Feb 1900 not a leap year", "Thu, 29 Feb 1900 00:00:00 GMT", -1,
                               "leapyear check failure"},
                      DateCase{"30 Feb", "Wed, 30 Feb 2000 00:00:00 GMT", -1, "leapyear check failure"},
                      DateCase{"1966 before the epoch", "Sat, 01 Jan 1966 00:00:00 GMT", -1, "invalid year"},
                      DateCase{"century 18", "Sat, 01 Jan 1899 00:00:00 GMT", -1, "year < 0"},
                      DateCase{"asctime century 18", "Sun Nov  6 08:49:37 1894", -1, "asctime format: year < 0"},
                      DateCase{"31 April", "Mon, 31 Apr 2001 00:00:00 GMT", -1, "day out of range"},
                      DateCase{"day 0", "Mon, 00 Apr 2001 00:00:00 GMT", -1, "day out of range"},
                      DateCase{"day 32", "Mon, 32 Jan 2001 00:00:00 GMT", -1, "day out of range"},
                      DateCase{"hour 24", "Sun, 06 Nov 1994 24:00:00 GMT", -1, "hour/min/sec out of range"},
                      DateCase{"minute 60", "Sun, 06 Nov 1994 08:60:00 GMT", -1, "hour/min/sec out of range"},
                      DateCase{"second 62", "Sun, 06 Nov 1994 08:49:62 GMT", -1, "hour/min/sec out of range"},
                      DateCase{"unknown month", "Sun, 06 Noz 1994 08:49:37 GMT", -1, "invalid month"},
                      DateCase{"empty", "", -1, "empty string"}, DateCase{"blanks only", "   ", -1, "empty string"},
                      DateCase{"no blank after weekday", "Sunday", -1, "no space after weekday"},
                      DateCase{"truncated time", "Sun, 06 Nov 1994 08:49", -1, "unrecognized date format"},
                      DateCase{"no zone after time", "Sun, 06 Nov 1994 08:49:37", -1, "unrecognized date format"},
                      DateCase{"digits only", "x 1234567890", -1, "unrecognized date format"},
                      DateCase{"asctime trailing text", "Sun Nov  6 08:49:37 1994 GMT", nov6th1994, nullptr}),
    ReadableName());

// Null gives 0 where an empty text gives -1. The epoch itself also parses to 0, so the result
// alone does not tell the two apart.
TEST(HttpDateMissing, NullTextIsZero) { EXPECT_EQ(esiParseDate(nullptr), 0); }

// A null in the last field means that the join must return null, not an empty string.
struct JoinCase {
    const char* label;
    const char* a;
    const char* b;
    const char* joined;
};
void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.label; }

class StrJoin : public ::testing::TestWithParam<JoinCase> {};

TEST_P(StrJoin, JoinsWithSeparatorOnlyBetweenTwoTexts) {
    const JoinCase& c = GetParam();
    char* joined = esiStrJoin(c.a, '=', c.b);
    if (!c.joined) {
        EXPECT_EQ(joined, nullptr);
    } else {
        ASSERT_NE(joined, nullptr);
        EXPECT_STREQ(joined, c.joined);
    }
    // The joined text belongs to the caller and goes back through esiFree, which is also handed
    // null in the case with both sides null.
    esiFree(joined);
}

// An empty side counts like a null one: "" and "x" give "x", with no stray "=" in front.
INSTANTIATE_TEST_SUITE_P(Cases, StrJoin,
                         ::testing::Values(JoinCase{"both", "a", "b", "a=b"}, JoinCase{"empty left", "", "x", "x"},
                                           JoinCase{"null left", nullptr, "x", "x"},
                                           JoinCase{"empty right", "a", "", "a"},
                                           JoinCase{"null right", "a", nullptr, "a"},
                                           JoinCase{"both null", nullptr, nullptr, nullptr}),
                         ReadableName());

// Tabs separate names as blanks do, and blanks at either end add no empty name. The array ends
// with a null pointer, which is how a reader finds its length.
TEST(NameList, SplitsWordsBetweenRunsOfBlanks) {
    char** names = esiNameListCreate("  en \t  fr  ");
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names[0], "en");
    EXPECT_STREQ(names[1], "fr");
    EXPECT_EQ(names[2], nullptr);
    esiNameListDestroy(names);

    // A text without names still gives a list, holding just the terminator, and it has to be
    // destroyed like any other.
    char** none = esiNameListCreate("");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none[0], nullptr);
    esiNameListDestroy(none);
}

TEST(Skip, CutsAtTheCharacterAndGivesTheRest) {
    // A writable array, not a literal, because esiSkip ends the name in place where the "=" stood.
    char text[] = "name=value";
    char* rest = esiSkip(text, '=');
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(text, "name");
    EXPECT_STREQ(rest, "value");
    // The text is now just "name"; a character that is not found gives null.
    EXPECT_EQ(esiSkip(text, '#'), nullptr);
    EXPECT_STREQ(esiStrVal(nullptr), "null");
}

TEST(Settings, CapabilityStringCarriesTheDeviceName) {
    FakeEsiCore core(6, "edge1");
    EXPECT_STREQ(esiGetMyName(), "edge1");
    EXPECT_STREQ(esiGetMyCapabilities(), "edge1=\"ESI/1.0+\"");
    EXPECT_EQ(esiGetMaxIncludeDepth(), 10);
    // The previous name stays readable for a request thread that still
    // holds it while a reload replaces it.
    const char* before = esiGetMyName();
    // A second init over the running settings plays the reload: the name changes and the include
    // depth drops from 10 to 3.
    esiUtilInit("edge2", 3, 1, &fake_core::table());
    EXPECT_STREQ(before, "edge1");
    EXPECT_STREQ(esiGetMyCapabilities(), "edge2=\"ESI/1.0+\"");
    EXPECT_EQ(esiGetMaxIncludeDepth(), 3);
}

// "garbage" has no blank, so it is refused as "Sunday" is in the date table; threshold 0 drops the
// warning but leaves the -1 as it was.
TEST(Settings, ThresholdZeroLogsNothing) {
    FakeEsiCore core(0);
    EXPECT_EQ(esiParseDate("garbage"), -1);
    EXPECT_FALSE(FakeEsiCore::logged("no space after weekday"));
}

}  // namespace
