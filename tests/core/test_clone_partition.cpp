// Session affinity: clone-id lookup with its failover rules, partition
// tables (parsing, matching, replacement by version) and the partition
// lookup's request states.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "log_capture.h"
#include "ov_list.h"
#include "ov_result.h"
#include "readable_name.h"
#include "server_fixtures.h"

namespace {

// Builds small server groups, marks servers as failed and checks which server the affinity and
// partition lookups return. Time is pinned to this value, and failures are dated relative to it: T
// - 1 is too recent for a retry, T - 600 is old enough. The lookups change what they are given,
// taking ids off the list, counting a connection on the chosen server and writing the failover
// flag, so the tests check those effects along with the result. The partition part first tests
// parsing, matching and replacing the table by itself, then the lookup that moves a request from
// one state to the next.
constexpr int64_t T = 1'700'000'000;

// expected is a set because a random replacement may be any of several servers; a case with one
// possible result lists just that name.
struct CloneCase {
    const char* label;
    std::vector<std::string> ids;
    std::vector<std::string> down;  // marked down at T - 1 (retry not due)
    bool primaries;                 // the group has PrimaryServers A, B, C
    int32_t failoverToNext;
    std::set<std::string> expected;  // possible results ("-" for none)
    int32_t failover;
};
void PrintTo(const CloneCase& c, std::ostream* os) { *os << c.label; }

class CloneLookup : public ::testing::TestWithParam<CloneCase> {};

// Servers A(x), B(y), C(z), backup K(x); the backup list only when the
// group has primary servers.
TEST_P(CloneLookup, FindsServerAndReportsFailover) {
    const CloneCase& c = GetParam();
    FixedServerClock clock(T);
    // Several draws, since the replacement of an unavailable server is random.
    for (int round = 0; round < 20; ++round) {
        // Group and ids are built anew in each round, since a lookup consumes the ids and raises
        // the chosen server's connection count. Without primaries the backup K is left out
        // altogether.
        GroupPtr group = c.primaries ? makeGroup({{"A", 1, "x"}, {"B", 1, "y"}, {"C", 1, "z"}, {"K", 1, "x"}},
                                                 {"A", "B", "C"}, {"K"})
                                     : makeGroup({{"A", 1, "x"}, {"B", 1, "y"}, {"C", 1, "z"}});
        group->failoverToNext = c.failoverToNext;
        for (const auto& name : c.down) findServer(group.get(), name)->failedAt = T - 1;
        IdList ids(c.ids);
        // Starting at -1, a value no case expects, shows that the lookup really wrote the flag.
        int32_t status = -1;
        int32_t failover = -1;
        // The time passed in moves up to T + 19, 20 seconds after the failures, which is still too
        // early for a retry.
        Server* s = serverGroupFindClone(group.get(), ids.list, T + round, &status, &failover);
        EXPECT_TRUE(c.expected.count(nameOf(s))) << c.label << ": got " << nameOf(s);
        EXPECT_EQ(failover, c.failover) << c.label;
        if (s) {
            // Exactly one: a server that is returned has its connection already counted by the
            // lookup.
            EXPECT_EQ(s->currentConnectionsCount, 1) << c.label;
        }
        EXPECT_EQ(listGetHeadElement(ids.list), nullptr) << c.label << ": ids consumed";
    }
}

// A and K share clone id x, so with the primaries down K still counts as the session's server and
// failover stays 0. With failoverToNext set the replacement is the next primary in the list: A
// down gives B, and C down wraps round to A. An id that matches no server gives no server at all,
// even with primaries up, and sets failover to 1. Without a primary list a failed server gets no
// replacement.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloneLookup,
    ::testing::Values(
        CloneCase{"affinity server up", {"y"}, {}, true, 0, {"B"}, 0},
        CloneCase{"first id's server down, second up", {"x", "y"}, {"A"}, true, 0, {"B"}, 0},
        CloneCase{"affinity server down, random replacement", {"x"}, {"A"}, true, 0, {"B", "C"}, 1},
        CloneCase{"affinity server down, next replacement", {"x"}, {"A"}, true, 1, {"B"}, 1},
        CloneCase{"next after the last wraps", {"z"}, {"C"}, true, 1, {"A"}, 1},
        CloneCase{"no clone matches, primaries available", {"q"}, {}, true, 0, {"-"}, 1},
        CloneCase{"no primary available, backup matches", {"q", "x"}, {"A", "B", "C"}, true, 0, {"K"}, 0},
        CloneCase{"affinity and primaries down, backup carries the id", {"x"}, {"A", "B", "C"}, true, 0, {"K"}, 0},
        CloneCase{"everything down", {"x"}, {"A", "B", "C", "K"}, true, 0, {"-"}, 1},
        CloneCase{"no primary list, affinity server down", {"x"}, {"A"}, false, 0, {"-"}, 1},
        CloneCase{"no primary list, affinity server up", {"z"}, {}, false, 0, {"C"}, 0}),
    ReadableName());

