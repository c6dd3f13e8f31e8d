// The header table shared by request and response messages: lookups by name
// without regard to case (names that share a lookup key but differ must not
// match), a header renamed after it was added, replacing a request header,
// and tables in recycled pool memory, whose slots past the occupied ones
// are never cleared.
#include <gtest/gtest.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "lib_handles.h"
#include "lib_htheader.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "readable_name.h"

namespace {

// Exercises the header tables of HTRequest and HTResponse through their functions, each table
// living in a memory pool that must outlast it. Headers go in by set, replace or cookie calls and
// are read back by name, by index or from the array, where the slot after the last header must be
// null. Setting a null value removes the headers of that name and returns how many went. dirtyPool
// supplies memory with old contents, so that a table relying on zeroed slots would be caught.
struct NameCase {
    const char* label;
    const char* stored;
    const char* asked;
    bool found;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class NameLookup : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameLookup, FindAndRemoveMatchTheNameWithoutRegardToCaseOnly) {
    const NameCase& c = GetParam();
    PoolPtr pool(mpoolCreate());
    HTRequest* r = htrequestCreate(pool.get(), 10);
    // Neighbours on both sides of the tested header make the removal close a gap, and show that it
    // touches nothing else.
    ASSERT_EQ(htrequestSetHeader(r, "Accept", "a"), 1);
    ASSERT_EQ(htrequestSetHeader(r, c.stored, "v"), 1);
    ASSERT_EQ(htrequestSetHeader(r, "Zzz", "z"), 1);
    // Looked up before the removal below, which takes the header away when the names match.
    const char* value = htrequestGetHeader(r, c.asked);
    if (c.found)
        EXPECT_STREQ(value, "v");
    else
        EXPECT_EQ(value, nullptr);
    // The same comparison must drive removal: the result is the number of headers removed, 1 on a
    // match and 0 otherwise.
    EXPECT_EQ(htrequestSetHeader(r, c.asked, nullptr), c.found ? 1 : 0);
    EXPECT_EQ(htrequestGetNumHeaders(r), c.found ? 2 : 3);
    // This header stood behind the removed one, so finding it shows that the table is still in
    // order after the gap was closed.
    EXPECT_STREQ(htrequestGetHeader(r, "zzz"), "z");
}

// The case-bit rows guard against a fold that merely sets bit 0x20: '@' is 0x40 and '`' is 0x60,
// the same distance as between 'A' and 'a', yet they are not one letter. The same holds for '['
// and '{'.
INSTANTIATE_TEST_SUITE_P(Names, NameLookup,
                         ::testing::Values(NameCase{"same name", "X-Trace", "X-Trace", true},
                                           NameCase{"other case", "Content-Length", "content-LENGTH", true},
                                           NameCase{"same length and ends, other middle", "X-AB", "X_AB", false},
                                           NameCase{"shared prefix, other ends", "$OVCS", "$OVIS", false},
                                           NameCase{"at and grave differ by the case bit", "A@B", "A`B", false},
                                           NameCase{"brackets and braces differ by the case bit", "X[1]", "X{1}",
                                                    false},
                                           NameCase{"one letter", "q", "Q", true}, NameCase{"empty name", "", "", true},
                                           NameCase{"prefix of the name", "X-Forwarded", "X-Forward", false}),
                         ReadableName());

// Names compare as strcasecmp compares them in the C locale, for every pair
// of bytes (a byte against the end of the name included).
TEST(HeaderTable, NamesCompareAsStrcasecmpDoesInTheCLocale) {
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            // A zero byte ends the text early: with a and b both 0, two texts "x" are compared and
            // the 'y' is not reached. Values above 127 cover bytes that are negative where char is
            // signed.
            const char x[] = {'x', static_cast<char>(a), 'y', '\0'};
            const char y[] = {'x', static_cast<char>(b), 'y', '\0'};
            // ASSERT stops at the first differing pair, which keeps one fault from printing
            // thousands of lines.
            ASSERT_EQ(htheaderNameIs(x, y), strcasecmp(x, y) == 0) << a << " " << b;
        }
    }
}

