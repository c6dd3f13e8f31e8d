// The configuration loader against small fixture files: global settings,
// routing model, name resolution and the errors that fail a load.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config_test_util.h"
#include "log_capture.h"
#include "ov_config.h"
#include "ov_config_parser.h"
#include "ov_list.h"
#include "ov_log.h"
#include "ov_property.h"
#include "ov_reqmetrics.h"
#include "ov_route.h"
#include "ov_server.h"
#include "ov_server_group.h"
#include "ov_trusted_proxy.h"
#include "ov_uri.h"
#include "ov_vhost.h"
#include "readable_name.h"

namespace {

// Lists the names in the order the group hands them out, so a comparison checks the order as well
// as the content. The names are copied into strings, and the result stays valid after the config
// is gone. The group must exist in the config.
std::vector<std::string> uriNames(Config* config, const char* group) {
    std::vector<std::string> names;
    UriGroup* uris = configGetUriGroup(config, group);
    ListElement* iter = nullptr;
    // The cursor set by the first call has to be passed on to each following call; a null result
    // ends the walk, so an empty group gives an empty vector.
    for (Uri* uri = uriGroupGetFirstUri(uris, &iter); uri; uri = uriGroupGetNextUri(uris, &iter))
        names.emplace_back(uriGetName(uri));
    return names;
}

// One row of the fixture table: a file, the outcome expected from loading it, and what must be
// logged. Rows are initialised by position, so the order of the fields is part of the table's
// format.
struct LoaderCase {
    const char* label;
    // A bare file name; configFixture turns it into the path that is loaded.
    const char* fixture;
    bool loads;
    // 0 for a load that succeeds, 4 for a file that was opened but refused. It is compared on its
    // own, so it must agree with loads in every row.
    int32_t status;
    std::vector<std::string> messages;  // each must be logged exactly once
    // Called only when there is a config to hand over, so rows that fail the load leave it
    // nullptr.
    std::function<void(Config*)> check;
};
// GoogleTest finds this overload through the namespace of LoaderCase, so it must stay beside the
// type. Without it a failing row would be printed as raw bytes.
void PrintTo(const LoaderCase& c, std::ostream* os) { *os << c.label; }

// Empty because a row shares nothing with the next; it only names the parameter type.
class LoaderTest : public ::testing::TestWithParam<LoaderCase> {};

// Loads the row's fixture under a log capture and compares outcome, status and messages before
// running the row's check. Those comparisons do not stop the test, so one run reports every
// mismatch of a row.
TEST_P(LoaderTest, LoadsAsExpected) {
    const LoaderCase& c = GetParam();
    // Has to be set up before the load, since the messages are written while the constructor on
    // the next line does its work.
    LogCapture capture;
    LoadedConfig loaded(configFixture(c.fixture));
    EXPECT_EQ(loaded.ok(), c.loads);
    EXPECT_EQ(loaded.status(), c.status);
    // A message that is missing or logged twice fails the row. Messages the row does not list are
    // not looked at, so a row names just those that matter to it.
    for (const std::string& message : c.messages) EXPECT_EQ(capture.count(message), 1) << message;
    if (!c.loads) {
        // Whatever the detailed reason, a refused file must also end in this one summary line, so
        // the rows need not repeat it.
        EXPECT_EQ(capture.count("ov_config_parser: configParserParse: Failed to parse the config file"), 1);
    }
    if (c.check && loaded.config()) c.check(loaded.config());
}

// Reported by the XML reader when the handler for the closing Config tag refuses. Route names are
// resolved at that point, so a group a route cannot find surfaces here and not at the Route
// element.
const std::string PARSE_END_FAILED = "lib_sxp: sxpParse: End element returned FALSE for Config.";

// Rows that load end in a check of the resulting model, while rows that must fail are described by
// their messages alone. The label of each row also serves as its test name.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, LoaderTest,
    ::testing::Values(
        LoaderCase{"emptyConfigHasDefaults",
                   "empty.xml",
                   true,
                   0,
                   {"Config: <Config>"},
                   [](Config* config) {
                       // These defaults are the baseline for the other tests, which pick values
                       // that differ from them, such as 30 instead of 60 or 10 instead of 300.
                       EXPECT_EQ(configGetRefreshInterval(config), 60);
                       EXPECT_EQ(configGetMaximumHeaders(config), 300);
                       EXPECT_EQ(configGetAcceptAllContent(config), 1);
                       EXPECT_EQ(configGetAutoSecurity(config), 1);
                       EXPECT_EQ(configGetCertValidate(config), 1);
                       // An absent ResponseChunkSize leaves 0. The 64k fallback applies only when
                       // the attribute is present and invalid, as ResponseChunkSizeBounds shows.
                       EXPECT_EQ(configGetResponseChunkSize(config), 0);
                       EXPECT_EQ(configShouldDisableASNagle(config), 0);
                       EXPECT_EQ(configGetTrustedProxyEnable(config), 0);
                       EXPECT_EQ(configHasCustomWLM(config), 0);
                       ListElement* iter = nullptr;
                       EXPECT_EQ(configGetFirstRoute(config, &iter), nullptr);
                   }},
        LoaderCase{"refreshDisabled",
                   "refresh_disabled.xml",
                   true,
                   0,
                   {},
                   [](Config* config) {
                       // A negative interval is kept as it is and not replaced by the default of
                       // 60, so code that reads it must be ready for -1.
                       EXPECT_EQ(configGetRefreshInterval(config), -1);
                       EXPECT_EQ(configGetMaximumHeaders(config), 300);
                   }},
        LoaderCase{"firstOccurrenceWins",
                   "first_attribute_wins.xml",
                   true,
                   0,
                   {},
                   [](Config* config) {
                       EXPECT_EQ(configGetRefreshInterval(config), 30);
                       EXPECT_EQ(configGetMaximumHeaders(config), 10);
                       ListElement* iter = nullptr;
                       // The rule holds for child elements as well as for the Config tag: the
                       // property keeps the first of its values.
                       EXPECT_STREQ(propertyGetValue(configGetFirstProperty(config, &iter)), "1");
                   }},
        LoaderCase{
            "slashStarBringsExactUri",
            "exact_match_uris.xml",
            true,
            0,
            {"ov_config_parser: addExactMatchUris: Adding exact match URI for |/app/*|"},
            [](Config* config) {
                EXPECT_EQ(uriNames(config, "uris"), (std::vector<std::string>{"", "/*", "*.jsp", "/app", "/app/*"}));
                UriGroup* group = configGetUriGroup(config, "uris");
                ListElement* iter = nullptr;
                Uri* uri = uriGroupGetFirstUri(group, &iter);
                EXPECT_EQ(uriGetPattern(uri), nullptr);  // from "/*": never matches
                while (uri && std::string(uriGetName(uri)) != "/app") uri = uriGroupGetNextUri(group, &iter);
                // The search above also stops at the end of the list, so a null here means that
                // the exact URI was not added.
                ASSERT_NE(uri, nullptr);
                EXPECT_EQ(uriGetScore(uri), 4);
                // The added URI must carry affinity settings too, not just a name.
                EXPECT_STREQ(uriGetAffinityCookie(uri), "APPSESSION");
                EXPECT_STREQ(uriGetAffinityURL(uri), "appsession");
            }},
        LoaderCase{"danglingVhostGroup",
                   "dangling_vhost_group.xml",
                   false,
                   4,
                   {"ov_config: configGetVhostGroup: Failed to find vhost group for nohosts",
                    "ov_route: routeSetVhostGroup: Attempted to set a NULL vhost group for route",
                    "ov_config_parser: resolveConfigRoutes: Failed to set the vhost group", PARSE_END_FAILED},
                   nullptr},
        LoaderCase{"danglingUriGroup",
                   "dangling_uri_group.xml",
                   false,
                   4,
                   {"ov_config: configGetUriGroup: Failed to find uri group for nouris",
                    "ov_route: routeSetUriGroup: Attempted to set a NULL uri group for route",
                    "ov_config_parser: resolveConfigRoutes: Failed to set the uri group"},
                   nullptr},
        LoaderCase{"danglingServerGroup",
                   "dangling_server_group.xml",
                   false,
                   4,
                   {"ov_config: configGetServerGroup: Failed to find server group for noservers",
                    "ov_route: routeSetServerGroup: Attempted to set a NULL server group for route",
                    "ov_config_parser: resolveConfigRoutes: Failed to set the server group"},
                   nullptr},
        LoaderCase{"routeWithoutServerGroup",
                   "route_without_server_group.xml",
                   true,
                   0,
                   {},
                   [](Config* config) {
                       ListElement* iter = nullptr;
                       Route* route = configGetFirstRoute(config, &iter);
                       ASSERT_NE(route, nullptr);
                       // A group the route does not mention stays null and the load succeeds. That
                       // differs from the dangling rows above, where a route mentions a name that
                       // no group has and the load fails.
                       EXPECT_EQ(routeGetUriGroup(route), configGetUriGroup(config, "uris"));
                       EXPECT_EQ(routeGetServerGroup(route), nullptr);
                       EXPECT_EQ(routeGetVhostGroup(route), nullptr);
                   }},
        LoaderCase{"propertyUnknownAttribute",
                   "property_unknown_attribute.xml",
                   false,
                   4,
                   {"ov_config_parser: handlePropertyStart: Unknown attribute: Scope",
                    "lib_sxp: sxpParse: Start element returned FALSE for Property. line 2"},
                   nullptr},
        LoaderCase{"unknownElementsIgnored",
                   "unknown_elements.xml",
                   true,
                   0,
                   {"ov_config_parser: handleConfigStart: Unknown property Flavour.  It will be "
                    "ignored."},
                   [](Config* config) {
                       ListElement* iter = nullptr;
                       // Children of an unknown element are still processed.
                       EXPECT_STREQ(propertyGetName(configGetFirstProperty(config, &iter)), "inside");
                       // RequestMetrics is a known element: it gives the record.
                       ASSERT_NE(configGetReqMetrics(config), nullptr);
                       EXPECT_EQ(reqMetricsIsRmEnabled(configGetReqMetrics(config)), 1);
                       EXPECT_EQ(reqMetricsGetTraceLevel(configGetReqMetrics(config)), 1);
                   }},
        LoaderCase{"routesAndServersInReverseFileOrder",
                   "reverse_order.xml",
                   true,
                   0,
                   {},
                   [](Config* config) {
                       std::vector<std::string> routes;
                       ListElement* iter = nullptr;
                       for (Route* r = configGetFirstRoute(config, &iter); r; r = configGetNextRoute(config, &iter))
                           routes.emplace_back(routeGetUriGroupName(r));
                       // The list runs from the last route in the file to the first, so "u2" comes
                       // before "u1". Code that walks routes sees them in this order.
                       EXPECT_EQ(routes, (std::vector<std::string>{"u2", "u1"}));
                       std::vector<std::string> servers;
                       ServerGroup* group = configGetServerGroup(config, "cluster");
                       // The cursor from the route walk can be used again, because a walk starts
                       // with its own GetFirst call, which sets it anew.
                       for (Server* s = serverGroupGetFirstServer(group, &iter); s;
                            s = serverGroupGetNextServer(group, &iter))
                           servers.emplace_back(serverGetName(s));
                       EXPECT_EQ(servers, (std::vector<std::string>{"s3", "s2", "s1"}));
                   }},
        LoaderCase{"uriOutsideGroupFails",
                   "misplaced_uri.xml",
                   false,
                   4,
                   {"ov_config_parser: handleUriEnd: The Uri element stands outside any UriGroup "
                    "element"},
                   nullptr},
        LoaderCase{"secondConfigElementFails",
                   "nested_config.xml",
                   false,
                   4,
                   {"ov_config_parser: handleConfigStart: The Config element may occur only once"},
                   nullptr},
        LoaderCase{"trustedProxiesResolved",
                   "trusted_proxies.xml",
                   true,
                   0,
                   {},
                   [](Config* config) {
                       EXPECT_EQ(configGetTrustedProxyEnable(config), 1);
                       TProxyGroup* group = configGetTproxyGroup(config);
                       ListElement* iter = nullptr;
                       // Proxies also come out in reverse, hence the names: the first call returns
                       // the last entry of the file, here the IPv6 address, and the next call the
                       // first entry.
                       TProxy* last = tproxyGroupGetFirstTproxy(group, &iter);
                       ASSERT_NE(last, nullptr);
                       EXPECT_STREQ(tproxyGetAddress(last), "::1");
                       TProxy* first = tproxyGroupGetNextTproxy(group, &iter);
                       ASSERT_NE(first, nullptr);
                       EXPECT_STREQ(tproxyGetAddress(first), "127.0.0.1");
                   }},
        LoaderCase{"unresolvableTrustedProxyFails",
                   "trusted_proxy_unresolvable.xml",
                   false,
                   4,
                   {"ov_trusted_proxy: tproxySetHostname: Failed to resolve address [proxy.invalid]",
                    "lib_sxp: sxpParse: End element returned FALSE for TrustedProxy."},
                   nullptr},
        LoaderCase{"invalidVirtualHostLeftOut",
                   "invalid_vhost.xml",
                   true,
                   0,
                   {"ov_vhost: vhostSetHostname: invalid IPv6 format |[fe80::1:80|",
                    "ov_config_parser: handleVhostEnd: Ignoring a virtual host of hosts whose name "
                    "is not valid"},
                   [](Config* config) {
                       VHostGroup* group = configGetVhostGroup(config, "hosts");
                       ListElement* iter = nullptr;
                       VHost* vhost = vhostGroupGetFirstVhost(group, &iter);
                       ASSERT_NE(vhost, nullptr);
                       EXPECT_STREQ(vhostGetHostname(vhost), "www.example.com");
                       EXPECT_EQ(vhostGetPort(vhost), 8080);
                       // The malformed entry must leave no trace in the group. With the valid host
                       // as the only member, the walk ends after one step.
                       EXPECT_EQ(vhostGroupGetNextVhost(group, &iter), nullptr);
                   }},
        LoaderCase{"wlmLibraryNotLoaded",
                   "wlm_library.xml",
                   true,
                   0,
                   {"ov_wlm: loadWLMLibrary: Failed to load wlm library /nonexistent/libwlm.so",
                    "ov_wlm: wlmInit: Failed to load the wlm library"},
                   [](Config* config) { EXPECT_EQ(configHasCustomWLM(config), 0); }}),
    ReadableName());