// K's id is k and the request asks for x, so taking the backup is a failover here; in the cases
// above K carries the requested id and the flag stays 0.
TEST(CloneLookupDetail, BackupWithoutTriedIdIsAFailover) {
    FixedServerClock clock(T);
    GroupPtr group = makeGroup({{"A", 1, "x"}, {"B", 1, "y"}, {"K", 1, "k"}}, {"A", "B"}, {"K"});
    findServer(group.get(), "A")->failedAt = T - 1;
    findServer(group.get(), "B")->failedAt = T - 1;
    IdList ids({"x"});
    int32_t status = -1, failover = -1;
    EXPECT_EQ(nameOf(serverGroupFindClone(group.get(), ids.list, T, &status, &failover)), "K");
    EXPECT_EQ(failover, 1);
}

TEST(CloneLookupDetail, ProbeOfUnusedPrimaryIsTakenBack) {
    FixedServerClock clock(T);
    GroupPtr group = makeGroup({{"A", 1, "x"}, {"B", 1, "y"}}, {"A", "B"});
    Server* a = findServer(group.get(), "A");
    // Old enough that the lookup may try A again while it looks for an available primary.
    a->failedAt = T - 600;  // due for its retry
    IdList ids({"nobody"});
    int32_t status = -1, failover = -1;
    EXPECT_EQ(serverGroupFindClone(group.get(), ids.list, T, &status, &failover), nullptr);
    EXPECT_EQ(failover, 1);
    // No server is returned, so nothing would ever end a probe left open: both the retry mark and
    // the connection count have to be back at 0.
    EXPECT_EQ(a->retrying, 0);
    EXPECT_EQ(a->currentConnectionsCount, 0);
}

TEST(CloneLookupDetail, WarnsWithoutPrimaryList) {
    FixedServerClock clock(T);
    LogCapture log(LOG_WARNING);
    // B has no clone id. It is up, but without a primary list it is not used as a replacement, so
    // the result is null.
    GroupPtr group = makeGroup({{"A", 1, "x"}, {"B"}});
    findServer(group.get(), "A")->failedAt = T - 1;
    IdList ids({"x"});
    int32_t status = -1, failover = -1;
    EXPECT_EQ(serverGroupFindClone(group.get(), ids.list, T, &status, &failover), nullptr);
    EXPECT_TRUE(log.contains("PrimaryServer tag missing from config"));
    EXPECT_TRUE(log.contains("ov_server_group: serverGroupFindClone: Null clone ID for B"));
}

// ---- Partition tables ---------------------------------------------------

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies the texts into strings, so the comparison no longer depends on the list. iter holds the
// position between the calls and has to be the same variable throughout.
Pairs pairsOf(List* list) {
    Pairs out;
    ListElement* iter = nullptr;
    for (auto* p = static_cast<PCPair*>(listGetHead(list, &iter)); p;
         p = static_cast<PCPair*>(listGetNext(list, &iter)))
        out.emplace_back(p->partitionID, p->cloneID);
    return out;
}

