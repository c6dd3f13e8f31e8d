// Server groups, servers and transports as the loader builds them.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "config_test_util.h"
#include "lib_nvpair.h"
#include "log_capture.h"
#include "ov_config.h"
#include "ov_list.h"
#include "ov_server.h"
#include "ov_server_group.h"
#include "ov_transport.h"
#include "readable_name.h"

namespace {

// Returns the first server of that name in the group's list, or null. The name is tested for null
// first, because comparing a std::string with a null pointer is undefined.
Server* serverNamed(ServerGroup* group, const std::string& name) {
    ListElement* iter = nullptr;
    for (Server* s = serverGroupGetFirstServer(group, &iter); s; s = serverGroupGetNextServer(group, &iter))
        if (serverGetName(s) && name == serverGetName(s)) return s;
    return nullptr;
}

// The two function pointers select which list is walked, so one helper serves all servers, the
// primary ones and the backup ones. They must belong to the same list, as they share the iterator.
// Each server needs a name, since a string is built from it.
std::vector<std::string> names(ServerGroup* group, Server* (*first)(ServerGroup*, ListElement**),
                               Server* (*next)(ServerGroup*, ListElement**)) {
    std::vector<std::string> out;
    ListElement* iter = nullptr;
    for (Server* s = first(group, &iter); s; s = next(group, &iter)) out.emplace_back(serverGetName(s));
    return out;
}

TEST(ServerElements, WeightsReducedAndLoneServerAlwaysUp) {
    LogCapture capture;
    LoadedConfig loaded(configFixture("server_weights.xml"));
    ASSERT_TRUE(loaded.ok());
    ServerGroup* pair = configGetServerGroup(loaded.config(), "pair");
    // The two weights are compared as the loader leaves them, after its reduction, not as the
    // fixture writes them.
    EXPECT_EQ(serverGetWLBMaxWt(serverNamed(pair, "s1")), 1u);
    EXPECT_EQ(serverGetWLBMaxWt(serverNamed(pair, "s2")), 2u);
    // With a second server in the group the flag stays 0; the lone server below gets 1.
    EXPECT_EQ(serverNamed(pair, "s1")->alwaysUp, 0);
    ServerGroup* lone = configGetServerGroup(loaded.config(), "lone");
    EXPECT_EQ(serverNamed(lone, "only")->alwaysUp, 1);
    // The only server of a group keeps the weight 6; it is not brought down to 1.
    EXPECT_EQ(serverGetWLBMaxWt(serverNamed(lone, "only")), 6u);
}

TEST(ServerElements, PrimaryAndBackupListsResolvedInFileOrder) {
    LogCapture capture;
    LoadedConfig loaded(configFixture("primary_backup.xml"));
    ASSERT_TRUE(loaded.ok());
    ServerGroup* group = configGetServerGroup(loaded.config(), "cluster");
    // The expected order is c before a, so a loader that sorted the names or followed the alphabet
    // would fail here.
    EXPECT_EQ(names(group, serverGroupGetFirstPrimaryServer, serverGroupGetNextPrimaryServer),
              (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(serverGroupGetNumPrimaryServers(group), 2);
    EXPECT_EQ(names(group, serverGroupGetFirstBackupServer, serverGroupGetNextBackupServer),
              (std::vector<std::string>{"b"}));
    EXPECT_EQ(serverGroupGetNumBackupServers(group), 1);
    // The lists refer to servers of the group: two primary and one backup make up its three
    // servers, and the name that could not be resolved adds none.
    EXPECT_EQ(serverGroupGetNumServers(group), 3);
    // The long text proves that the name missing was reported. The short one would match a failure
    // for any other name as well, so a count of 1 for both shows that nothing else went
    // unresolved.
    EXPECT_EQ(capture.count("ov_config_parser: converNameListToServerList: Failed to find server missing"), 1);
    EXPECT_EQ(capture.count("Failed to find server"), 1);
}

TEST(ServerElements, GroupServerAndTransportSettings) {
    LogCapture capture;
    LoadedConfig loaded(configFixture("server_group_settings.xml"));
    ASSERT_TRUE(loaded.ok());
    ServerGroup* group = configGetServerGroup(loaded.config(), "tuned");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(serverGroupGetRetryInterval(group), 30);
    EXPECT_EQ(serverGroupGetServerIOTimeoutRetry(group), 2);
    EXPECT_EQ(serverGroupGetLoadBalance(group), LB_RANDOM);
    EXPECT_EQ(serverGroupRemoveSpecialHeaders(group), 0);
    EXPECT_EQ(serverGroupUsesAlternateCloneSeparator(group), 1);
    EXPECT_EQ(serverGroupIgnoreAffinityRequests(group), 0);
    // The limit and the buffer size read back in bytes, as multiples of 1024: 10240 and 8192 here.
    EXPECT_EQ(serverGroupGetPostSizeLimit(group), 10 * 1024);
    EXPECT_EQ(serverGroupGetPostBufferSize(group), 8 * 1024);
    EXPECT_EQ(serverGroupGetDWLMTable(group), 1);
    EXPECT_EQ(serverGroupGetFailoverToNext(group), 1);
    EXPECT_EQ(serverGroupGetBusyDown(group), 1);
    EXPECT_EQ(serverGroupHasSessionAffinity(group), 1);
    // The cluster address is kept apart from the server list. The count of 2 below is made up of
    // s1 and s2, so front is not among the servers that are counted.
    ASSERT_NE(serverGroupGetClusterAddrServer(group), nullptr);
    EXPECT_STREQ(serverGetName(serverGroupGetClusterAddrServer(group)), "front");
    EXPECT_EQ(serverGroupGetNumServers(group), 2);

    Server* s1 = serverNamed(group, "s1");
    ASSERT_NE(s1, nullptr);
    EXPECT_STREQ(serverGetCloneID(s1), "c1");
    EXPECT_EQ(serverGetWaitForContinue(s1), 1);
    EXPECT_EQ(serverGetUseExtendedHandshake(s1), 1);
    EXPECT_EQ(serverGetConnectTimeout(s1), 5);
    EXPECT_EQ(serverGetServerIOTimeout(s1, nullptr), 30);
    EXPECT_EQ(serverGetServerIOTimeoutDown(s1, nullptr), 1);
    EXPECT_EQ(s1->maxConnectionsCount, 7);
    EXPECT_EQ(serverGetWLBMaxWt(s1), 0u);  // weight 0 is accepted and stays 0
    EXPECT_EQ(serverGetWLBMaxWt(serverNamed(group, "s2")), 1u);

    // The HTTPS transport cannot get a TLS environment here and is left out.
    EXPECT_EQ(serverGetTransportCount(s1), 1);
    EXPECT_EQ(serverGetSSLTransportCount(s1), 0);
    // The iterator is used again further down for another server, where the first-transport call
    // begins a new walk.
    ListElement* iter = nullptr;
    Transport* transport = serverGetFirstTransport(s1, &iter);
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transportGetPort(transport), 9081);
    EXPECT_EQ(transportGetConnectionTTL(transport), 5);
    // Transport properties are walked with a numeric position, unlike the lists, which use a
    // ListElement pointer.
    size_t propertyIter = 0;
    const NVPair* property = transportGetFirstProperty(transport, &propertyIter);
    ASSERT_NE(property, nullptr);
    EXPECT_STREQ(nvpairGetName(property), "Password");
    EXPECT_STREQ(nvpairGetValue(property), "topsecret");
    ListElement* configIter = nullptr;
    // A Property inside a Transport belongs to that transport alone; it must not turn up among the
    // properties of the whole configuration.
    EXPECT_EQ(configGetFirstProperty(loaded.config(), &configIter), nullptr);

    // The second group of the fixture pins the values used when a setting is left out. They differ
    // from the tuned group's, for example 60 against 30 for the retry interval, so a setting
    // leaking from one group into the next would show.
    ServerGroup* defaults = configGetServerGroup(loaded.config(), "defaults");
    EXPECT_EQ(serverGroupGetRetryInterval(defaults), 60);
    EXPECT_EQ(serverGroupGetLoadBalance(defaults), LB_ROUND_ROBIN);
    EXPECT_EQ(serverGroupRemoveSpecialHeaders(defaults), 1);
    EXPECT_EQ(serverGroupIgnoreAffinityRequests(defaults), 1);
    // Here -1 comes back as it is, not multiplied by 1024.
    EXPECT_EQ(serverGroupGetPostSizeLimit(defaults), -1);
    EXPECT_EQ(serverGroupGetPostBufferSize(defaults), 65536);
    ListElement* serverIter = nullptr;
    Server* plain = serverGroupGetFirstServer(defaults, &serverIter);
    EXPECT_EQ(serverGetServerIOTimeout(plain, nullptr), 900);
    EXPECT_EQ(serverGetWLBMaxWt(plain), 1u);
    Transport* ttlDefault = serverGetFirstTransport(plain, &iter);
    ASSERT_NE(ttlDefault, nullptr);
    EXPECT_EQ(transportGetConnectionTTL(ttlDefault), 28);

    // The file is echoed at debug level without its passwords.
    EXPECT_GT(capture.count("Config: "), 10);
    for (const std::string& line : capture.lines()) EXPECT_EQ(line.find("topsecret"), std::string::npos) << line;
}

// One way for a load to fail. The inline_ field decides how fixture is read: as the XML text when
// true, as a file name when false. The message may be just part of the logged text.
struct FailureCase {
    const char* label;
    std::string fixture;  // a file under tests/data/config, or the content itself
    bool inline_;
    int32_t status;
    std::string message;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class ServerFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ServerFailureTest, FailsTheLoad) {
    const FailureCase& c = GetParam();
    TempDir dir;
    LogCapture capture;
    // Only inline content is written to the temporary directory; a named fixture is read where it
    // lies.
    LoadedConfig loaded(c.inline_ ? dir.write("c.xml", c.fixture) : configFixture(c.fixture));
    EXPECT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.status(), c.status);
    // Exactly one match is wanted, so a handler that reports the same fault twice fails the case
    // too.
    EXPECT_EQ(capture.count(c.message), 1) << c.message;
}

// Shared by two cases that reach the same check: a group written without servers, and one whose
// only server was dropped because its host did not resolve.
const char* const NO_SERVERS =
    "ov_config_parser: handleServerGroupEnd: Attempting to add a server group with no servers";

// Some cases expect the parser's general message, which names the element whose start or end
// handler returned FALSE; the others expect the handler's own text. A weight of -1 fails the load,
// while the settings test above shows that 0 is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerFailureTest,
    ::testing::Values(
        FailureCase{"onlyServerDroppedForDNS", "ignore_dns_only_server.xml", false, 4, NO_SERVERS},
        FailureCase{"emptyGroup", "empty_server_group.xml", false, 4, NO_SERVERS},
        FailureCase{"unresolvableWithoutIgnore", "dns_failure.xml", false, 4,
                    "lib_sxp: sxpParse: End element returned FALSE for Transport."},
        FailureCase{"primaryServersOutsideGroup", "primary_outside_group.xml", false, 4,
                    "lib_sxp: sxpParse: Start element returned FALSE for PrimaryServers."},
        FailureCase{"negativeWeight",
                    "<Config><ServerGroup Name=\"g\"><Server Name=\"s\" LoadBalanceWeight=\"-1\">"
                    "<Transport Hostname=\"127.0.0.1\" Port=\"1\"/></Server></ServerGroup></Config>",
                    true, 4, "ov_config_parser: handleServerStart: LoadBalanceWeight must be a positive integer: -1"},
        FailureCase{"transportOutsideServer", "<Config><Transport Hostname=\"127.0.0.1\" Port=\"1\"/></Config>", true,
                    4,
                    "ov_config_parser: handleTransportEnd: The Transport element stands outside any "
                    "Server element"},
        FailureCase{"nestedServers",
                    "<Config><ServerGroup Name=\"g\"><Server Name=\"a\"><Server Name=\"b\"/>"
                    "</Server></ServerGroup></Config>",
                    true, 4,
                    "ov_config_parser: handleServerStart: A Server element cannot stand inside "
                    "another Server element"}),
    ReadableName());

