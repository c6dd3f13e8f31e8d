/*
 * Checks how patterns are compiled and matched, by running tables of patterns through
 * patternCreate, patternMatch and patternCaseMatch. Each row is compiled into a Compiled, which
 * owns the chain of segments and the two counters filled during compiling, and gives the chain
 * back at the end of its loop pass. The tables pin down what stars, escapes and letter case do to
 * counts and matches. The remaining tests cover null and empty arguments, the returned pointer and
 * very long subjects.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib_pattern.h"

namespace {

// The member initializers run before the constructor body, so both counters are 0 when
// patternCreate adds to them.
struct Compiled {
    explicit Compiled(const char* text) { pattern = patternCreate(text, &score, &exact); }
    ~Compiled() { patternDestroy(pattern); }
    Pattern* pattern = nullptr;
    int score = 0;
    int exact = 0;
};

struct ScoreCase {
    const char* text;
    int score;
    int exact;
    int segments;
};

TEST(Pattern, ScoresExactCountsAndSegments) {
    const ScoreCase cases[] = {
        {"/app/*", 5, 5, 2}, {"/app", 4, 4, 1},    {"*.jsp", 4, 0, 1}, {"*", 0, 0, 1},    {"***", 0, 0, 1},
        {"/a/*/c", 5, 3, 2}, {"/a/**/c", 5, 3, 2}, {"\\*", 1, 0, 1},   {"/x\\", 2, 2, 1},  // trailing backslash: a line feed, not scored
        {"a\\*b*", 3, 2, 2},
    };
    for (const ScoreCase& c : cases) {
        Compiled p(c.text);
        ASSERT_NE(p.pattern, nullptr) << c.text;
        EXPECT_EQ(p.score, c.score) << c.text;
        EXPECT_EQ(p.exact, c.exact) << c.text;
        int segments = 0;
        for (Pattern* s = p.pattern; s; s = s->next) {
            ++segments;
            EXPECT_EQ(s->length, static_cast<int>(s->text.size()));
            // The first segment may open the pattern without a star, so the flag is required just
            // of the later ones.
            if (s != p.pattern) {
                EXPECT_EQ(s->starBefore, 1);
            }
        }
        EXPECT_EQ(segments, c.segments) << c.text;
    }
}

TEST(Pattern, CountersAccumulateAndEmptyTextGivesNothing) {
    int score = 10, exact = 3;
    EXPECT_EQ(patternCreate("", &score, &exact), nullptr);
    EXPECT_EQ(patternCreate(nullptr, &score, &exact), nullptr);
    EXPECT_EQ(score, 10);
    EXPECT_EQ(exact, 3);
    Pattern* p = patternCreate("ab", &score, &exact);
    // The two literals are added to what the caller passed in: 10 + 2 here, 3 + 2 below.
    EXPECT_EQ(score, 12);
    EXPECT_EQ(exact, 5);
    patternDestroy(p);
}

struct MatchCase {
    const char* pattern;
    const char* subject;
    bool exact;    // patternMatch
    bool anyCase;  // patternCaseMatch
};

TEST(Pattern, MatchesWithAndWithoutCase) {
    // For "*aba" on "ababa" the occurrence at offset 0 leaves "ba" over, so the match has to come
    // from offset 2. Segments may not share characters: "a*a" fails on "a" and needs "aa".
    const MatchCase cases[] = {
        {"/app/*", "/app/", true, true},
        {"/app/*", "/app/x/y", true, true},
        {"/app/*", "/app", false, false},
        {"/app/*", "/application", false, false},
        {"*.jsp", "/a/b.jsp", true, true},
        {"*.jsp", "/x.jsp/y.jsp", true, true},
        {"*.jsp", "/a.jsp/b", false, false},
        {"/a/*/c", "/a/b/c", true, true},
        {"/a/*/c", "/a//c", true, true},
        {"/a/*/c", "/a/c", false, false},
        {"*", "", true, true},
        {"*", "/anything/at/all", true, true},
        {"\\*", "*", true, true},
        {"\\*", "x", false, false},
        {"/x\\", "/x\n", true, true},
        {"/x\\", "/x", false, false},
        {"*.EXAMPLE", "myhost.example", false, true},
        {"/Shop/*", "/shop/cart", false, true},
        {"/exact", "/exact", true, true},
        {"/exact", "/exactly", false, false},
        {"*ba", "ababa", true, true},
        // A floating segment may overlap an earlier candidate occurrence.
        {"*aba", "ababa", true, true},
        {"*a*b*c", "xaybzc", true, true},
        {"*a*b*c", "xaybzcq", false, false},
        {"a*a", "a", false, false},
        {"a*a", "aa", true, true},
    };
    for (const MatchCase& c : cases) {
        Compiled p(c.pattern);
        ASSERT_NE(p.pattern, nullptr) << c.pattern;
        EXPECT_EQ(patternMatch(p.pattern, c.subject) != nullptr, c.exact) << c.pattern << " ~ " << c.subject;
        EXPECT_EQ(patternCaseMatch(p.pattern, c.subject) != nullptr, c.anyCase) << c.pattern << " ~i " << c.subject;
    }
}

TEST(Pattern, MatchReturnsTheSubjectAndAcceptsNulls) {
    Compiled p("/a*");
    const char* subject = "/abc";
    // This compares addresses, not text: a match hands back the subject pointer itself, so even an
    // empty subject matches as non-null.
    EXPECT_EQ(patternMatch(p.pattern, subject), subject);
    EXPECT_EQ(patternMatch(p.pattern, nullptr), nullptr);
    EXPECT_EQ(patternMatch(nullptr, subject), nullptr);
    EXPECT_EQ(patternCaseMatch(nullptr, subject), nullptr);
    EXPECT_EQ(patternDestroy(nullptr), 1);
}

TEST(Pattern, ManyStarsAgainstALongSubjectStayCheap) {
    // A hostile path against a pattern with many stars must not explode.
    Compiled p("*a*a*a*a*a*a*a*a*a*a*a*a*b");
    const std::string subject(200000, 'a');
    // Nothing measures the time. A matcher that tried every way of placing the "a" segments would
    // not finish here, because the missing "b" makes each placement fail.
    EXPECT_EQ(patternMatch(p.pattern, subject.c_str()), nullptr);
    EXPECT_NE(patternMatch(p.pattern, (subject + "b").c_str()), nullptr);
}

}  // namespace