TEST(PartitionTable, Parsing) {
    const struct {
        const char* text;
        Pairs expected;
    } cases[] = {
        {"p1:c1;p2:c2", {{"p1", "c1"}, {"p2", "c2"}}},
        {"p1:c1;p2:c2;", {{"p1", "c1"}, {"p2", "c2"}}},
        {"a:b:c", {{"a", "b:c"}, {"a:b", "c"}}},
        {" p1 : c1 ", {{" p1 ", " c1 "}}},
        {"", {}},
        {"no pairs here", {}},
        {":c;p:", {{"", "c"}, {"p", ""}}},
        // A colon inside a clone id starts no pair of its own.
        {"p1:c1:x;p2:c2", {{"p1", "c1:x"}, {"p2", "c2"}}},
        {"p1:c1:x;", {{"p1", "c1:x"}}},
    };
    // Ids are kept as written, spaces included, and either side of the colon may be empty. The
    // closing semicolon matters when an entry has two colons: p1:c1:x; gives one pair, split at
    // the first colon, while a:b:c at the end of the text gives both splits.
    for (const auto& c : cases) {
        List* list = ParsePartitionIDs(c.text);
        ASSERT_NE(list, nullptr) << c.text;
        EXPECT_EQ(pairsOf(list), c.expected) << c.text;
        listDestroy(list);
    }
    // Null text gives no list, whereas empty text gives an empty one that still has to be
    // destroyed.
    EXPECT_EQ(ParsePartitionIDs(nullptr), nullptr);
}

TEST(PartitionTable, MatchConsumesExaminedIds) {
    GroupPtr group = makeGroup({{"A", 1, "c1"}, {"B", 1, "c2"}});
    dwlmUpdateTable(group.get(), "p1:c1;p2:c2", "7");
    // p9 is not in the table, so the first call drops it, matches p2 and removes that as well,
    // leaving p1 at the head. A later call thus goes on with the next id instead of returning the
    // same partition again.
    IdList ids({"p9", "p2", "p1"});
    EXPECT_STREQ(serverGroupMatchPartitionID(group.get(), ids.list), "c2");
    EXPECT_STREQ(static_cast<const char*>(listGetHeadElement(ids.list)->data), "p1");
    EXPECT_STREQ(serverGroupMatchPartitionID(group.get(), ids.list), "c1");
    EXPECT_EQ(serverGroupMatchPartitionID(group.get(), ids.list), nullptr);
    EXPECT_EQ(nameOf(serverGroupGetServerByID(group.get(), "c2")), "B");
    // Clone ids are compared with regard to case.
    EXPECT_EQ(serverGroupGetServerByID(group.get(), "C2"), nullptr);
}

TEST(PartitionTable, ReplacedOnlyOnNewVersion) {
    GroupPtr group = makeGroup({{"A", 1, "c1"}});
    EXPECT_FALSE(serverGroupHasPartitionTable(group.get()));
    EXPECT_FALSE(serverGroupGetDwlmVersion(group.get()).has_value());
    const struct {
        const char* table;
        const char* version;
        int replaced;
        const char* versionAfter;
        Pairs tableAfter;
    } steps[] = {
        {"p1:c1", "1", 1, "1", {{"p1", "c1"}}},
        {"p1:c2", "1", 0, "1", {{"p1", "c1"}}},  // same version: kept
        {"p1:c3", "2", 1, "2", {{"p1", "c3"}}},
        {"p1:c4", nullptr, 1, nullptr, {{"p1", "c4"}}},  // a missing version differs
        {"p1:c5", nullptr, 0, nullptr, {{"p1", "c4"}}},
        {nullptr, "3", 0, nullptr, {{"p1", "c4"}}},  // nothing to parse: kept
    };
    // The steps build on each other, each starting from the table and version the one before left,
    // so their order matters. In the last one a null table leaves the version alone too; had "3"
    // been stored, a real table of version 3 would later be taken for one already installed.
    for (const auto& s : steps) {
        EXPECT_EQ(dwlmUpdateTableIfNewVersion(group.get(), s.table, s.version), s.replaced)
            << (s.table ? s.table : "(null)");
        const auto version = serverGroupGetDwlmVersion(group.get());
        if (s.versionAfter)
            EXPECT_EQ(version, std::optional<std::string>(s.versionAfter));
        else
            EXPECT_FALSE(version.has_value());
        EXPECT_EQ(pairsOf(group->partitionTable), s.tableAfter);
    }
    // The unconditional update installs whatever it gets.
    dwlmUpdateTable(group.get(), "p1:c4", "3");
    EXPECT_EQ(serverGroupGetDwlmVersion(group.get()), std::optional<std::string>("3"));
}

