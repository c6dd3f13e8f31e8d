// orvane-cfg check: the plug-in's own load of a file, each message with the
// line and column of what it is about, and the exit status operators'
// scripts test.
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

// Feeds small configuration files to the check command and compares what it prints and returns.
// Broken files run through one parameterised test: it writes the XML to a fresh directory, runs
// the tool there, puts the file's path into the expected lines and compares the whole standard
// output. Two plain tests cover a file that loads with warnings, and a missing file beside wrong
// command lines. Together they pin three exit statuses: 0 for a loaded file, 1 for one that fails
// to load and 2 for wrong usage.
struct BrokenFile {
    const char* name;
    std::string xml;
    std::vector<std::string> lines;  // expected lines, {F} standing for the file
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name on a failure
// instead of the bytes of the struct.
void PrintTo(const BrokenFile& c, std::ostream* os) { *os << c.name; }

const char TRANSPORT_LINE[] = "<Transport Hostname=\"127.0.0.1\" Port=\"9080\" Protocol=\"http\"/>";

// Yields exactly three lines, and the expected positions count on that layout. The transport
// starts at column 22 of the second line, after four spaces and the 17 characters of the Server
// tag; the first name in attributes, which must begin with a space, lands at column 25 of the
// first line.
std::string group(const std::string& attributes, const std::string& transport = TRANSPORT_LINE) {
    return "  <ServerGroup Name=\"g\"" + attributes + ">\n    <Server Name=\"a\">" + transport +
           "</Server>\n  </ServerGroup>\n";
}

class CfgToolCheckBroken : public ::testing::TestWithParam<BrokenFile> {};

TEST_P(CfgToolCheckBroken, NamesLineAndColumnOfEachMessageAndFails) {
    const BrokenFile& c = GetParam();
    const std::string dir = makeTempDir();
    const std::string file = dir + "/plugin-cfg.xml";
    writeFile(file, c.xml);
    const CfgToolRun run = runCfgTool({"check", file}, dir);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    std::string expected;
    // The line is taken by value, so the shared parameter keeps its {F} marks. The search restarts
    // at the front after each replacement and ends only because the path itself holds no {F}.
    for (std::string line : c.lines) {
        for (size_t at; (at = line.find("{F}")) != std::string::npos;) line.replace(at, 3, file);
        expected += line + "\n";
    }
    // Comparing the whole text also pins the order of the messages and catches an extra or
    // repeated one, which a substring search would miss.
    EXPECT_EQ(run.out, expected);
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Files, CfgToolCheckBroken,
    ::testing::Values(
        BrokenFile{"UnclosedEndTag",
                   "<Config>\n<ServerGroup Name=\"g\">\n</Config\n",
                   {"{F}:3:3: error: lib_sxp: sxpParse: Expected '>' token or ServerGroup; got 'Config'. line 3 of {F}",
                    "{F}: error: ov_config_parser: configParserParse: Failed to parse the config file {F}"}},
        BrokenFile{"MissingEquals",
                   "<Config>\n  <Log LogLevel \"Error\"/>\n</Config>\n",
                   {"{F}:2:17: error: lib_sxp: sxpParse: Expected '=' token; got 'Error'. line 2 of {F}",
                    "{F}: error: ov_config_parser: configParserParse: Failed to parse the config file {F}"}},
        BrokenFile{"UnterminatedValue",
                   "<Config>\n\t<Log Name=\"/tmp/x\n",
                   {"{F}:2:12: error: lib_sxp: sxpParse: File Lexer returned NULL. line 3 of {F}",
                    "{F}: error: ov_config_parser: configParserParse: Failed to parse the config file {F}"}},
        BrokenFile{"PortOutOfRange",
                   "<Config>\n" + group("", "<Transport Hostname=\"127.0.0.1\" Port=\"99999\" Protocol=\"http\"/>") +
                       "</Config>\n",
                   {"{F}:3:54: error: ov_config_parser: handleTransportStart: Port value '99999' is out of range "
                    "(1 to 65535)",
                    "{F}:3:22: error: lib_sxp: sxpParse: Start element returned FALSE for Transport. line 3 of {F}",
                    "{F}: error: ov_config_parser: configParserParse: Failed to parse the config file {F}"}},
        BrokenFile{"GroupWithoutServers",
                   "<Config>\n  <ServerGroup Name=\"empty\">\n  </ServerGroup>\n</Config>\n",
                   {"{F}:2:3: error: ov_config_parser: handleServerGroupEnd: Attempting to add a server group with "
                    "no servers",
                    "{F}:2:3: error: lib_sxp: sxpParse: End element returned FALSE for ServerGroup. line 3 of {F}",
                    "{F}: error: ov_config_parser: configParserParse: Failed to parse the config file {F}"}},
        BrokenFile{"RouteToUnknownGroup",
                   "<Config>\n" + group("") +
                       "  <VirtualHostGroup Name=\"v\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
                       "  <UriGroup Name=\"u\"><Uri Name=\"/*\"/></UriGroup>\n"
                       "  <Route VirtualHostGroup=\"v\" UriGroup=\"u\" ServerGroup=\"nowhere\"/>\n</Config>\n",
                   {"{F}:7:3: error: ov_config: configGetServerGroup: Failed to find server group for nowhere",
                    "{F}:7:3: error: ov_route: routeSetServerGroup: Attempted to set a NULL server group for route",
                    "{F}:7:3: error: ov_config_parser: resolveConfigRoutes: Failed to set the server group",
                    "{F}:1:1: error: lib_sxp: sxpParse: End element returned FALSE for Config. line 8 of {F}",
                    "{F}: error: ov_config_parser: configParserParse: Failed to parse the config file {F}"}}),
    ReadableName());

// Bad values that have a fallback are warnings and leave the exit status at 0. The XML declaration
// pushes the group down one line, so its CloneSeparator is reported at 3:25.
TEST(CfgToolCheck, ValidFileWithWarningsLoads) {
    const std::string dir = makeTempDir();
    const std::string file = dir + "/plugin-cfg.xml";
    writeFile(file, "<?xml version=\"1.0\"?>\n<Config RefreshInterval=\"-5\">\n" + group(" CloneSeparator=\"ab\"") +
                        "</Config>\n");
    const CfgToolRun run = runCfgTool({"check", file}, dir);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out,
              file +
                  ":2:9: warning: ov_config_parser: handleConfigStart: RefreshInterval value '-5' is out of range "
                  "(-1 to 2147483647), using the default 60\n" +
                  file +
                  ":3:25: warning: ov_config_parser: handleServerGroupStart: CloneSeparator 'ab' of server "
                  "group g is not one printable character other than a letter or digit, using ':'\n" +
                  file + ": OK\n");
    std::filesystem::remove_all(dir);
}

TEST(CfgToolCheck, MissingFileFailsAndBadUsageIsTwo) {
    const std::string dir = makeTempDir();
    const CfgToolRun missing = runCfgTool({"check", dir + "/none.xml"}, dir);
    EXPECT_EQ(missing.status, 1);
    // Only the start of the message is compared, so whatever follows "Can't open" may differ
    // between systems.
    EXPECT_NE(missing.out.find(dir + "/none.xml: error: lib_sxp: sxpCreate: Can't open"), std::string::npos)
        << missing.out;
    EXPECT_EQ(runCfgTool({"check"}, dir).status, 2);
    // Neither file exists, yet the status is 2 and not 1: a wrong number of files counts as a
    // usage error, not as a failed load.
    EXPECT_EQ(runCfgTool({"check", "a.xml", "b.xml"}, dir).status, 2);
    EXPECT_EQ(runCfgTool({"frobnicate", "a.xml"}, dir).status, 2);
    EXPECT_EQ(runCfgTool({}, dir).status, 2);
    std::filesystem::remove_all(dir);
}

}  // namespace