TEST(HeaderTable, RenamedHeaderIsFoundByItsNewNameOnly) {
    PoolPtr pool(mpoolCreate());
    HTRequest* r = htrequestCreate(pool.get(), 10);
    ASSERT_EQ(htrequestSetHeader(r, "X-Old", "v"), 1);
    // The pointer is to the table's own header. The rename and the new value go through it without
    // a call on the request, so later lookups must pick up the change by themselves.
    HTHeader* header = htrequestGetHeaders(r)[0];
    ASSERT_EQ(htheaderSetName(header, "X-Renamed", pool.get()), 1);
    EXPECT_STREQ(htrequestGetHeader(r, "x-renamed"), "v");
    EXPECT_EQ(htrequestGetHeader(r, "X-Old"), nullptr);
    ASSERT_EQ(htheaderSetValue(header, "w", pool.get()), 1);
    EXPECT_STREQ(htrequestGetHeader(r, "X-Renamed"), "w");
    // Removal has to work from the new name too, again in another case.
    EXPECT_EQ(htrequestSetHeader(r, "X-RENAMED", nullptr), 1);
    EXPECT_EQ(htrequestGetNumHeaders(r), 0);
}

// A request with many headers (more names than its name filter has bits
// per half) still finds every one, in any case and after removals of
// others, and finds none of the names it was never given, whatever the
// filter's false hopes.
TEST(HeaderTable, ManyHeadersAreFoundByEveryNameAndAbsentOnesAreNot) {
    PoolPtr pool(mpoolCreate());
    HTRequest* r = htrequestCreate(pool.get(), 300);
    // 7919 and 1000 share no factor, so the names differ for all i below 1000 while their numbers
    // jump about: 0, 919, 838 for the first three.
    const auto name = [](int i) { return "X-Header-" + std::to_string(i * 7919 % 1000); };
    for (int i = 0; i < 150; ++i)
        ASSERT_EQ(htrequestSetHeader(r, name(i).c_str(), std::to_string(i).c_str()), 1) << name(i);
    // Removes the 75 headers with even i. The result 1 shows that each name was there once.
    for (int i = 0; i < 150; i += 2) ASSERT_EQ(htrequestSetHeader(r, name(i).c_str(), nullptr), 1) << name(i);
    for (int i = 0; i < 150; ++i) {
        std::string upper = name(i);
        // toupper is defined for unsigned char values and EOF, hence the cast before the call.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const char* found = htrequestGetHeader(r, upper.c_str());
        if (i % 2)
            EXPECT_STREQ(found, std::to_string(i).c_str()) << upper;
        else
            EXPECT_EQ(found, nullptr) << upper << " was removed";
    }
    // These indexes stay below 1000, so none of their names repeats one of the 150 given above.
    for (int i = 150; i < 400; ++i) EXPECT_EQ(htrequestGetHeader(r, name(i).c_str()), nullptr) << name(i);
    EXPECT_EQ(htrequestGetHeader(r, "Transfer-Encoding"), nullptr);
}