// The counterpart of the unresolvableWithoutIgnore case: the load goes on without the server that
// could not be resolved, as long as another one is left in the group.
TEST(ServerElements, IgnoreDNSFailuresDropsTheServer) {
    LogCapture capture;
    LoadedConfig loaded(configFixture("ignore_dns_failures.xml"));
    ASSERT_TRUE(loaded.ok());
    ServerGroup* group = configGetServerGroup(loaded.config(), "cluster");
    EXPECT_EQ(names(group, serverGroupGetFirstServer, serverGroupGetNextServer), (std::vector<std::string>{"good"}));
    // The lone remaining server is always up.
    EXPECT_EQ(serverNamed(group, "good")->alwaysUp, 1);
}

// Anything but the word false, in the two spellings tried, leaves a flag on. Thus "no", "0" and
// even an empty value give 1.
TEST(ServerElements, FlagAttributesOnlyFalseSwitchesOff) {
    const struct {
        const char* value;
        int32_t flag;
    } cases[] = {{"no", 1}, {"FALSE", 0}, {"false", 0}, {"", 1}, {"true", 1}, {"0", 1}};
    TempDir dir;
    for (const auto& c : cases) {
        LogCapture capture;
        std::string v = c.value;
        // One value goes into three attributes, so the three flags are held to the same reading.
        // The Server element has no Name, and the load must succeed all the same.
        LoadedConfig loaded(dir.write("c.xml", "<Config><ServerGroup Name=\"g\" RemoveSpecialHeaders=\"" + v +
                                                   "\" IgnoreAffinityRequests=\"" + v + "\" CloneSeparatorChange=\"" +
                                                   v +
                                                   "\"><Server><Transport Hostname=\"127.0.0.1\" Port=\"1\"/></Server>"
                                                   "</ServerGroup></Config>"));
        ASSERT_TRUE(loaded.ok()) << v;
        ServerGroup* group = configGetServerGroup(loaded.config(), "g");
        EXPECT_EQ(serverGroupRemoveSpecialHeaders(group), c.flag) << v;
        EXPECT_EQ(serverGroupIgnoreAffinityRequests(group), c.flag) << v;
        EXPECT_EQ(serverGroupUsesAlternateCloneSeparator(group), c.flag) << v;
    }
}