// The state goes in as dwlmBefore and is rewritten in place by the lookup; dwlmAfter is what the
// request carries on with.
struct DwlmCase {
    const char* label;
    int32_t dwlmBefore;
    std::vector<std::string> ids;
    bool partitionServerDown;
    const char* expected;
    int32_t dwlmAfter;
    int32_t failover;
};
void PrintTo(const DwlmCase& c, std::ostream* os) { *os << c.label; }

class PartitionLookup : public ::testing::TestWithParam<DwlmCase> {};

// Table p1 -> c1 (server A), p2 -> c9 (no server); ordinary selection picks
// B when A is down.
TEST_P(PartitionLookup, States) {
    const DwlmCase& c = GetParam();
    FixedServerClock clock(T);
    GroupPtr group = makeGroup({{"A", 1, "c1"}, {"B", 1, "c2"}});
    dwlmUpdateTable(group.get(), "p2:c9;p1:c1", "1");
    if (c.partitionServerDown) findServer(group.get(), "A")->failedAt = T - 1;
    // Makes ordinary selection predictable: A is tried first, and B is the answer only when A is
    // down.
    startRoundRobinAtFirst(group.get());
    IdList ids(c.ids);
    FakeRequest request;
    int32_t status = -1, dwlm = c.dwlmBefore, failover = -1;
    Server* s = serverGroupFindDwlmServer(group.get(), ids.list, T, &status, &dwlm, &failover, &request);
    EXPECT_EQ(nameOf(s), c.expected) << c.label;
    EXPECT_EQ(dwlm, c.dwlmAfter) << c.label;
    EXPECT_EQ(failover, c.failover) << c.label;
    if (s) {
        // One connection even when the lookup turns from the partition's server to ordinary
        // selection.
        EXPECT_EQ(s->currentConnectionsCount, 1) << c.label;
    }
}

// In the first case p2 leads to c9, which no server has, so the lookup goes on to p1 and A. In the
// last two, A is also what ordinary selection returns, so only the resulting state tells that the
// table was not used. The same failed server gives DWLM_GET_TABLE at first but DWLM_RETRY_NEXT
// once the table has been updated.
INSTANTIATE_TEST_SUITE_P(
    Cases, PartitionLookup,
    ::testing::Values(
        DwlmCase{"partition server up", DWLM_NONE, {"p2", "p1"}, false, "A", DWLM_SERVER_FOUND, 0},
        DwlmCase{"no partition matches", DWLM_NONE, {"p7"}, false, "-", DWLM_NONE, 1},
        DwlmCase{"partition server down: fetch table", DWLM_NONE, {"p1"}, true, "B", DWLM_GET_TABLE, 0},
        DwlmCase{"down after a refresh: retry next", DWLM_TABLE_UPDATED, {"p1"}, true, "B", DWLM_RETRY_NEXT, 0},
        DwlmCase{"table not consulted in state 21", DWLM_SERVER_FOUND, {"p1"}, false, "A", DWLM_GET_TABLE, 0},
        DwlmCase{"table not consulted in state 24", DWLM_TABLE_NOT_RECEIVED, {"p1"}, false, "A", DWLM_RETRY_NEXT, 0}),
    ReadableName());

// The partition's server is down and ordinary selection has nothing else to offer, which ends in
// DWLM_NO_SERVER. An id without a partition also returns null, but leaves the state at DWLM_NONE.
TEST(PartitionLookupDetail, NoServerAtAll) {
    FixedServerClock clock(T);
    GroupPtr group = makeGroup({{"A", 1, "c1"}});
    dwlmUpdateTable(group.get(), "p1:c1", "1");
    findServer(group.get(), "A")->failedAt = T - 1;
    IdList ids({"p1"});
    FakeRequest request;
    int32_t status = -1, dwlm = DWLM_NONE, failover = -1;
    EXPECT_EQ(serverGroupFindDwlmServer(group.get(), ids.list, T, &status, &dwlm, &failover, &request), nullptr);
    EXPECT_EQ(dwlm, DWLM_NO_SERVER);
    EXPECT_EQ(failover, 1);
}

}  // namespace