// A file that cannot be opened has a status of its own, 3, because no parser is created and no
// element handler runs; 4 is for files whose content is refused. The message names the path.
TEST(Loader, MissingFileFailsWithStatus3) {
    LogCapture capture;
    LoadedConfig loaded("/nonexistent/plugin-cfg.xml");
    EXPECT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.status(), 3);
    EXPECT_EQ(capture.count("ov_config_parser: configParserParse: Failed to create the sxpParser "
                            "object for /nonexistent/plugin-cfg.xml"),
              1);
}

// An empty element such as this Route still has an end event. It arrives here with no Config
// having been opened, and the end handler must refuse it instead of working on a null config.
TEST(Loader, EndElementBeforeConfigFails) {
    TempDir dir;
    LogCapture capture;
    LoadedConfig loaded(dir.write("c.xml", "<Route ServerGroup=\"x\"/>"));
    EXPECT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.status(), 4);
    EXPECT_EQ(capture.count("ov_config_parser: handleEndElement: current config is NULL"), 1);
}

// Wraps attributes and body in a Config element. Nothing is escaped, so callers must pass text
// that is already valid XML; either part may be empty.
std::string configWith(const std::string& attributes, const std::string& body = "") {
    return "<Config " + attributes + ">" + body + "</Config>";
}

