// The in-memory configuration: global settings and their conversions,
// virtual hosts, URIs, routes, trusted proxies and properties.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "config_test_util.h"
#include "lib_security.h"
#include "log_capture.h"
#include "ov_config.h"
#include "ov_list.h"
#include "ov_property.h"
#include "ov_route.h"
#include "ov_server_group.h"
#include "ov_trusted_proxy.h"
#include "ov_uri.h"
#include "ov_vhost.h"
#include "readable_name.h"

namespace {

// Drives the in-memory configuration objects directly through their create, set, get and destroy
// functions, with no XML file involved. Tests that need an object create it, change it through its
// setters, read the result back through the getters and destroy it at the end. Where a setter or
// lookup also reports something, a LogCapture created before that call collects the log lines, and
// the test checks return code, stored value and message together. The plugin install root is the
// one result read without passing an object, so the order of the calls in its test matters.
TEST(Config, DefaultsOfANewObject) {
    // Taken before the object exists, so the bound on the next stat time holds even if the clock
    // ticks in between: with 1000 here and creation at 1001, the stored 1061 is still at least
    // 1060. Testing for equality would fail now and then.
    int64_t before = std::time(nullptr);
    Config* config = configCreate();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(configGetRefreshInterval(config), 60);
    EXPECT_GE(configGetNextStatTime(config), before + 60);
    EXPECT_EQ(configGetMaximumHeaders(config), 300);
    EXPECT_EQ(configGetAcceptAllContent(config), 1);
    EXPECT_EQ(configGetAutoSecurity(config), 1);
    EXPECT_EQ(configGetCertValidate(config), 1);
    EXPECT_EQ(configGetResponseChunkSize(config), 0);
    EXPECT_EQ(configGetReferenceCount(config), 0);
    EXPECT_EQ(configIsDead(config), 0);
    EXPECT_EQ(configHasCustomWLM(config), 0);
    EXPECT_EQ(configGetReqMetrics(config), nullptr);
    EXPECT_EQ(configShouldDisableASNagle(config), 0);
    EXPECT_EQ(configUsePhysicalPortForMatching(config), 0);
    EXPECT_EQ(configGetTrustedProxyEnable(config), 0);
    EXPECT_EQ(configGetFailoverToNext(config), 0);
    EXPECT_EQ(configGetBusyDown(config), 0);
    EXPECT_EQ(configGetPKCSDriver(config), nullptr);
    EXPECT_EQ(configGetTproxyGroup(config), nullptr);
    EXPECT_EQ(configDestroy(config), 1);
    // Destroying null also returns 1, so a cleanup path can call it without testing the pointer.
    EXPECT_EQ(configDestroy(nullptr), 1);
}

// The setter returns 1 even when it lowers the value, so the log line is the only sign of the cap.
// The line appears from 4000 upwards, although 4000 itself is stored unchanged, while zero and
// negative counts pass through silently.
TEST(Config, MaximumHeadersCappedAt4000) {
    Config* config = configCreate();
    LogCapture capture;
    const struct {
        int32_t given, stored;
        bool logged;
    } cases[] = {{3999, 3999, false}, {4000, 4000, true}, {5000, 4000, true}, {0, 0, false}, {-3, -3, false}};
    for (const auto& c : cases) {
        // One capture serves all rows. Without clearing it, the message logged for 5000 would
        // still be found in the rows for 0 and -3, which expect none.
        capture.clear();
        EXPECT_EQ(configSetMaximumHeaders(config, c.given), 1);
        EXPECT_EQ(configGetMaximumHeaders(config), c.stored) << c.given;
        EXPECT_EQ(capture.contains("ov_config: configSetMaximumHeaders: Maximum number of headers is 4000"), c.logged)
            << c.given;
    }
    configDestroy(config);
}

TEST(Config, SettingsAndNullSafety) {
    Config* config = configCreate();
    // Set in KiB but read back in bytes: 64 * 1024 = 65536.
    configSetResponseChunkSize(config, 64);
    EXPECT_EQ(configGetResponseChunkSize(config), 65536);
    configSetRefreshInterval(config, -1);
    EXPECT_EQ(configGetRefreshInterval(config), -1);
    configSetRefreshInterval(config, 10);
    // The setter takes the current time and adds the refresh interval itself, 1000 + 10 = 1010, so
    // the interval has to be set first.
    configSetNextStatTime(config, 1000);
    EXPECT_EQ(configGetNextStatTime(config), 1010);
    configSetAutoSecurity(config, 2);  // only exactly 1 counts as on
    EXPECT_EQ(configGetAutoSecurity(config), 0);
    configSetPKCSDriver(config, "driver");
    // A second call replaces the earlier string.
    configSetPKCSDriver(config, "other");
    EXPECT_STREQ(configGetPKCSDriver(config), "other");
    configIncReferenceCount(config);
    configIncReferenceCount(config);
    configDecReferenceCount(config);
    // The count starts at 0 in a new object, so two increments and one decrement leave 1.
    EXPECT_EQ(configGetReferenceCount(config), 1);
    configSetDead(config, 1);
    EXPECT_EQ(configIsDead(config), 1);
    configDestroy(config);

    // With a null config, setters return 0 for failure and getters return 0. For the certificate
    // check this differs from a new object, where the setting is 1.
    EXPECT_EQ(configSetBusyDown(nullptr, 1), 0);
    EXPECT_EQ(configSetResponseChunkSize(nullptr, 1), 0);
    EXPECT_EQ(configShouldDisableIISNagle(nullptr), 0);
    EXPECT_EQ(configGetCertValidate(nullptr), 0);
    EXPECT_EQ(configGetZR900ConvertQueryStringToJobCCSID(nullptr), 0);
}

// Both groups carry the same name, and the later one hides the earlier without an error from the
// lookup. A failed lookup returns null and logs one line naming what was sought.
TEST(Config, LookupByNameFindsTheGroupAddedLast) {
    Config* config = configCreate();
    UriGroup* first = uriGroupCreate();
    UriGroup* second = uriGroupCreate();
    uriGroupSetName(first, "uris");
    uriGroupSetName(second, "uris");
    configAddUriGroup(config, first);
    configAddUriGroup(config, second);
    EXPECT_EQ(configGetUriGroup(config, "uris"), second);
    LogCapture capture;
    EXPECT_EQ(configGetUriGroup(config, "URIS"), nullptr);  // names compare exactly
    EXPECT_EQ(capture.count("ov_config: configGetUriGroup: Failed to find uri group for URIS"), 1);
    EXPECT_EQ(configGetVhostGroup(config, "none"), nullptr);
    EXPECT_EQ(capture.count("ov_config: configGetVhostGroup: Failed to find vhost group for none"), 1);
    EXPECT_EQ(configGetServerGroup(config, "none"), nullptr);
    EXPECT_EQ(capture.count("ov_config: configGetServerGroup: Failed to find server group for none"), 1);
    // Only the config is destroyed; the two groups were handed to it and must not be destroyed
    // again here.
    configDestroy(config);
}

TEST(Config, Conversions) {
    const struct {
        const char* text;
        bool value;
    } booleans[] = {{"True", true}, {"TRUE", true}, {"true", true}, {"1", false},
                    {"yes", false}, {"on", false},  {"", false},    {nullptr, false}};
    // The message substitutes a word for the null row because streaming a null char pointer is
    // undefined behaviour.
    for (const auto& c : booleans) EXPECT_EQ(stringToBoolean(c.text), c.value) << (c.text ? c.text : "null");

    LogCapture capture;
    EXPECT_EQ(stringToPortSwitch("HostHeader"), 0);
    EXPECT_EQ(stringToPortSwitch("WEBSERVERPORT"), 1);
    EXPECT_EQ(stringToPortSwitch(nullptr), 0);
    // Checked before the unknown word is tried: null quietly gives 0, the same value as
    // HostHeader, and only an unrecognized word is logged.
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(stringToPortSwitch("both"), 0);
    EXPECT_EQ(capture.count("ov_config_parser: 'both' is not a recognized AppServerPortPreference, "
                            "defaulting to 'HostHeader'"),
              1);
    // Words match whatever their case, and an unknown one falls back to 0, the value of HIGH.
    EXPECT_EQ(stringToIISPriority("HIGH"), 0);
    EXPECT_EQ(stringToIISPriority("medium"), 1);
    EXPECT_EQ(stringToIISPriority("Low"), 2);
    EXPECT_EQ(stringToIISPriority("urgent"), 0);
    EXPECT_EQ(capture.count("ov_config_parser: 'urgent' is not a recognized IISPluginPriority level, "
                            "defaulting to 'HIGH'"),
              1);
}

// One host text and what the vhost holds after parsing it. For a plain name, score and exactMatch
// are both its length, so "appserver01" gives 11 and 11. A leading star is not counted and sets
// exactMatch to 0, so the 13 characters of "*.example.com" score 12. A bare star scores 1 and has
// no pattern.
struct VhostCase {
    const char* text;
    int result;
    const char* hostname;  // null: wildcard or unset
    int32_t port;
    int32_t score;
    int32_t exactMatch;
    bool hasPattern;
};
// gtest finds this overload through the type's namespace. A null host is printed as a word, since
// it cannot be streamed.
void PrintTo(const VhostCase& c, std::ostream* os) {
    *os << "'" << c.text << "' gives host " << (c.hostname ? c.hostname : "any") << " port " << c.port;
}

class VhostHostnameTest : public ::testing::TestWithParam<VhostCase> {};

TEST_P(VhostHostnameTest, ParsesHostAndPort) {
    const VhostCase& c = GetParam();
    VHost* vhost = vhostCreate();
    EXPECT_EQ(vhostSetHostname(vhost, c.text), c.result);
    if (c.hostname) {
        EXPECT_STREQ(vhostGetHostname(vhost), c.hostname);
    } else {
        EXPECT_EQ(vhostGetHostname(vhost), nullptr);
    }
    // These getters are checked after a refused text too: "[fe80::1" leaves port 80, score 1 and
    // no host or pattern.
    EXPECT_EQ(vhostGetPort(vhost), c.port);
    EXPECT_EQ(vhostGetScore(vhost), c.score);
    EXPECT_EQ(vhostGetExactMatch(vhost), c.exactMatch);
    EXPECT_EQ(vhostGetPattern(vhost) != nullptr, c.hasPattern);
    vhostDestroy(vhost);
}

// The port rows differ in small ways: no colon gives 80, a colon with nothing after it gives 0,
// and a star gives -1. Square brackets keep the colons of an IPv6 address from being taken for the
// port separator and are dropped from the stored host, so "[::1]:9080" becomes "::1" and 9080.
INSTANTIATE_TEST_SUITE_P(
    Cases, VhostHostnameTest,
    ::testing::Values(VhostCase{"appserver01", 1, "appserver01", 80, 11, 11, true},
                      VhostCase{"*:*", 1, nullptr, -1, 1, 0, false}, VhostCase{"*:8080", 1, nullptr, 8080, 1, 0, false},
                      VhostCase{"*", 1, nullptr, 80, 1, 0, false}, VhostCase{"[::1]:9080", 1, "::1", 9080, 3, 3, true},
                      VhostCase{"[::1]", 1, "::1", 80, 3, 3, true}, VhostCase{"alpha:", 1, "alpha", 0, 5, 5, true},
                      VhostCase{"alpha", 1, "alpha", 80, 5, 5, true},
                      VhostCase{"*.example.com:443", 1, "*.example.com", 443, 12, 0, true},
                      VhostCase{"[fe80::1", 0, nullptr, 80, 1, 0, false}),
    ReadableName());

TEST(Vhost, InvalidIPv6IsReported) {
    LogCapture capture;
    VHost* vhost = vhostCreate();
    EXPECT_EQ(vhostSetHostname(vhost, "[fe80::1"), 0);
    EXPECT_EQ(capture.count("ov_vhost: vhostSetHostname: invalid IPv6 format |[fe80::1|"), 1);
    vhostDestroy(vhost);
}

TEST(Uri, DefaultsAndEmptyName) {
    Uri* uri = uriCreate();
    EXPECT_STREQ(uriGetAffinityCookie(uri), "JSESSIONID");
    EXPECT_STREQ(uriGetAffinityURL(uri), "jsessionid");
    // An empty name is refused before a pattern is stored, so the pattern stays null.
    EXPECT_EQ(uriSetName(uri, ""), 0);
    EXPECT_EQ(uriGetPattern(uri), nullptr);
    EXPECT_EQ(uriSetName(uri, "/servlet/snoop"), 1);
    EXPECT_EQ(uriGetScore(uri), 14);
    EXPECT_EQ(uriGetExactMatch(uri), 14);
    // Renaming recalculates both numbers. The 14 characters of "/servlet/snoop" gave 14 and 14;
    // the 5 of "*.jsp" give 4, without the star, and the old exact match must not linger.
    EXPECT_EQ(uriSetName(uri, "*.jsp"), 1);
    EXPECT_EQ(uriGetScore(uri), 4);
    EXPECT_EQ(uriGetExactMatch(uri), 0);
    uriDestroy(uri);
}

// Scores 5, 1, 5, 3 must come back as 1, 3, 5, 5, with the two fives in the order they were added.
// Comparing pointers rather than scores is what tells those two apart.
TEST(UriGroup, KeptInAscendingScoreOrder) {
    UriGroup* group = uriGroupCreate();
    std::vector<Uri*> added;
    for (int score : {5, 1, 5, 3}) {
        Uri* uri = uriCreate();
        uriSetScore(uri, score);
        uriGroupAddUri(group, uri);
        added.push_back(uri);
    }
    std::vector<Uri*> order;
    // The caller holds the cursor: the first call sets it and the next calls advance it, so each
    // walk needs its own.
    ListElement* iter = nullptr;
    for (Uri* uri = uriGroupGetFirstUri(group, &iter); uri; uri = uriGroupGetNextUri(group, &iter))
        order.push_back(uri);
    EXPECT_EQ(order, (std::vector<Uri*>{added[1], added[3], added[0], added[2]}));
    uriGroupDestroy(group);
}

TEST(Route, NullGroupRefusedAndEarlierValueKept) {
    Route* route = routeCreate();
    ServerGroup* group = serverGroupCreate();
    EXPECT_EQ(routeSetServerGroup(route, group), 1);
    LogCapture capture;
    EXPECT_EQ(routeSetServerGroup(route, nullptr), 0);
    EXPECT_EQ(routeGetServerGroup(route), group);
    EXPECT_EQ(capture.count("ov_route: routeSetServerGroup: Attempted to set a NULL server group for route"), 1);
    EXPECT_EQ(routeSetVhostGroupName(route, nullptr), 0);
    EXPECT_EQ(routeGetVhostGroupName(route), nullptr);
    // The route refers to the group without owning it, so each is destroyed separately.
    routeDestroy(route);
    serverGroupDestroy(group);
}

TEST(TrustedProxy, ResolvesItsAddress) {
    const struct {
        const char* text;
        int result;
        const char* hostname;
        const char* message;
    } cases[] = {
        {"[::1]", 1, "::1", nullptr},
        {"127.0.0.1", 1, "127.0.0.1", nullptr},
        {"[::1", 0, nullptr, "ov_trusted_proxy: tproxySetHostname: invalid IPv6 format |[::1|"},
        {"proxy.invalid", 0, "proxy.invalid",
         "ov_trusted_proxy: tproxySetHostname: Failed to resolve address [proxy.invalid], error"},
        {nullptr, 0, nullptr, "ov_trusted_proxy: tproxySetHostname: hostname is NULL"},
    };
    // A fresh capture per row keeps the counts independent. Host and address are compared only for
    // rows that succeed, and a null message means that no log text is checked. The name
    // "proxy.invalid" uses a top-level domain reserved never to resolve, so that row fails the
    // same way on every network.
    for (const auto& c : cases) {
        LogCapture capture;
        TProxy* proxy = tproxyCreate();
        EXPECT_EQ(tproxySetHostname(proxy, c.text), c.result);
        if (c.result) {
            EXPECT_STREQ(tproxyGetHostname(proxy), c.hostname);
            EXPECT_STREQ(tproxyGetAddress(proxy), c.hostname);
        }
        if (c.message) {
            EXPECT_EQ(capture.count(c.message), 1) << c.message;
        }
        tproxyDestroy(proxy);
    }
}

TEST(TrustedProxy, LocalhostGetsNumericAddress) {
    TProxy* proxy = tproxyCreate();
    // Stops the test on failure, because building the string below from a null address would be
    // undefined. Either loopback address is accepted, as the machine decides whether IPv4 or IPv6
    // comes first.
    ASSERT_EQ(tproxySetHostname(proxy, "localhost"), 1);
    std::string address = tproxyGetAddress(proxy);
    EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;
    tproxyDestroy(proxy);
}

// The install root can be set only once both name and value are known, so whichever setter runs
// second has to apply it. Each order is tried with a different path, so that a root left over from
// the previous step cannot pass for a new one.
TEST(Property, PluginInstallRootWhicheverAttributeComesFirst) {
    TempDir dir;
    LogCapture capture;
    Property* valueFirst = propertyCreate();
    propertySetValue(valueFirst, dir.path().c_str());
    propertySetName(valueFirst, "PluginInstallRoot");
    EXPECT_STREQ(securityGetInstallRoot(), dir.path().c_str());
    EXPECT_FALSE(capture.contains("non existent location"));

    std::string missing = dir.path() + "/missing";
    Property* nameFirst = propertyCreate();
    propertySetName(nameFirst, "PluginInstallRoot");
    propertySetValue(nameFirst, missing.c_str());
    // A directory that does not exist is still taken as the root; the log line is only a warning.
    // It comes from the value setter because that one ran second here.
    EXPECT_STREQ(securityGetInstallRoot(), missing.c_str());
    EXPECT_EQ(capture.count("ov_property: propertySetValue: PluginInstallRoot has been set to a non "
                            "existent location"),
              1);

    // The property name is compared with its case, so this one is ignored and the root keeps the
    // path from the step before.
    Property* otherCase = propertyCreate();
    propertySetName(otherCase, "pluginInstallRoot");
    propertySetValue(otherCase, dir.path().c_str());
    EXPECT_STREQ(securityGetInstallRoot(), missing.c_str());
    for (Property* p : {valueFirst, nameFirst, otherCase}) propertyDestroy(p);
}

TEST(Property, CheckDirExists) {
    TempDir dir;
    std::string file = dir.write("plain", "x");
    EXPECT_EQ(checkDirExists(dir.path().c_str()), 1);
    // A path that exists but is a plain file counts as no directory.
    EXPECT_EQ(checkDirExists(file.c_str()), 0);
    EXPECT_EQ(checkDirExists((dir.path() + "/none").c_str()), 0);
}

}  // namespace
