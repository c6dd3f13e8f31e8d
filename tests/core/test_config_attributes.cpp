// Attribute names of every element: matched without regard to case, what an
// attribute the element does not know does to the load, and which of two
// occurrences counts for the attributes a handler settles last.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "config_test_util.h"
#include "log_capture.h"
#include "ov_config.h"
#include "ov_list.h"
#include "ov_log.h"
#include "ov_property.h"
#include "ov_route.h"
#include "ov_server.h"
#include "ov_server_group.h"
#include "ov_transport.h"
#include "ov_trusted_proxy.h"
#include "ov_uri.h"
#include "ov_vhost.h"
#include "readable_name.h"

namespace {

// A group whose one server can be reached and, with it, one whose host
// name never resolves.
const std::string GROUP_WITH_UNRESOLVABLE_SERVER =
    "<ServerGroup Name=\"cluster\">"
    "<Server Name=\"good\"><Transport Hostname=\"127.0.0.1\" Port=\"9081\" Protocol=\"http\"/></Server>"
    "<Server Name=\"gone\"><Transport Hostname=\"appserver.invalid\" Port=\"9082\" Protocol=\"http\"/></Server>"
    "</ServerGroup>";

// Kept as a std::string, not a literal, so that cases can join it with + to the literals before
// and after it. The address is numeric, so these cases need no name lookup, and a Route refers to
// the group as "g".
const std::string ONE_SERVER_GROUP =
    "<ServerGroup Name=\"g\"><Server Name=\"s\">"
    "<Transport Hostname=\"127.0.0.1\" Port=\"9080\" Protocol=\"http\"/></Server></ServerGroup>";

// One row of the table below: the pieces of a configuration file and what loading it must give.
// The rows are brace-initialised by position, so adding or moving a field means changing every
// row.
struct AttributeCase {
    // Must differ from row to row, because GoogleTest refuses two parameterised tests of the same
    // name in one suite.
    const char* label;
    std::string configAttributes;  // written into the Config tag
    std::string body;              // inside Config; {dir} stands for a private directory
    // When false, the test also expects status 4, the status of a file that was read but refused.
    bool loads;
    std::string message;  // the one "Unknown" line expected, or none when empty
    // May be nullptr when the outcome of the load and the log say enough. It is called for a
    // failed load too, so a check on such a row must not count on a usable config.
    std::function<void(const LoadedConfig&)> check;
};

// A case prints, and is named, by its label.
void PrintTo(const AttributeCase& c, std::ostream* out) { *out << c.label; }

// Takes the text by value and edits that copy, so the rows of the table stay as they are. With dir
// "/tmp/x", "{dir}/plugin.log" becomes "/tmp/x/plugin.log"; text without the placeholder comes
// back unchanged.
std::string withDirectory(std::string text, const std::string& dir) {
    const std::string placeholder = "{dir}";
    // The search starts again from the front after each replacement and ends when no placeholder
    // is left, so dir must not itself contain "{dir}".
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder))
        text.replace(at, placeholder.size(), dir);
    return text;
}

// Shortcut for checks that need one server and no walk: the list cursor the getter asks for is
// thrown away on return. Groups with several servers need their own cursor, kept from one call to
// the next.
Server* firstServer(ServerGroup* group) {
    ListElement* iter = nullptr;
    return serverGroupGetFirstServer(group, &iter);
}

// Holds no state of its own; it ties the row type to the test. What a test needs is created in its
// body, so no row sees another's directory, log or config.
class ElementAttributes : public ::testing::TestWithParam<AttributeCase> {};