// Replacing gives what removing and then setting gives.
TEST(HeaderTable, ReplacedHeaderComesLastAndAlone) {
    PoolPtr pool(mpoolCreate());
    HTRequest* r = htrequestCreate(pool.get(), 10);
    htrequestSetHeader(r, "$OVRA", "1.2.3.4");
    htrequestSetHeader(r, "X-B", "3");
    htrequestSetHeader(r, "$ovra", "5.6.7.8");
    // Both spellings of the name go, X-B moves up to slot 0 and the new header is appended,
    // leaving two headers instead of three.
    EXPECT_EQ(htrequestReplaceHeader(r, "$OVRA", "127.0.0.1"), 1);
    ASSERT_EQ(htrequestGetNumHeaders(r), 2);
    EXPECT_STREQ(htrequestGetHeaders(r)[0]->name, "X-B");
    EXPECT_STREQ(htrequestGetHeaders(r)[1]->name, "$OVRA");
    EXPECT_STREQ(htrequestGetHeaders(r)[1]->value, "127.0.0.1");
    EXPECT_EQ(htrequestGetHeaders(r)[2], nullptr);

    // Repeating the same replacement must not let the table grow, nor fail because an equal header
    // is already there.
    EXPECT_EQ(htrequestReplaceHeader(r, "$OVRA", "127.0.0.1"), 1);
    EXPECT_EQ(htrequestGetNumHeaders(r), 2);
    // Connection is accepted with result 1 but not stored, so the count stays at 2. Callers cannot
    // take 1 as proof that a header was added.
    EXPECT_EQ(htrequestReplaceHeader(r, "Connection", "close"), 1);
    EXPECT_EQ(htrequestGetNumHeaders(r), 2);
    EXPECT_EQ(htrequestHostHeaderIsSet(r), 0);
    // The host flag must follow a replacement as it follows a plain set, whatever the case of the
    // name.
    EXPECT_EQ(htrequestReplaceHeader(r, "HOST", "h:80"), 1);
    EXPECT_EQ(htrequestHostHeaderIsSet(r), 1);
    EXPECT_EQ(htrequestReplaceHeader(r, nullptr, "v"), 0);
}

// Texts that last as long as the request are referred to, not copied, and
// replace the browser's headers of that name like any other replacement.
TEST(HeaderTable, ALastingReplacementRefersToTheCallersTexts) {
    PoolPtr pool(mpoolCreate());
    HTRequest* r = htrequestCreate(pool.get(), 10);
    htrequestSetHeader(r, "$ovsn", "spoofed");
    htrequestSetHeader(r, "X-B", "3");
    // Static, because a text passed as lasting has to stay valid for as long as the request refers
    // to it.
    static const char serverName[] = "www.example.com";
    EXPECT_EQ(htrequestReplaceHeaderNamed(r, "$OVSN", serverName, HTHeaderTexts::lasting), 1);
    ASSERT_EQ(htrequestGetNumHeaders(r), 2);
    HTHeader* added = htrequestGetHeaders(r)[1];
    // Compares addresses, not characters: equal pointers show that the value was not copied into
    // the pool.
    EXPECT_EQ(added->value, serverName);
    EXPECT_STREQ(added->name, "$OVSN");
    // sizeof counts the closing null as well, so 16 - 1 gives the 15 characters of the name.
    EXPECT_EQ(added->valueLength, sizeof serverName - 1);
    EXPECT_EQ(htrequestGetHeader(r, "$ovsn"), serverName);
    EXPECT_EQ(htrequestReplaceHeaderNamed(r, "Connection", "close", HTHeaderTexts::lasting), 1);
    EXPECT_EQ(htrequestGetNumHeaders(r), 2);
    // A null value still removes the old header, but nothing is added, so the result is 0.
    EXPECT_EQ(htrequestReplaceHeaderNamed(r, "$OVSN", nullptr, HTHeaderTexts::lasting), 0);
    EXPECT_EQ(htrequestGetHeader(r, "$OVSN"), nullptr);
}

TEST(HeaderTable, ReplacingInAFullTableKeepsTheRemoval) {
    PoolPtr pool(mpoolCreate());
    HTRequest* r = htrequestCreate(pool.get(), 2);
    htrequestSetHeader(r, "A", "1");
    htrequestSetHeader(r, "B", "2");
    // No header is named C, so no slot comes free; the call is refused and both headers stay.
    EXPECT_EQ(htrequestReplaceHeader(r, "C", "3"), 0);
    EXPECT_EQ(htrequestGetNumHeaders(r), 2);
    // Removal comes before adding, so a full table can take a replacement: A leaves its slot, B
    // moves to the front and the new header goes last.
    EXPECT_EQ(htrequestReplaceHeader(r, "a", "4"), 1);
    ASSERT_EQ(htrequestGetNumHeaders(r), 2);
    EXPECT_STREQ(htrequestGetHeaders(r)[0]->name, "B");
    EXPECT_STREQ(htrequestGetHeader(r, "A"), "4");
}

