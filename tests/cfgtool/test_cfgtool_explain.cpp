// orvane-cfg explain: which route, affinity decision, partition case and
// server order the plug-in's own matching and selection give a request,
// read from the JSON form scripts use.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ap13_process.h"
#include "cfgtool_run.h"
#include "readable_name.h"

namespace {

using ap13test::makeTempDir;
using ap13test::writeFile;

// Asks the explain command about single requests against one shared configuration and searches its
// answer for expected pieces. This helper builds the Server elements of that configuration, whose
// clone ids and names the cases then refer to. The parameterised test writes the file, appends the
// case's arguments after the file name and --json, and looks for each fragment. Separate tests
// cover a draining server, the round-robin order in the plain text form, and the exit statuses for
// bad arguments and broken files.
std::string server(const std::string& name, const std::string& clone, int port) {
    return "    <Server Name=\"" + name + "\" CloneID=\"" + clone + "\"><Transport Hostname=\"127.0.0.1\" Port=\"" +
           std::to_string(port) + "\" Protocol=\"http\"/></Server>\n";
}

// Two virtual-host groups (a named host on port 80, any host on 8080), URI
// patterns of different lengths, a group with primary servers and one that
// uses partition tables.
const std::string CONFIG =
    "<?xml version=\"1.0\"?>\n<Config>\n"
    "  <VirtualHostGroup Name=\"shop_hosts\"><VirtualHost Name=\"www.shop.test:80\"/></VirtualHostGroup>\n"
    "  <VirtualHostGroup Name=\"any_8080\"><VirtualHost Name=\"*:8080\"/></VirtualHostGroup>\n"
    "  <UriGroup Name=\"shop_uris\"><Uri Name=\"/shop/*\"/><Uri Name=\"/shop/cart/*\" AffinityCookie=\"CARTID\"/>"
    "</UriGroup>\n"
    "  <UriGroup Name=\"part_uris\"><Uri Name=\"/part/*\"/></UriGroup>\n"
    "  <ServerGroup Name=\"shop\" LoadBalance=\"Round Robin\">\n" +
    server("s1", "c1", 9101) + server("s2", "c2", 9102) + server("s3", "c3", 9103) +
    "    <PrimaryServers><Server Name=\"s1\"/><Server Name=\"s2\"/><Server Name=\"s3\"/></PrimaryServers>\n"
    "  </ServerGroup>\n"
    "  <ServerGroup Name=\"other\">\n" +
    server("o1", "x1", 9201) +
    "  </ServerGroup>\n"
    "  <ServerGroup Name=\"parted\" GetDWLMTable=\"true\">\n" +
    server("p1", "k1", 9301) + server("p2", "k2", 9302) +
    "    <PrimaryServers><Server Name=\"p1\"/><Server Name=\"p2\"/></PrimaryServers>\n"
    "  </ServerGroup>\n"
    "  <Route VirtualHostGroup=\"shop_hosts\" UriGroup=\"shop_uris\" ServerGroup=\"shop\"/>\n"
    "  <Route VirtualHostGroup=\"any_8080\" UriGroup=\"shop_uris\" ServerGroup=\"other\"/>\n"
    "  <Route VirtualHostGroup=\"shop_hosts\" UriGroup=\"part_uris\" ServerGroup=\"parted\"/>\n"
    "</Config>\n";

// The fragments are searched for one by one, so a case pins neither their order nor the rest of
// the answer. A fragment must therefore hold enough neighbouring text to be found in the intended
// place only.
struct ExplainCase {
    const char* name;
    std::vector<std::string> args;       // after FILE
    std::vector<std::string> fragments;  // each must be in the JSON answer
};
void PrintTo(const ExplainCase& c, std::ostream* os) { *os << c.name; }

class CfgToolExplain : public ::testing::TestWithParam<ExplainCase> {};

TEST_P(CfgToolExplain, AnswersWhatThePluginWouldDo) {
    const ExplainCase& c = GetParam();
    const std::string dir = makeTempDir();
    const std::string file = dir + "/plugin-cfg.xml";
    writeFile(file, CONFIG);
    std::vector<std::string> args = {"explain", file, "--json"};
    // The case's arguments go last, so each case can mix options and the URI freely behind the
    // fixed part.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CfgToolRun run = runCfgTool(args, dir);
    // A request that no route matches is still a successful answer: the cases with the outcome
    // web-server expect status 0 too.
    EXPECT_EQ(run.status, 0) << run.err;
    for (const std::string& fragment : c.fragments)
        EXPECT_NE(run.out.find(fragment), std::string::npos) << fragment << "\n" << run.out;
    std::filesystem::remove_all(dir);
}

const char SHOP_ROUTE[] =
    "\"route\": {\"virtualHostGroup\": \"shop_hosts\", \"virtualHost\": \"www.shop.test:80\", \"virtualHostScore\": "
    "13, "
    "\"virtualHostExact\": 13, \"uriGroup\": \"shop_uris\", \"uri\": \"/shop/*\", \"uriScore\": 6, \"uriExact\": 6, "
    "\"score\": 19, \"exact\": 19, \"serverGroup\": \"shop\"}";

INSTANTIATE_TEST_SUITE_P(
    Requests, CfgToolExplain,
    ::testing::Values(
        ExplainCase{"NamedHostOnItsPort",
                    {"--host", "www.shop.test:80", "/shop/item"},
                    {"\"outcome\": \"forwarded\"", SHOP_ROUTE, "\"serverGroup\": \"shop\""}},
        ExplainCase{"OtherPortTakesTheWildcardHost",
                    {"--host", "www.shop.test:8080", "/shop/item"},
                    {"\"virtualHost\": \"*:8080\", \"virtualHostScore\": 1", "\"serverGroup\": \"other\"",
                     "\"affinity\": {\"used\": true"}},
        ExplainCase{"LongerUriPatternWins",
                    {"--host", "www.shop.test", "/shop/cart/view"},
                    {"\"uri\": \"/shop/cart/*\", \"uriScore\": 11, \"uriExact\": 11, \"score\": 24",
                     "\"cookieName\": \"CARTID\""}},
        ExplainCase{
            "UnknownHostStaysWithTheWebServer",
            {"--host", "elsewhere.test", "/shop/item"},
            {"\"outcome\": \"web-server\"", "\"matchingRoutes\": []", "\"route\": null", "\"firstServer\": null"}},
        ExplainCase{"UnroutedUriStaysWithTheWebServer",
                    {"--host", "www.shop.test", "/static/logo.png"},
                    {"\"outcome\": \"web-server\""}},
        ExplainCase{"SessionCookieNamesItsServer",
                    {"--host", "www.shop.test", "--cookie", "JSESSIONID=0000abc:c2", "/shop/item"},
                    {"{\"source\": \"cookie\", \"name\": \"JSESSIONID\", \"value\": \"0000abc:c2\", \"cloneIds\": "
                     "[\"c2\"], \"servers\": [\"s2\"]}",
                     "\"decision\": \"server\", \"server\": \"s2\", \"cloneId\": \"c2\", \"failover\": false",
                     "\"firstServer\": \"s2\""}},
        ExplainCase{"CookieHeaderIsReadToo",
                    {"--host", "www.shop.test", "--header", "Cookie: a=b; JSESSIONID=0000abc:c3", "/shop/item"},
                    {"\"decision\": \"server\", \"server\": \"s3\""}},
        ExplainCase{"RewrittenUrlCarriesTheSession",
                    {"--host", "www.shop.test", "/shop/item;jsessionid=0000xyz:c1"},
                    {"{\"source\": \"url\", \"name\": \"jsessionid\", \"value\": \"0000xyz:c1\"",
                     "\"server\": \"s1\", \"cloneId\": \"c1\", \"failover\": false"}},
        ExplainCase{"UnknownCloneIdLeavesItToBalancing",
                    {"--host", "www.shop.test", "--cookie", "JSESSIONID=0000abc:zz", "/shop/item"},
                    {"\"servers\": [\"\"]", "\"decision\": \"none\"", "\"failover\": true"}},
        ExplainCase{"SessionServerDownFailsOver",
                    {"--host", "www.shop.test", "--down", "s2", "--cookie", "JSESSIONID=0000abc:c2", "/shop/item"},
                    {"\"downServers\": [\"s2\"]", "\"decision\": \"server\"", "\"failover\": true"}},
        ExplainCase{"DownServerLeavesTheBalancingOrder",
                    {"--host", "www.shop.test", "--down", "s1", "--down", "s3", "/shop/item"},
                    {"\"balancing\": {\"method\": \"round-robin\", \"order\": [\"s2\"]}", "\"firstServer\": \"s2\""}},
        ExplainCase{"PartitionTableMapsThePartitionId",
                    {"--host", "www.shop.test", "--partition-table", "pa:k1;pb:k2", "--cookie", "JSESSIONID=0000abc:pb",
                     "/part/x"},
                    {"\"serverGroup\": \"parted\"", "\"decision\": \"server\", \"server\": \"p2\"",
                     "\"partition\": {\"used\": true, \"tableStored\": true, \"case\": \"the partition's server takes "
                     "the request\"}"}},
        ExplainCase{"PartitionServerDownIsRetriedElsewhere",
                    {"--host", "www.shop.test", "--partition-table", "pa:k1;pb:k2", "--down", "p2", "--cookie",
                     "JSESSIONID=0000abc:pb", "/part/x"},
                    {"\"decision\": \"server\", \"server\": \"p1\"", "\"tableStored\": true"}},
        ExplainCase{"PartitionTableNotYetFetched",
                    {"--host", "www.shop.test", "--cookie", "JSESSIONID=0000abc:pb", "/part/x"},
                    {"\"decision\": \"undecided\"", "\"tableStored\": false", "GET /_OV/PT"}}),
    ReadableName());

// Drain="true": balancing leaves the server out, its sessions still reach it.
TEST(CfgToolExplainDrain, ADrainingServerTakesOnlyItsSessions) {
    const std::string dir = makeTempDir();
    const std::string file = dir + "/plugin-cfg.xml";
    // CONFIG is shared by the tests of this file, so the attribute is added to a copy.
    std::string config = CONFIG;
    // The text includes CloneID so that it matches the server's definition and not the shorter
    // entry in PrimaryServers. It has to follow the attribute order that server() writes;
    // otherwise find returns npos and replace throws.
    const std::string s3 = "<Server Name=\"s3\" CloneID=\"c3\"";
    config.replace(config.find(s3), s3.size(), s3 + " Drain=\"true\"");
    writeFile(file, config);
    const CfgToolRun fresh = runCfgTool({"explain", file, "--json", "--host", "www.shop.test", "/shop/item"}, dir);
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_NE(fresh.out.find("\"drainingServers\": [\"s3\"]"), std::string::npos) << fresh.out;
    // Round robin starts at a random server: s1 and s2 in either order.
    const size_t order = fresh.out.find("\"order\": [");
    // This has to stop the test, since substr with npos as its start would throw.
    ASSERT_NE(order, std::string::npos) << fresh.out;
    // Cuts out just the order array, up to its closing bracket. The whole answer does contain s3,
    // in drainingServers, so the check for its absence below only works on this piece.
    const std::string list = fresh.out.substr(order, fresh.out.find(']', order) - order);
    EXPECT_TRUE(list.find("\"s1\", \"s2\"") != std::string::npos || list.find("\"s2\", \"s1\"") != std::string::npos)
        << list;
    EXPECT_EQ(list.find("s3"), std::string::npos) << list;
    // The same file with a session cookie for c3: affinity still picks the server that balancing
    // left out above.
    const CfgToolRun session = runCfgTool(
        {"explain", file, "--json", "--host", "www.shop.test", "--cookie", "JSESSIONID=0000abc:c3", "/shop/item"}, dir);
    EXPECT_NE(session.out.find("\"decision\": \"server\", \"server\": \"s3\""), std::string::npos) << session.out;
    EXPECT_NE(session.out.find("\"firstServer\": \"s3\""), std::string::npos) << session.out;
    std::filesystem::remove_all(dir);
}

// The start is not fixed, so the test accepts the three rotations of the list. Starting at s2
// gives s2, s3, s1; an order such as s1, s3, s2 would skip a neighbour and fails.
TEST(CfgToolExplainOrder, RoundRobinTriesEveryUpServerOnceInListOrderFromItsStart) {
    const std::string dir = makeTempDir();
    const std::string file = dir + "/plugin-cfg.xml";
    writeFile(file, CONFIG);
    // Without --json the tool answers in its text form, which the strings below are written for.
    const CfgToolRun run = runCfgTool({"explain", file, "--host", "www.shop.test", "/shop/x"}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> rotations = {"s1, s2, s3", "s2, s3, s1", "s3, s1, s2"};
    bool found = false;
    for (const std::string& order : rotations)
        found = found || run.out.find("balancing: round-robin, attempts in order: " + order) != std::string::npos;
    EXPECT_TRUE(found) << run.out;
    // The same route and scores as in SHOP_ROUTE, here as the text form prints them: 13 for the
    // host plus 6 for the pattern make 19.
    EXPECT_NE(run.out.find("  * VirtualHostGroup shop_hosts www.shop.test:80 (score 13, exact 13), UriGroup "
                           "shop_uris /shop/* (score 6, exact 6) -> ServerGroup shop, route score 19 (exact 19)"),
              std::string::npos)
        << run.out;
    std::filesystem::remove_all(dir);
}

// Status 2 is for arguments that can't be used and status 1 for a file that can't be loaded. The
// file is valid in the first group of calls, so their 2 can come from the arguments alone.
TEST(CfgToolExplainUsage, BadRequestsAreUsageErrorsAndBrokenFilesFail) {
    const std::string dir = makeTempDir();
    const std::string file = dir + "/plugin-cfg.xml";
    writeFile(file, CONFIG);
    EXPECT_EQ(runCfgTool({"explain", file, "/shop/x"}, dir).status, 2) << "no --host";
    // The port is above 65535, the highest a TCP port can be.
    EXPECT_EQ(runCfgTool({"explain", file, "--host", "a:99999", "/shop/x"}, dir).status, 2);
    EXPECT_EQ(runCfgTool({"explain", file, "--host", "a", "shop"}, dir).status, 2) << "URI without /";
    // A cookie needs the form name=value; a bare word is refused and not taken as a cookie with an
    // empty value.
    EXPECT_EQ(runCfgTool({"explain", file, "--host", "a", "--cookie", "novalue", "/x"}, dir).status, 2);
    EXPECT_EQ(runCfgTool({"explain", file, "--host", "a", "--bogus", "/x"}, dir).status, 2);
    // The name is checked against the servers of the loaded file. Host a matches no virtual host
    // here, so an unknown name is an error even when the request would not be routed.
    const CfgToolRun unknownDown = runCfgTool({"explain", file, "--host", "a", "--down", "nobody", "/x"}, dir);
    EXPECT_EQ(unknownDown.status, 2);
    EXPECT_NE(unknownDown.err.find("no server named 'nobody'"), std::string::npos) << unknownDown.err;
    const std::string broken = dir + "/broken.xml";
    // The same text as the UnclosedEndTag case of the check tests, with the same position 3:3.
    // Here the message is expected on standard error, whereas check prints it on standard output.
    writeFile(broken, "<Config>\n<ServerGroup Name=\"g\">\n</Config\n");
    const CfgToolRun failed = runCfgTool({"explain", broken, "--host", "a", "/x"}, dir);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find(broken + ":3:3: error: "), std::string::npos) << failed.err;
    std::filesystem::remove_all(dir);
}

}  // namespace