// Runs one row: builds the file, loads it, then compares the outcome, the "Unknown" lines in the
// log and finally what the row's own check looks at. The order of the locals matters. The capture
// must exist before the load to catch its messages, and since locals are destroyed in reverse, the
// loaded config goes first and the directory last.
TEST_P(ElementAttributes, AreAppliedAsTheElementDeclaresThem) {
    const AttributeCase& c = GetParam();
    TempDir dir;
    LogCapture capture;
    // The placeholder is replaced in the whole document, so it works in the Config attributes as
    // well as in the body. A row without attributes yields "<Config >", which is still well-formed
    // XML.
    std::string file = withDirectory("<Config " + c.configAttributes + ">" + c.body + "</Config>", dir.path());
    LoadedConfig loaded(dir.write("plugin-cfg.xml", file));
    // Fatal on purpose: after an unexpected outcome the checks below would examine a config in the
    // wrong state.
    ASSERT_EQ(loaded.ok(), c.loads);
    if (!c.loads) {
        EXPECT_EQ(loaded.status(), 4);
    }
    // Counts the total, so a row with an empty message demands silence about unknown names, and a
    // row with a message allows no second such line.
    EXPECT_EQ(capture.count("Unknown"), c.message.empty() ? 0 : 1);
    if (!c.message.empty()) {
        // The total above does not tell which line was logged; this ties it to the handler and the
        // attribute the row names. The message is printed on failure because it is not visible in
        // the counts.
        EXPECT_EQ(capture.count(c.message), 1) << c.message;
    }
    if (c.check) c.check(loaded);
}