// The attribute counts kilobytes and the config stores bytes: "1" gives 1024, and "2000000" gives
// 2048000000, which still fits an int32_t. Values outside 1 to 2000000, and text that is no
// number, fall back to 65536 with a message, but the load goes on.
TEST(Loader, ResponseChunkSizeBounds) {
    const struct {
        const char* value;
        int32_t bytes;
        bool logged;
    } cases[] = {{"0", 64 * 1024, true},   {"2000001", 64 * 1024, true}, {"-5", 64 * 1024, true},
                 {"abc", 64 * 1024, true}, {"1", 1024, false},           {"2000000", 2000000 * 1024, false}};
    TempDir dir;
    for (const auto& c : cases) {
        // Created anew on each turn, so that a message from an earlier value cannot satisfy or
        // spoil the check for this one.
        LogCapture capture;
        LoadedConfig loaded(dir.write("c.xml", configWith("ResponseChunkSize=\"" + std::string(c.value) + "\"")));
        ASSERT_TRUE(loaded.ok()) << c.value;
        EXPECT_EQ(configGetResponseChunkSize(loaded.config()), c.bytes) << c.value;
        // Compared with a flag in both directions: the valid bounds 1 and 2000000 must not log the
        // message, just as the invalid values must.
        EXPECT_EQ(capture.contains("ov_config_parser: handleConfigStart: ResponseSizeChunk invalid, using "
                                   "default value of 64k."),
                  c.logged)
            << c.value;
    }
}

