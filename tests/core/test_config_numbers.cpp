// Numbers in plugin-cfg.xml that are out of range: each is reported, and
// either replaced by its documented default or fails the load; none is
// wrapped around or clamped into some other working value in silence.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "config_test_util.h"
#include "log_capture.h"
#include "ov_config.h"
#include "ov_list.h"
#include "ov_server.h"
#include "ov_server_group.h"
#include "ov_transport.h"
#include "ov_vhost.h"
#include "readable_name.h"

namespace {

// Writes a small plugin-cfg.xml with one numeric attribute under test, loads it, and checks what
// the parser logged and stored. An Element value says which tag gets the attribute, and each case
// brings a reader function that fetches the resulting number from the loaded configuration. One
// suite feeds values outside the limits and expects a message plus a fallback or a failed load;
// the other feeds permitted values, several right at the limits, and expects them to be kept
// quietly. The log capture has to exist before the load, as the messages are written while the
// file is parsed.
enum class Element { Config, VirtualHost, ServerGroup, Server, Transport };

// One group "g" of one server "s" with one transport, reached from one
// virtual host; the attribute under test goes on its element.
std::string configWith(Element element, const std::string& attribute) {
    // Gives the attribute with a leading space for the chosen element and an empty string for the
    // others, so every other tag keeps its usual text.
    auto on = [&](Element e) { return element == e ? " " + attribute : std::string(); };
    // Here the attribute replaces the name instead of being added to it. The fixed host "*:80"
    // before it remains in every file, so the group still has one member when the second host is
    // dropped.
    const std::string vhost = element == Element::VirtualHost ? attribute : "Name=\"*:*\"";
    // Asks whether the attribute starts with "Port=". If so, the usual port is left out, because
    // an element with the same attribute twice is not well-formed XML and the load would fail for
    // the wrong reason. ConnectionTTL, for example, keeps port 9080 beside it.
    const std::string port = attribute.rfind("Port=", 0) == 0 ? "" : " Port=\"9080\"";
    return "<Config" + on(Element::Config) +
           ">\n"
           "  <VirtualHostGroup Name=\"h\"><VirtualHost Name=\"*:80\"/><VirtualHost " +
           vhost +
           "/></VirtualHostGroup>\n"
           "  <ServerGroup Name=\"g\"" +
           on(Element::ServerGroup) +
           ">\n"
           "    <Server Name=\"s\"" +
           on(Element::Server) +
           ">\n"
           "      <Transport Hostname=\"127.0.0.1\"" +
           port + on(Element::Transport) +
           "/>\n"
           "    </Server>\n"
           "  </ServerGroup>\n"
           "</Config>\n";
}

// This and the two helpers below follow the fixed shape of the generated file, from group to
// server to transport. They do not test for null, so they are for use only after a successful
// load.
ServerGroup* group(Config* config) { return configGetServerGroup(config, "g"); }

Server* server(Config* config) {
    // The list has one member, so a new cursor and the first element are enough.
    ListElement* iter = nullptr;
    return serverGroupGetFirstServer(group(config), &iter);
}

Transport* transport(Config* config) {
    ListElement* iter = nullptr;
    return serverGetFirstTransport(server(config), &iter);
}

// Counts the hosts kept in group "h": 2 when the one under test was accepted, 1 when only "*:80"
// is left.
int64_t virtualHostCount(Config* config) {
    VHostGroup* hosts = configGetVhostGroup(config, "h");
    int64_t n = 0;
    ListElement* iter = nullptr;
    for (VHost* v = vhostGroupGetFirstVhost(hosts, &iter); v; v = vhostGroupGetNextVhost(hosts, &iter)) ++n;
    return n;
}

using Stored = int64_t (*)(Config*);

// One bad value and its expected outcome. Most often the default takes its place, but not in every
// row: 5000 headers become the cap of 4000 rather than the default 300, and a virtual host with a
// bad port is dropped, leaving a count of 1.
struct NumberCase {
    const char* label;
    Element element;
    std::string attribute;  // name="value" as written in the file
    // Some rows give only the beginning of the line, such as the weight 4294967298, whose text
    // stops at "out of range".
    std::string message;    // logged exactly once
    // False for a transport port outside 1 to 65535 and for a negative weight, where no default is
    // used and the whole load fails.
    bool loads;
    // In the unit the getter returns, which may differ from the file's: the default PostBufferSize
    // of 64 KiB is expected as 65536 bytes, while the default PostSizeLimit of -1 is not
    // multiplied.
    int64_t expected;  // what the configuration holds (when it loads)
    // A plain function pointer, to which lambdas without captures convert. It may be null in rows
    // that fail to load, since the test returns before calling it.
    Stored stored;
};

// gtest shows a failing case by its label.
void PrintTo(const NumberCase& c, std::ostream* out) { *out << c.label; }

class OutOfRangeNumber : public ::testing::TestWithParam<NumberCase> {};

// The message is checked before the outcome of the load, so rows that fail to load must report
// their reason as well.
TEST_P(OutOfRangeNumber, IsReportedAndGetsItsDefaultOrFailsTheLoad) {
    const NumberCase& c = GetParam();
    TempDir dir;
    LogCapture capture;
    LoadedConfig loaded(dir.write("plugin-cfg.xml", configWith(c.element, c.attribute)));
    EXPECT_EQ(capture.count(c.message), 1) << c.message;
    // Has to stop the test on a mismatch: the reader below would otherwise run on a configuration
    // that did not load.
    ASSERT_EQ(loaded.ok(), c.loads);
    if (!c.loads) {
        EXPECT_EQ(loaded.status(), 4);
        return;
    }
    EXPECT_EQ(c.stored(loaded.config()), c.expected);
}

// These prefixes name the parser function that logs the line, so a match also shows that the right
// element's handler rejected the value.
const std::string CONFIG = "ov_config_parser: handleConfigStart: ";
const std::string GROUP = "ov_config_parser: handleServerGroupStart: ";
const std::string SERVER = "ov_config_parser: handleServerStart: ";
const std::string TRANSPORT = "ov_config_parser: handleTransportStart: ";

// Several values are chosen to look harmless once cut to 32 bits: 4294967297 is 2^32 + 1 and would
// become 1, 4294967376 would become port 80, and 4294967298 a weight of 2. KiB limits end at
// 2097151 because 2097152 * 1024 is 2^31, one more than a signed 32-bit number holds. Timeouts end
// at 2147483 seconds because poll takes milliseconds in an int, and 2147484000 is too large. The
// weight -99999999999 is reported as -2147483648, the lowest 32-bit value, and still fails for
// being negative.
INSTANTIATE_TEST_SUITE_P(
    Attributes, OutOfRangeNumber,
    ::testing::Values(
        NumberCase{"Config_RefreshInterval_below_minus_one", Element::Config, "RefreshInterval=\"-2\"",
                   CONFIG + "RefreshInterval value '-2' is out of range (-1 to 2147483647), using the default 60", true,
                   60, [](Config* c) -> int64_t { return configGetRefreshInterval(c); }},
        NumberCase{"Config_RefreshInterval_beyond_32_bits", Element::Config, "RefreshInterval=\"99999999999\"",
                   CONFIG + "RefreshInterval value '99999999999' is out of range (-1 to 2147483647), using the "
                            "default 60",
                   true, 60, [](Config* c) -> int64_t { return configGetRefreshInterval(c); }},
        NumberCase{"Config_ResponseChunkSize_that_wraps_to_1", Element::Config, "ResponseChunkSize=\"4294967297\"",
                   CONFIG + "ResponseSizeChunk invalid, using default value of 64k.", true, 64 * 1024,
                   [](Config* c) -> int64_t { return configGetResponseChunkSize(c); }},
        NumberCase{"Config_HTTPMaxHeaders_above_4000", Element::Config, "HTTPMaxHeaders=\"5000\"",
                   "ov_config: configSetMaximumHeaders: Maximum number of headers is 4000", true, 4000,
                   [](Config* c) -> int64_t { return configGetMaximumHeaders(c); }},
        NumberCase{"Config_HTTPMaxHeaders_beyond_32_bits", Element::Config, "HTTPMaxHeaders=\"99999999999\"",
                   CONFIG + "HTTPMaxHeaders value '99999999999' is out of range (-2147483648 to 2147483647), "
                            "using the default 300",
                   true, 300, [](Config* c) -> int64_t { return configGetMaximumHeaders(c); }},
        NumberCase{"VirtualHost_port_99999", Element::VirtualHost, "Name=\"*:99999\"",
                   "ov_vhost: vhostSetHostname: invalid port |*:99999|", true, 1, virtualHostCount},
        NumberCase{"VirtualHost_port_that_wraps_to_80", Element::VirtualHost, "Name=\"*:4294967376\"",
                   "ov_config_parser: handleVhostEnd: Ignoring a virtual host of h whose name is not valid", true, 1,
                   virtualHostCount},
        NumberCase{"ServerGroup_RetryInterval_negative", Element::ServerGroup, "RetryInterval=\"-5\"",
                   GROUP + "RetryInterval value '-5' is out of range (0 to 2147483647), using the default 60", true, 60,
                   [](Config* c) -> int64_t { return serverGroupGetRetryInterval(group(c)); }},
        NumberCase{"ServerGroup_ServerIOTimeoutRetry_below_minus_one", Element::ServerGroup,
                   "ServerIOTimeoutRetry=\"-2\"",
                   GROUP + "ServerIOTimeoutRetry value '-2' is out of range (-1 to 2147483647), using the "
                           "default -1",
                   true, -1, [](Config* c) -> int64_t { return serverGroupGetServerIOTimeoutRetry(group(c)); }},
        NumberCase{"ServerGroup_PostSizeLimit_too_many_KiB_for_32_bits", Element::ServerGroup,
                   "PostSizeLimit=\"3000000\"",
                   GROUP + "PostSizeLimit value '3000000' is out of range (-2147483648 to 2097151), using the "
                           "default -1",
                   true, -1, [](Config* c) -> int64_t { return serverGroupGetPostSizeLimit(group(c)); }},
        NumberCase{"ServerGroup_PostBufferSize_too_many_KiB_for_32_bits", Element::ServerGroup,
                   "PostBufferSize=\"3000000\"",
                   GROUP + "PostBufferSize value '3000000' is out of range (-2097152 to 2097151), using the "
                           "default 64",
                   true, 65536, [](Config* c) -> int64_t { return serverGroupGetPostBufferSize(group(c)); }},
        NumberCase{"Server_LoadBalanceWeight_beyond_32_bits", Element::Server, "LoadBalanceWeight=\"99999999999\"",
                   SERVER + "LoadBalanceWeight value '99999999999' is out of range (0 to 2147483647), using the "
                            "default 1",
                   true, 1, [](Config* c) -> int64_t { return serverGetWLBMaxWt(server(c)); }},
        NumberCase{"Server_LoadBalanceWeight_two_to_the_32_plus_2", Element::Server, "LoadBalanceWeight=\"4294967298\"",
                   SERVER + "LoadBalanceWeight value '4294967298' is out of range", true, 1,
                   [](Config* c) -> int64_t { return serverGetWLBMaxWt(server(c)); }},
        NumberCase{"Server_LoadBalanceWeight_negative_beyond_32_bits", Element::Server,
                   "LoadBalanceWeight=\"-99999999999\"",
                   SERVER + "LoadBalanceWeight must be a positive integer: -2147483648", false, 0, nullptr},
        NumberCase{"Server_ConnectTimeout_negative", Element::Server, "ConnectTimeout=\"-1\"",
                   SERVER + "ConnectTimeout value '-1' is out of range (0 to 2147483), using the default 0", true, 0,
                   [](Config* c) -> int64_t { return serverGetConnectTimeout(server(c)); }},
        NumberCase{"Server_ConnectTimeout_longer_than_a_poll_can_wait", Element::Server,
                   "ConnectTimeout=\"9999999999\"",
                   SERVER + "ConnectTimeout value '9999999999' is out of range (0 to 2147483), using the default 0",
                   true, 0, [](Config* c) -> int64_t { return serverGetConnectTimeout(server(c)); }},
        NumberCase{"Server_ServerIOTimeout_longer_than_a_poll_can_wait", Element::Server,
                   "ServerIOTimeout=\"-3000000\"",
                   SERVER + "ServerIOTimeout value '-3000000' is out of range (-2147483 to 2147483), using the "
                            "default 900",
                   true, 900, [](Config* c) -> int64_t { return serverGetServerIOTimeout(server(c), nullptr); }},
        NumberCase{"Server_MaxConnections_beyond_32_bits", Element::Server, "MaxConnections=\"99999999999\"",
                   SERVER + "MaxConnections value '99999999999' is out of range (-2147483648 to 2147483647), "
                            "using the default 0",
                   true, 0, [](Config* c) -> int64_t { return server(c)->maxConnectionsCount; }},
        NumberCase{"Transport_Port_99999", Element::Transport, "Port=\"99999\"",
                   TRANSPORT + "Port value '99999' is out of range (1 to 65535)", false, 0, nullptr},
        NumberCase{"Transport_Port_0", Element::Transport, "Port=\"0\"",
                   TRANSPORT + "Port value '0' is out of range (1 to 65535)", false, 0, nullptr},
        NumberCase{"Transport_Port_negative", Element::Transport, "Port=\"-80\"",
                   TRANSPORT + "Port value '-80' is out of range (1 to 65535)", false, 0, nullptr},
        NumberCase{"Transport_ConnectionTTL_beyond_32_bits", Element::Transport, "ConnectionTTL=\"99999999999\"",
                   TRANSPORT + "ConnectionTTL value '99999999999' is out of range (-2147483648 to 2147483647), "
                               "using the default 28",
                   true, 28, [](Config* c) -> int64_t { return transportGetConnectionTTL(transport(c)); }}),
    ReadableName());

// The limits themselves are values like any other.
struct EdgeCase {
    const char* label;
    Element element;
    std::string attribute;
    // Not always the number in the file: a ServerIOTimeout of -30 is read back as 30, and a size
    // in KiB is read back in bytes.
    int64_t expected;
    // Needed in every row, unlike in NumberCase, because this test always calls it.
    Stored stored;
};

// gtest picks the overload by type, so this struct needs its own to be shown by label.
void PrintTo(const EdgeCase& c, std::ostream* out) { *out << c.label; }

class InRangeNumber : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(InRangeNumber, IsStoredWithoutAMessage) {
    const EdgeCase& c = GetParam();
    TempDir dir;
    LogCapture capture(LOG_WARNING);
    LoadedConfig loaded(dir.write("plugin-cfg.xml", configWith(c.element, c.attribute)));
    // Ends the test if the load failed, before the reader touches the configuration.
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(c.stored(loaded.config()), c.expected);
    // Both wordings are searched because the parser is not uniform: most limits are reported as
    // "out of range", but ResponseChunkSize and the virtual host port as "invalid".
    EXPECT_EQ(capture.count("out of range"), 0);
    EXPECT_EQ(capture.count("invalid"), 0);
}

// These rows sit just inside the bounds tried above. Port 65535 keeps the virtual host, so the
// count is 2 where 99999 gave 1. The largest PostSizeLimit, 2097151 KiB, comes to 2147482624 bytes
// and still fits in 32 bits. Negative values are meaningful here: -1 as RefreshInterval or
// MaxConnections is stored as it stands and must not be replaced by the default of 60 or 0.
INSTANTIATE_TEST_SUITE_P(
    Limits, InRangeNumber,
    ::testing::Values(EdgeCase{"Config_RefreshInterval_minus_one_disables", Element::Config, "RefreshInterval=\"-1\"",
                               -1, [](Config* c) -> int64_t { return configGetRefreshInterval(c); }},
                      EdgeCase{"VirtualHost_port_65535", Element::VirtualHost, "Name=\"*:65535\"", 2, virtualHostCount},
                      EdgeCase{"Server_LoadBalanceWeight_largest", Element::Server, "LoadBalanceWeight=\"2147483647\"",
                               2147483647, [](Config* c) -> int64_t { return serverGetWLBMaxWt(server(c)); }},
                      EdgeCase{"Server_ServerIOTimeout_negative_marks_down", Element::Server, "ServerIOTimeout=\"-30\"",
                               30, [](Config* c) -> int64_t { return serverGetServerIOTimeout(server(c), nullptr); }},
                      EdgeCase{"Server_MaxConnections_negative_is_no_limit", Element::Server, "MaxConnections=\"-1\"",
                               -1, [](Config* c) -> int64_t { return server(c)->maxConnectionsCount; }},
                      EdgeCase{"ServerGroup_PostSizeLimit_largest", Element::ServerGroup, "PostSizeLimit=\"2097151\"",
                               2097151LL * 1024,
                               [](Config* c) -> int64_t { return serverGroupGetPostSizeLimit(group(c)); }},
                      EdgeCase{"Transport_Port_65535", Element::Transport, "Port=\"65535\"", 65535,
                               [](Config* c) -> int64_t { return transportGetPort(transport(c)); }},
                      EdgeCase{"Transport_Port_1", Element::Transport, "Port=\"1\"", 1,
                               [](Config* c) -> int64_t { return transportGetPort(transport(c)); }}),
    ReadableName());

}  // namespace