// Each row becomes a test of its own, in three groups: names in unusual case, names the element
// does not know, and attributes given twice. Fields come in the order label, Config attributes,
// body, loads, message, check. A row whose body is empty tests the Config tag alone.
INSTANTIATE_TEST_SUITE_P(
    Elements, ElementAttributes,
    ::testing::Values(
        // Names in any case.
        AttributeCase{"Config names in any case",
                      "refreshinterval=\"30\" HTTPMAXHEADERS=\"10\" acceptAllContent=\"false\" "
                      "ignorednsfailures=\"TRUE\"",
                      GROUP_WITH_UNRESOLVABLE_SERVER, true, "",
                      [](const LoadedConfig& loaded) {
                          Config* config = loaded.config();
                          // The values are chosen to differ from the defaults, which are 60, 300
                          // and 1 for an empty Config in the loader tests. An attribute that was
                          // skipped because of its case would therefore show up here.
                          EXPECT_EQ(configGetRefreshInterval(config), 30);
                          EXPECT_EQ(configGetMaximumHeaders(config), 10);
                          EXPECT_EQ(configGetAcceptAllContent(config), 0);
                          // The unresolvable server was dropped, not fatal.
                          EXPECT_EQ(serverGroupGetNumServers(configGetServerGroup(config, "cluster")), 1);
                      }},
        AttributeCase{"Log names in any case", "", "<Log NAME=\"{dir}/plugin.log\" loglevel=\"detail\"/>", true, "",
                      [](const LoadedConfig& loaded) {
                          ASSERT_NE(loaded.log(), nullptr);
                          // The value "detail" is in lower case too. A level the loader does not
                          // recognise ends up as 1, as "Verbose" does in the loader tests, so this
                          // result needs both the name and the value to be matched.
                          EXPECT_EQ(loaded.log()->level, static_cast<uint32_t>(LOG_DETAIL));
                      }},
        AttributeCase{"VirtualHost names in any case", "",
                      "<VirtualHostGroup NAME=\"hosts\"><VirtualHost name=\"www.example.com:8080\"/>"
                      "</VirtualHostGroup>",
                      true, "",
                      [](const LoadedConfig& loaded) {
                          // The lookup goes by the value of NAME, so finding "hosts" already shows
                          // that the group's attribute was read in upper case.
                          VHostGroup* group = configGetVhostGroup(loaded.config(), "hosts");
                          ListElement* iter = nullptr;
                          VHost* vhost = vhostGroupGetFirstVhost(group, &iter);
                          ASSERT_NE(vhost, nullptr);
                          EXPECT_STREQ(vhostGetHostname(vhost), "www.example.com");
                          EXPECT_EQ(vhostGetPort(vhost), 8080);
                      }},
        AttributeCase{"Uri names in any case", "",
                      "<UriGroup name=\"uris\"><Uri NAME=\"/app\" AFFINITYCOOKIE=\"APPSESSION\" "
                      "affinityUrlIdentifier=\"appsession\"/></UriGroup>",
                      true, "",
                      [](const LoadedConfig& loaded) {
                          UriGroup* group = configGetUriGroup(loaded.config(), "uris");
                          ListElement* iter = nullptr;
                          Uri* uri = uriGroupGetFirstUri(group, &iter);
                          ASSERT_NE(uri, nullptr);
                          // Each of the three attributes is spelled in a different case style and
                          // read back through its own getter, so one that was missed can be told
                          // from the others.
                          EXPECT_STREQ(uriGetName(uri), "/app");
                          EXPECT_STREQ(uriGetAffinityCookie(uri), "APPSESSION");
                          EXPECT_STREQ(uriGetAffinityURL(uri), "appsession");
                      }},
        AttributeCase{"Property names in any case", "", "<Property NAME=\"color\" value=\"blue\"/>", true, "",
                      [](const LoadedConfig& loaded) {
                          ListElement* iter = nullptr;
                          Property* property = configGetFirstProperty(loaded.config(), &iter);
                          ASSERT_NE(property, nullptr);
                          EXPECT_STREQ(propertyGetName(property), "color");
                          EXPECT_STREQ(propertyGetValue(property), "blue");
                      }},
        AttributeCase{"Route names in any case", "",
                      "<UriGroup Name=\"uris\"><Uri Name=\"/a\"/></UriGroup>" + ONE_SERVER_GROUP +
                          "<Route URIGROUP=\"uris\" servercluster=\"g\"/>",
                      true, "",
                      [](const LoadedConfig& loaded) {
                          ListElement* iter = nullptr;
                          Route* route = configGetFirstRoute(loaded.config(), &iter);
                          ASSERT_NE(route, nullptr);
                          // Compares pointers, not names: the route must refer to the very group
                          // objects the config owns, which shows that both attribute values were
                          // resolved and not merely stored.
                          EXPECT_EQ(routeGetUriGroup(route), configGetUriGroup(loaded.config(), "uris"));
                          EXPECT_EQ(routeGetServerGroup(route), configGetServerGroup(loaded.config(), "g"));
                      }},
        AttributeCase{"ServerGroup Server Transport names in any case", "",
                      "<ServerGroup NAME=\"g\" retryinterval=\"7\" LOADBALANCE=\"random\" "
                      "cloneSEPARATOR=\".\">"
                      "<Server name=\"s\" CLONEID=\"c1\" loadbalanceweight=\"3\">"
                      "<Transport HOSTNAME=\"127.0.0.1\" port=\"9080\" PROTOCOL=\"http\" "
                      "connectionttl=\"5\"/></Server>"
                      "<PrimaryServers><Server NAME=\"s\"/></PrimaryServers></ServerGroup>",
                      true, "",
                      [](const LoadedConfig& loaded) {
                          ServerGroup* group = configGetServerGroup(loaded.config(), "g");
                          ASSERT_NE(group, nullptr);
                          EXPECT_EQ(serverGroupGetRetryInterval(group), 7);
                          EXPECT_EQ(serverGroupGetLoadBalance(group), LB_RANDOM);
                          EXPECT_EQ(serverGroupGetCloneSeparator(group), '.');
                          // The Server inside PrimaryServers has only a name and refers to the
                          // server "s" defined above it. A count of 1 means its upper-case NAME
                          // was read and matched to that server.
                          EXPECT_EQ(serverGroupGetNumPrimaryServers(group), 1);
                          Server* server = firstServer(group);
                          ASSERT_NE(server, nullptr);
                          EXPECT_STREQ(serverGetName(server), "s");
                          EXPECT_STREQ(serverGetCloneID(server), "c1");
                          ListElement* iter = nullptr;
                          Transport* transport = serverGetFirstTransport(server, &iter);
                          ASSERT_NE(transport, nullptr);
                          EXPECT_STREQ(transportGetHostname(transport), "127.0.0.1");
                          EXPECT_EQ(transportGetPort(transport), 9080);
                          // The transport is reached through group and server, so this value also
                          // depends on the nesting having been kept: 5 comes from connectionttl on
                          // the one Transport of "s".
                          EXPECT_EQ(transportGetConnectionTTL(transport), 5);
                      }},
        AttributeCase{"TrustedProxy names in any case", "",
                      "<TrustedProxyGroup><TrustedProxy NAME=\"127.0.0.1\"/></TrustedProxyGroup>", true, "",
                      [](const LoadedConfig& loaded) {
                          ListElement* iter = nullptr;
                          // The proxy group has no name and is fetched from the config directly,
                          // unlike the host, URI and server groups, which are looked up by name.
                          TProxy* proxy = tproxyGroupGetFirstTproxy(configGetTproxyGroup(loaded.config()), &iter);
                          ASSERT_NE(proxy, nullptr);
                          EXPECT_STREQ(tproxyGetAddress(proxy), "127.0.0.1");
                      }},
        // An attribute the element does not know, written last so that it is
        // met first: it must not keep the others from being applied.
        AttributeCase{"Config unknown attribute warned", "RefreshInterval=\"30\" Bogus=\"1\"", "", true,
                      "ov_config_parser: handleConfigStart: Unknown property Bogus.  It will be ignored.",
                      [](const LoadedConfig& loaded) { EXPECT_EQ(configGetRefreshInterval(loaded.config()), 30); }},
        AttributeCase{"Property unknown attribute fails the load", "",
                      "<Property Name=\"color\" Value=\"blue\" Bogus=\"1\"/>", false,
                      "ov_config_parser: handlePropertyStart: Unknown attribute: Bogus", nullptr},
        AttributeCase{"Log unknown attribute ignored", "",
                      "<Log Name=\"{dir}/plugin.log\" LogLevel=\"Stats\" Bogus=\"1\"/>", true, "",
                      [](const LoadedConfig& loaded) {
                          // Log passes over Bogus silently, where Config warns and Property fails
                          // the load. The empty message in this row is what makes the test insist
                          // on that silence.
                          ASSERT_NE(loaded.log(), nullptr);
                          EXPECT_EQ(loaded.log()->level, static_cast<uint32_t>(LOG_STATS));
                      }},
        AttributeCase{"VirtualHost unknown attributes ignored", "",
                      "<VirtualHostGroup Name=\"hosts\" Bogus=\"1\">"
                      "<VirtualHost Name=\"www.example.com\" Bogus=\"1\"/></VirtualHostGroup>",
                      true, "",
                      [](const LoadedConfig& loaded) {
                          VHostGroup* group = configGetVhostGroup(loaded.config(), "hosts");
                          ListElement* iter = nullptr;
                          VHost* vhost = vhostGroupGetFirstVhost(group, &iter);
                          ASSERT_NE(vhost, nullptr);
                          // Bogus stands on the group and on the host, so both handlers must skip
                          // it and still apply Name.
                          EXPECT_STREQ(vhostGetHostname(vhost), "www.example.com");
                      }},
        AttributeCase{"Uri unknown attributes ignored", "",
                      "<UriGroup Name=\"uris\" Bogus=\"1\"><Uri Name=\"/app\" Bogus=\"1\"/></UriGroup>", true, "",
                      [](const LoadedConfig& loaded) {
                          ListElement* iter = nullptr;
                          Uri* uri = uriGroupGetFirstUri(configGetUriGroup(loaded.config(), "uris"), &iter);
                          ASSERT_NE(uri, nullptr);
                          EXPECT_STREQ(uriGetName(uri), "/app");
                      }},
        AttributeCase{"Route unknown attribute ignored", "",
                      ONE_SERVER_GROUP + "<Route ServerGroup=\"g\" Bogus=\"1\"/>", true, "",
                      [](const LoadedConfig& loaded) {
                          ListElement* iter = nullptr;
                          Route* route = configGetFirstRoute(loaded.config(), &iter);
                          ASSERT_NE(route, nullptr);
                          // Also shows that a route needs no UriGroup to load; the server group is
                          // enough.
                          EXPECT_EQ(routeGetServerGroup(route), configGetServerGroup(loaded.config(), "g"));
                      }},
        AttributeCase{"Server elements unknown attributes ignored", "",
                      "<ServerGroup Name=\"g\" Bogus=\"1\">"
                      "<Server Name=\"s\" Bogus=\"1\">"
                      "<Transport Hostname=\"127.0.0.1\" Port=\"9080\" Bogus=\"1\"/></Server>"
                      "<ClusterAddress Name=\"front\" Bogus=\"1\">"
                      "<Transport Hostname=\"127.0.0.1\" Port=\"9090\"/></ClusterAddress>"
                      "<PrimaryServers Bogus=\"1\"><Server Name=\"s\" Bogus=\"1\"/></PrimaryServers>"
                      "</ServerGroup>",
                      true, "",
                      [](const LoadedConfig& loaded) {
                          ServerGroup* group = configGetServerGroup(loaded.config(), "g");
                          ASSERT_NE(group, nullptr);
                          // Servers are listed last in file first, as the loader tests show. Had
                          // the later ClusterAddress joined the same list, "front" would come
                          // first here instead of "s".
                          EXPECT_STREQ(serverGetName(firstServer(group)), "s");
                          EXPECT_EQ(serverGroupGetNumPrimaryServers(group), 1);
                          ASSERT_NE(serverGroupGetClusterAddrServer(group), nullptr);
                          EXPECT_STREQ(serverGetName(serverGroupGetClusterAddrServer(group)), "front");
                          ListElement* iter = nullptr;
                          Transport* transport = serverGetFirstTransport(firstServer(group), &iter);
                          ASSERT_NE(transport, nullptr);
                          // The two transports differ in port, 9080 for the server and 9090 for
                          // the cluster address, so a transport attached to the wrong parent would
                          // be noticed.
                          EXPECT_EQ(transportGetPort(transport), 9080);
                      }},
        AttributeCase{"TrustedProxy unknown attribute ignored", "",
                      "<TrustedProxyGroup Bogus=\"1\"><TrustedProxy Name=\"127.0.0.1\" Bogus=\"1\"/>"
                      "</TrustedProxyGroup>",
                      true, "",
                      [](const LoadedConfig& loaded) {
                          ListElement* iter = nullptr;
                          EXPECT_NE(tproxyGroupGetFirstTproxy(configGetTproxyGroup(loaded.config()), &iter), nullptr);
                      }},
        // Attributes read once the others are in: still the first occurrence wins.
        AttributeCase{"Config first IgnoreDNSFailures true wins",
                      "IgnoreDNSFailures=\"true\" IgnoreDNSFailures=\"false\"", GROUP_WITH_UNRESOLVABLE_SERVER, true,
                      "", nullptr},
        AttributeCase{"Config first IgnoreDNSFailures false wins",
                      "IgnoreDNSFailures=\"false\" IgnoreDNSFailures=\"true\"", GROUP_WITH_UNRESOLVABLE_SERVER, false,
                      "", nullptr},
        AttributeCase{"ServerGroup first CloneSeparator wins", "",
                      "<ServerGroup Name=\"g\" CloneSeparator=\".\" CloneSeparator=\"+\">"
                      "<Server Name=\"s\"><Transport Hostname=\"127.0.0.1\" Port=\"9080\"/></Server>"
                      "</ServerGroup>",
                      true, "",
                      [](const LoadedConfig& loaded) {
                          // Strict XML forbids repeating an attribute in one tag, so this row
                          // relies on the reader passing both on to the handler. If the later one
                          // replaced the earlier, the result would be '+'.
                          EXPECT_EQ(serverGroupGetCloneSeparator(configGetServerGroup(loaded.config(), "g")), '.');
                      }}),
    ReadableName());

}  // namespace