// A pool whose memory held other data: what a pool of a thread's cache
// hands out for the next request.
PoolPtr dirtyPool() {
    PoolPtr pool(mpoolCreate());
    // A non-zero fill turns any slot read before it was written into a non-null pointer, where
    // zeros would hide the mistake.
    std::memset(mpoolAlloc(pool.get(), MPOOL_BLOCK_SIZE - 8), 0xA5, MPOOL_BLOCK_SIZE - 8);
    mpoolClear(pool.get());
    return pool;
}

TEST(HeaderTable, RequestTableInRecycledMemoryActsAsAnEmptyOne) {
    PoolPtr pool = dirtyPool();
    HTRequest* r = htrequestCreate(pool.get(), 300);
    EXPECT_EQ(htrequestGetHeaders(r)[0], nullptr);
    EXPECT_EQ(htrequestGetHeader(r, "A"), nullptr);
    EXPECT_EQ(htrequestSetHeader(r, "A", nullptr), 0);
    htrequestSetHeader(r, "A", "1");
    htrequestSetHeader(r, "B", "2");
    htrequestSetHeader(r, "C", "3");
    // Count from here: three headers less B make two, the repeated C adds none, and the cookie
    // brings it to three.
    EXPECT_EQ(htrequestSetHeader(r, "B", nullptr), 1);
    EXPECT_EQ(htrequestSetHeader(r, "C", "3"), 1);  // a duplicate: not added
    ASSERT_EQ(htrequestSetCookie(r, "JSESSIONID=x"), 1);
    ASSERT_EQ(htrequestGetNumHeaders(r), 3);
    EXPECT_EQ(htrequestGetHeaders(r)[3], nullptr);
    EXPECT_STREQ(htrequestGetCookie(r, "JSESSIONID"), "JSESSIONID=x");

    HTRequest* copy = htrequestDup(r);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(htrequestGetNumHeaders(copy), 3);
    // The pointers are equal: the copy has an array of its own but shares the header objects. A
    // header changed in place through one request therefore changes in the other.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(htrequestGetHeaders(copy)[i], htrequestGetHeaders(r)[i]);
    EXPECT_EQ(htrequestGetHeaders(copy)[3], nullptr);
    // Adding to the copy must leave the original's count and its closing null slot alone.
    EXPECT_EQ(htrequestSetHeader(copy, "D", "4"), 1);
    EXPECT_EQ(htrequestGetHeader(r, "D"), nullptr);
    EXPECT_EQ(htrequestGetHeaders(r)[3], nullptr);
}

TEST(HeaderTable, ResponseTableInRecycledMemoryActsAsAnEmptyOne) {
    PoolPtr pool = dirtyPool();
    HTResponse* r = htresponseCreate(pool.get(), 300);
    EXPECT_EQ(htresponseGetHeaderAtIndex(r, 0), nullptr);
    // 299 is the last slot of a table made for 300 and has not been written, so the null has to
    // come from the count and not from the memory.
    EXPECT_EQ(htresponseGetHeaderAtIndex(r, 299), nullptr);
    htresponseSetHeader(r, "A", "1");
    htresponseSetHeader(r, "B", "2");
    EXPECT_EQ(htresponseGetHeaderAtIndex(r, 2), nullptr);
    EXPECT_EQ(htresponseGetHeaderAtIndex(r, 100), nullptr);
    EXPECT_STREQ(htresponseGetHeader(r, "b"), "2");
    // Slots 0 and 1 were in use until now, so lookup by index and by name must both forget them.
    htresponseClearHeaders(r);
    EXPECT_EQ(htresponseGetHeaderAtIndex(r, 0), nullptr);
    EXPECT_EQ(htresponseGetHeader(r, "A"), nullptr);
    htresponseSetHeader(r, "C", "3");
    EXPECT_EQ(htresponseGetNumHeaders(r), 1);
    // Slot 1 held B before the clear; adding C to slot 0 must not bring it back.
    EXPECT_EQ(htresponseGetHeaderAtIndex(r, 1), nullptr);
}

}  // namespace