// The level names are matched in mixed, lower and upper case. "Verbose" is not a known level and
// gives 1, the same as "Error", without failing the load.
TEST(Loader, LogLevelValues) {
    const struct {
        const char* value;
        uint32_t level;
    } cases[] = {{"Trace", 6}, {"debug", 5}, {"DETAIL", 4}, {"Stats", 3}, {"warn", 2}, {"Error", 1}, {"Verbose", 1}};
    TempDir dir;
    for (const auto& c : cases) {
        LogCapture capture(LOG_ERROR);
        // Each level writes to a file of its own, so the name checked at the end cannot be left
        // over from an earlier turn.
        std::string logFile = dir.path() + "/plugin-" + c.value + ".log";
        LoadedConfig loaded(
            dir.write("c.xml", configWith("", "<Log Name=\"" + logFile + "\" LogLevel=\"" + c.value + "\"/>")));
        ASSERT_TRUE(loaded.ok()) << c.value;
        // Must come before the lines that read the level and file name through this pointer.
        ASSERT_NE(loaded.log(), nullptr) << c.value;
        EXPECT_EQ(ovLog, loaded.log());  // the rest of the load already writes there
        EXPECT_EQ(loaded.log()->level, c.level) << c.value;
        EXPECT_STREQ(logGetFilename(loaded.log()), logFile.c_str());
    }
}

