// The list and hash table the ESI cache is built on.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "esiHash.h"
#include "esiList.h"

namespace {

// Checks the list's ordering, duplicate handling and removal, then the hash table's hash values,
// growth, replacement and iteration. Both containers hold bare pointers to ints or strings owned
// by the test, so results are compared by address as well as by value. The comparison function
// orders the list. The destroy callback only counts its calls in a shared counter, which a test
// must reset before it relies on the total.
int compareInts(const void* a, const void* b) {
    const int x = *static_cast<const int*>(a);
    const int y = *static_cast<const int*>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Lives outside the tests because the destroy callback receives only the object and has no other
// place to keep its count.
int destroyed = 0;
void countDestroy(void*) { ++destroyed; }

// Returns addresses instead of values, so that elements with equal values can be told apart.
std::vector<const int*> contents(const esiList* list) {
    std::vector<const int*> objects;
    for (esiListEle* e = esiListGetHead(list); e; e = esiListGetNext(e))
        objects.push_back(static_cast<const int*>(esiListGetObj(e)));
    return objects;
}

// The value 5 is inserted from indexes 0, 2 and 4, and must come out in that order after 0, 1 and
// 3.
TEST(EsiList, SortedInsertKeepsEqualKeysInInsertionOrder) {
    esiList* list = esiListCreate(compareInts, nullptr);
    int values[] = {5, 1, 5, 3, 5, 0};
    // The loop variable is a reference, so the list gets the address of the array element and not
    // that of a temporary copy.
    for (int& v : values) ASSERT_NE(esiListInsert(list, &v), nullptr);
    const std::vector<const int*> expected = {&values[5], &values[1], &values[3], &values[0], &values[2], &values[4]};
    EXPECT_EQ(contents(list), expected);
    EXPECT_EQ(esiListGetCount(list), 6);
    esiListDestroy(list);
}

// An insert hands the object over even when it is refused: the second one is destroyed at once,
// giving 1, and the kept one goes with the list, giving 2. A caller must therefore not use a
// refused object again.
TEST(EsiList, RefusedDuplicateIsDestroyedAndTheExistingElementReturned) {
    destroyed = 0;
    esiList* list = esiListCreate(compareInts, countDestroy);
    esiListSetAllowDuplicates(list, false);
    int first = 7, second = 7;
    esiListEle* kept = esiListInsert(list, &first);
    EXPECT_EQ(esiListInsert(list, &second), kept);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(esiListGetCount(list), 1);
    esiListDestroy(list);
    EXPECT_EQ(destroyed, 2);
}

// Without a comparison function the order comes from adding at the head or tail. Removal returns
// the object to the caller. With both ends gone, b is head and tail at once, and taking it leaves
// an empty list that answers null.
TEST(EsiList, RemoveUnlinksFromAnyPosition) {
    esiList* list = esiListCreate(nullptr, nullptr);
    int a = 1, b = 2, c = 3;
    esiListAddTail(list, &b);
    esiListEle* head = esiListAddHead(list, &a);
    esiListEle* tail = esiListAddTail(list, &c);
    EXPECT_EQ(esiListRemove(list, tail), &c);
    EXPECT_EQ(esiListRemove(list, head), &a);
    EXPECT_EQ(esiListGetObj(esiListGetHead(list)), &b);
    EXPECT_EQ(esiListGetHead(list), esiListGetTail(list));
    EXPECT_EQ(esiListRemoveHead(list), &b);
    EXPECT_EQ(esiListRemoveTail(list), nullptr);
    EXPECT_EQ(esiListGetCount(list), 0);
    EXPECT_EQ(esiListGetObj(nullptr), nullptr);
    esiListDestroy(list);
    esiListDestroy(nullptr);
}

TEST(EsiHash, ComputesTimes33PlusByteWrappingAt32Bits) {
    // Worked out: 97 * 33 + 98 = 3299, and 3299 * 33 + 99 = 108966.
    EXPECT_EQ(esiHashCompute("abc"), 108966u);
    EXPECT_EQ(esiHashCompute(""), 0u);
    uint32_t expected = 0;
    const std::string longText(100, '\xff');
    // The bytes must be read as unsigned, so that 0xff adds 255 and not -1. The unsigned 32-bit
    // arithmetic gives the same wrapping as the function under test.
    for (unsigned char c : longText) expected = expected * 33u + c;
    EXPECT_EQ(esiHashCompute(longText.c_str()), expected);
}

TEST(EsiHash, GrowsOnlyWhenTheCountExceedsTheMask) {
    esiHash* table = esiHashTableCreate(nullptr);
    std::vector<std::string> keys;
    // All keys are added before the first put, because the table is given pointers to the strings
    // and a later push_back could move them.
    for (int i = 0; i < 17; ++i) keys.push_back("key" + std::to_string(i));
    // Sixteen entries still leave the mask at 15, and the seventeenth raises it to 31. Every key
    // must then be found again in the larger table.
    for (int i = 0; i < 16; ++i) esiHashPut(table, keys[i].c_str(), esiHashCompute(keys[i].c_str()), &keys[i]);
    EXPECT_EQ(esiHashGetMask(table), 15);
    esiHashPut(table, keys[16].c_str(), esiHashCompute(keys[16].c_str()), &keys[16]);
    EXPECT_EQ(esiHashGetMask(table), 31);
    EXPECT_EQ(esiHashGetCount(table), 17);
    for (auto& key : keys) EXPECT_EQ(esiHashGet(table, key.c_str(), esiHashCompute(key.c_str())), &key);
    esiHashTableDestroy(table);
}

// A put returns the value it displaced, or null if there was none or it was the same one. Putting
// null removes the entry, and doing so again finds nothing to remove. The caller supplies the
// hash, and the key text is compared as well.
TEST(EsiHash, PutReplacesRemovesAndReportsTheOldValue) {
    esiHash* table = esiHashTableCreate(nullptr);
    int one = 1, two = 2;
    const uint32_t hash = esiHashCompute("k");
    EXPECT_EQ(esiHashPut(table, "k", hash, &one), nullptr);
    EXPECT_EQ(esiHashPut(table, "k", hash, &one), nullptr);  // same value
    EXPECT_EQ(esiHashPut(table, "k", hash, &two), &one);
    EXPECT_EQ(esiHashGet(table, "k", hash), &two);
    // Same hash, other text: not the same key.
    EXPECT_EQ(esiHashGet(table, "K", hash), nullptr);
    EXPECT_EQ(esiHashPut(table, "k", hash, nullptr), &two);
    EXPECT_EQ(esiHashPut(table, "k", hash, nullptr), nullptr);
    EXPECT_EQ(esiHashGetCount(table), 0);
    esiHashTableDestroy(table);
}

// Every second entry visited is removed during the walk, so 20 of 40 remain, and all 40 must still
// be seen once. The counter reaches just 20 after the clean, which shows that removal by a null
// put does not call the destroy function.
TEST(EsiHash, IterationSurvivesRemovingTheCurrentEntryAndCleanDestroysValues) {
    destroyed = 0;
    esiHash* table = esiHashTableCreate(countDestroy);
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i) keys.push_back("k" + std::to_string(i));
    for (auto& key : keys) esiHashPut(table, key.c_str(), esiHashCompute(key.c_str()), &key);
    std::set<std::string> seen;
    esiHashIterator* it = esiHashIteratorCreate(table);
    while (esiHashNext(it)) {
        const char* key = esiHashThisKey(it);
        // The set copies the key text, so it does not depend on the entry that the next line may
        // remove.
        seen.insert(key);
        if (seen.size() % 2 == 0) esiHashPut(table, key, esiHashCompute(key), nullptr);
    }
    esiHashIteratorDestroy(it);
    EXPECT_EQ(seen.size(), 40u);
    EXPECT_EQ(esiHashGetCount(table), 20);
    esiHashTableClean(table);
    EXPECT_EQ(destroyed, 20);
    EXPECT_EQ(esiHashGetCount(table), 0);
    esiHashTableDestroy(table);
}

}  // namespace