// The attributes go into the ServerGroup tag as they stand, so a case may set both attributes, in
// either order, or none.
struct SeparatorCase {
    const char* label;
    std::string attributes;  // of the ServerGroup element
    char separator;
    std::string warning;  // "" when none may be written
};

void PrintTo(const SeparatorCase& c, std::ostream* out) { *out << c.label; }

class CloneSeparatorTest : public ::testing::TestWithParam<SeparatorCase> {};

TEST_P(CloneSeparatorTest, LoadsTheSeparatorOfTheSessionIds) {
    const SeparatorCase& c = GetParam();
    TempDir dir;
    // Captures from warning level, because a rejected or overridden separator does not fail the
    // load and the warning is the only trace of it.
    LogCapture capture(LOG_WARNING);
    LoadedConfig loaded(dir.write("c.xml", "<Config><ServerGroup Name=\"g\" " + c.attributes +
                                               "><Server><Transport Hostname=\"127.0.0.1\" Port=\"1\"/>"
                                               "</Server></ServerGroup></Config>"));
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(serverGroupGetCloneSeparator(configGetServerGroup(loaded.config(), "g")), c.separator);
    if (c.warning.empty()) {
        // This short text is also the beginning of CloneSeparatorChange, so a warning about either
        // attribute breaks a quiet case.
        EXPECT_EQ(capture.count("CloneSeparator"), 0);
    } else {
        EXPECT_EQ(capture.count(c.warning), 1) << c.warning;
    }
}