// The directory "missing" is never created, so opening the log fails with error 2, no such file or
// directory. That is not fatal: the load succeeds and logging stays where it was.
TEST(Loader, LogThatCannotBeOpenedKeepsTheOldOne) {
    TempDir dir;
    LogCapture capture;
    LoadedConfig loaded(dir.write(
        "c.xml", configWith("", "<Log Name=\"" + dir.path() + "/missing/dir/plugin.log\" LogLevel=\"Trace\"/>")));
    EXPECT_TRUE(loaded.ok());
    EXPECT_EQ(loaded.log(), nullptr);
    // The capture's log was the current one before the load and has to remain so; the message
    // checked next can be caught only because of that.
    EXPECT_EQ(ovLog, capture.log());
    EXPECT_EQ(capture.count("ov_config_parser: handleLogEnd: Failed to open log file: '" + dir.path() +
                            "/missing/dir/plugin.log', OS Err: 2"),
              1);
}

// Sets many attributes in one file, so a single load shows that they do not disturb one another.
// Where the default is on, as for AcceptAllContent, AutoSecurity and certificate validation, the
// file switches it off, since otherwise an ignored attribute would go unnoticed.
TEST(Loader, ConfigAttributes) {
    TempDir dir;
    LogCapture capture;
    LoadedConfig loaded(
        dir.write("c.xml", configWith("VHostMatchingCompat=\"true\" ASDisableNagle=\"TRUE\" AcceptAllContent=\"false\" "
                                      "AppServerPortPreference=\"webserverport\" IISPluginPriority=\"low\" "
                                      "HTTPMaxHeaders=\"9000\" TrustedProxyEnable=\"True\" FailoverToNext=\"true\" "
                                      "MarkBusyDown=\"true\" SSLConsolidate=\"true\" StrictSecurity=\"true\" "
                                      "AutoSecurity=\"false\" certificate_validation_strict_rfc5280=\"no\" "
                                      "SSLPKCSdriver=\"/lib/pkcs.so\" SSLPKCSpassword=\"secret\" "
                                      "ChunkedResponse=\"true\" IISDisableNagle=\"True\" IISDisableFlushFlag=\"True\" "
                                      "ZR900ConvertQueryStringToJobCCSID=\"true\" FIPSEnable=\"true\"")));
    ASSERT_TRUE(loaded.ok());
    Config* config = loaded.config();
    EXPECT_EQ(configUsePhysicalPortForMatching(config), 1);
    EXPECT_EQ(configShouldDisableASNagle(config), 1);
    EXPECT_EQ(configGetAcceptAllContent(config), 0);
    // Word values are stored as numbers: "webserverport" becomes 1 here, and "low" becomes 2 for
    // the priority on the next line.
    EXPECT_EQ(configGetAppserverPortPref(config), 1);
    EXPECT_EQ(configGetIISPriority(config), 2);
    // The file asks for 9000 and gets 4000: a value that is too large is cut to the upper limit,
    // not refused or replaced by the default of 300.
    EXPECT_EQ(configGetMaximumHeaders(config), 4000);
    EXPECT_EQ(configGetTrustedProxyEnable(config), 1);
    EXPECT_EQ(configGetFailoverToNext(config), 1);
    EXPECT_EQ(configGetBusyDown(config), 1);
    EXPECT_EQ(configGetSSLConsolidation(config), 1);
    EXPECT_EQ(configGetStrictSecurity(config), 1);
    EXPECT_EQ(configGetAutoSecurity(config), 0);
    // "no" switches the check off, so this attribute accepts more than the word "false".
    EXPECT_EQ(configGetCertValidate(config), 0);
    EXPECT_STREQ(configGetPKCSDriver(config), "/lib/pkcs.so");
    EXPECT_STREQ(configGetPKCSPassword(config), "secret");
    EXPECT_EQ(config->chunkedResponse, 1);
    EXPECT_EQ(configShouldDisableIISNagle(config), 1);
    EXPECT_EQ(configShouldDisableIISFlushFlag(config), 1);
    EXPECT_EQ(configGetZR900ConvertQueryStringToJobCCSID(config), 1);
    // This setting lives in a global variable and not in the config, so it outlasts the loaded
    // object.
    EXPECT_EQ(fipsEnable, 1);
    // Put back by hand, or later tests in the same process would run with the setting still on.
    fipsEnable = 0;
    // The password was read, as checked above, but must not appear in any line logged during the
    // load. The offending line is printed if one is found.
    for (const std::string& line : capture.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

}  // namespace