// The blank at the end matters: it keeps this prefix from matching the message about
// CloneSeparatorChange, which the explicitWinsOverChange case spells out in full.
const std::string NOT_A_SEPARATOR = "ov_config_parser: handleServerGroupStart: CloneSeparator ";

// A valid CloneSeparator comes first, then CloneSeparatorChange, then the colon. The value "ab" is
// rejected, so with the change switched on the result is '+', while the rejected "x" with nothing
// else set gives ':'. A warning about the override is expected only when the change is true;
// "false" beside an explicit dot stays quiet.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloneSeparatorTest,
    ::testing::Values(
        SeparatorCase{"defaultIsColon", "", ':', ""},
        SeparatorCase{"changeGivesPlus", "CloneSeparatorChange=\"true\"", '+', ""},
        SeparatorCase{"tomcatDot", "CloneSeparator=\".\"", '.', ""},
        SeparatorCase{"anyPunctuation", "CloneSeparator=\"~\"", '~', ""},
        SeparatorCase{"dotWithChangeOffIsQuiet", "CloneSeparator=\".\" CloneSeparatorChange=\"false\"", '.', ""},
        SeparatorCase{"explicitWinsOverChange", "CloneSeparatorChange=\"true\" CloneSeparator=\".\"", '.',
                      "ov_config_parser: handleServerGroupStart: CloneSeparatorChange of server group g is "
                      "ignored: its CloneSeparator is '.'"},
        SeparatorCase{"twoCharacters", "CloneSeparator=\"::\"", ':',
                      NOT_A_SEPARATOR + "'::' of server group g is not one printable character other than a "
                                        "letter or digit, using ':'"},
        SeparatorCase{"letter", "CloneSeparator=\"x\"", ':', NOT_A_SEPARATOR + "'x' of server group g"},
        SeparatorCase{"digit", "CloneSeparator=\"1\"", ':', NOT_A_SEPARATOR + "'1' of server group g"},
        SeparatorCase{"empty", "CloneSeparator=\"\"", ':', NOT_A_SEPARATOR + "'' of server group g"},
        SeparatorCase{"blank", "CloneSeparator=\" \"", ':', NOT_A_SEPARATOR + "' ' of server group g"},
        SeparatorCase{"invalidFallsBackToChange", "CloneSeparator=\"ab\" CloneSeparatorChange=\"true\"", '+',
                      NOT_A_SEPARATOR + "'ab' of server group g is not one printable character other than a "
                                        "letter or digit, using '+'"}),
    ReadableName());

}  // namespace
