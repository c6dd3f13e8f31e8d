// No input breaks the loader: every prefix of a valid file and a set of
// corrupted files each give a clean success or a clean failure with an
// error message naming a line.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "config_test_util.h"
#include "log_capture.h"
#include "ov_config.h"
#include "ov_list.h"
#include "ov_route.h"
#include "ov_server.h"
#include "ov_server_group.h"
#include "ov_uri.h"
#include "readable_name.h"

namespace {

// The shipped example, with its log moved into dir, or without its Log
// element (damage to the log's name would put files anywhere).
std::string exampleIn(const TempDir& dir, bool withLog = true) {
    // The example is read from the source tree, so ORV_SOURCE_DIR has to be defined at compile
    // time.
    std::string text = readFile(std::string(ORV_SOURCE_DIR) + "/examples/plugin-cfg.xml");
    size_t start = text.find("<Log ");
    if (start == std::string::npos) return text;
    // Searching for "/>" from the Log element's start finds that element's own end. The added 2
    // takes in those two characters, so nothing of the element stays behind.
    if (!withLog) return text.erase(start, text.find("/>", start) + 2 - start);
    // The search begins at the Log element, so a Name attribute of an earlier element is not hit.
    // The 6 skips the characters of Name=" and leaves at on the first character of the value,
    // which is replaced up to its closing quote.
    size_t at = text.find("Name=\"", start) + 6;
    return text.replace(at, text.find('"', at) - at, dir.path() + "/plugin.log");
}

// Loads text; a failure must carry status 3 or 4 and exactly one parser
// message that names a line.  Messages go to the capture, or to the
// example's own log file once its Log element has been read.
bool loadsCleanly(const TempDir& dir, const std::string& text, const std::string& label) {
    LogCapture capture(LOG_ERROR);
    const std::string logFile = dir.path() + "/plugin.log";
    // Callers load hundreds of texts with one directory. A log left by an earlier load would add
    // its parser message to this one's count.
    std::remove(logFile.c_str());
    std::string file = dir.write("c.xml", text);
    LoadedConfig loaded(file);
    if (loaded.ok()) {
        EXPECT_NE(loaded.config(), nullptr) << label;
        return true;
    }
    // Both statuses are accepted here; tests that care which of the two it is must check the
    // status themselves.
    EXPECT_TRUE(loaded.status() == 3 || loaded.status() == 4) << label;
    std::vector<std::string> lines = capture.lines();
    std::istringstream written(readFile(logFile));
    // The log may switch to the file halfway through a load, so both places are merged before
    // counting. If the file was never created, the count rests on the captured lines alone.
    for (std::string line; std::getline(written, line);) lines.push_back(line);
    int located = 0;
    // A message counts only if one line holds all three pieces: the parser's prefix, a line number
    // and the path of the file just written. Zero would mean a silent failure, two a failure
    // reported twice.
    for (const std::string& line : lines)
        if (line.find("lib_sxp: sxpParse: ") != std::string::npos && line.find(" line ") != std::string::npos &&
            line.find(" of " + file) != std::string::npos)
            ++located;
    EXPECT_EQ(located, 1) << label;
    return false;
}

TEST(ConfigRobustness, ExampleLoads) {
    TempDir dir;
    LogCapture capture(LOG_ERROR);
    LoadedConfig loaded(dir.write("plugin-cfg.xml", exampleIn(dir)));
    ASSERT_TRUE(loaded.ok());
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(capture.lines().empty()) << capture.lines().front();
    Config* config = loaded.config();
    ServerGroup* shop = configGetServerGroup(config, "shop_cluster");
    // A fatal check, because the calls below take the group's pointer.
    ASSERT_NE(shop, nullptr);
    EXPECT_EQ(serverGroupGetNumServers(shop), 4);
    EXPECT_EQ(serverGroupGetNumPrimaryServers(shop), 3);
    EXPECT_EQ(serverGroupGetNumBackupServers(shop), 1);
    // The iterator starts out null and is carried from the first call to each next call; the walk
    // ends when a null route comes back.
    ListElement* iter = nullptr;
    int routes = 0;
    for (Route* r = configGetFirstRoute(config, &iter); r; r = configGetNextRoute(config, &iter)) {
        EXPECT_NE(routeGetServerGroup(r), nullptr);
        ++routes;
    }
    EXPECT_EQ(routes, 5);
}

// A compact file with every element kind, cut at every byte.
TEST(ConfigRobustness, EveryPrefixOfAValidFile) {
    TempDir dir;
    std::string text = readFile(configFixture("all_elements.xml"));
    // LOGFILE is a placeholder of 7 characters in the fixture. Without the replacement the load
    // would log to a path outside the temporary directory.
    text.replace(text.find("LOGFILE"), 7, dir.path() + "/plugin.log");
    // If the whole file did not load, the comparison of the prefixes below would mean nothing.
    ASSERT_TRUE(loadsCleanly(dir, text, "whole file"));
    // The offset just past the last closing tag. If that tag starts at byte 500, complete is 509:
    // prefixes of 0 to 508 bytes must fail, and from 509 on only trailing text is missing, so they
    // must load.
    const size_t complete = text.rfind("</Config>") + std::string("</Config>").size();
    for (size_t length = 0; length < text.size(); ++length) {
        bool ok = loadsCleanly(dir, text.substr(0, length), "prefix " + std::to_string(length));
        EXPECT_EQ(ok, length >= complete) << "prefix " << length;
    }
}

// Builds balanced text: a depth of 2 gives Config around two nested Extras elements. Opening tags
// all come before the closing ones, so the parser really holds depth elements open at once.
std::string deepNesting(int depth) {
    std::string text = "<Config>";
    for (int i = 0; i < depth; ++i) text += "<Extras>";
    for (int i = 0; i < depth; ++i) text += "</Extras>";
    return text + "</Config>";
}

// The loads field is the result expected of loadsCleanly. Some odd files are meant to load, so a
// case here is not bound to fail.
struct CorruptCase {
    const char* label;
    std::string text;
    bool loads;
};
// GoogleTest prints parameters through this function. Only the label is written, since text can be
// more than a megabyte long.
void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.label; }

class CorruptFileTest : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(CorruptFileTest, CleanResult) {
    TempDir dir;
    EXPECT_EQ(loadsCleanly(dir, GetParam().text, GetParam().label), GetParam().loads);
}

// A complete group with one server. Cases below cut it at fixed offsets: the last 14 characters
// are the closing ServerGroup tag, and the first 30 end just after the opening "<Server ".
// Changing this text means checking both numbers.
const std::string GROUP =
    "<ServerGroup Name=\"g\"><Server Name=\"s\"><Transport Hostname=\"127.0.0.1\" "
    "Port=\"1\"/></Server></ServerGroup>";

// The NUL case appends a '\0' character to a std::string, because a NUL within a plain literal
// would end the text there. Cutting 14 characters off GROUP reopens the group so that a primary
// list can be put in before it is closed again.
INSTANTIATE_TEST_SUITE_P(
    Cases, CorruptFileTest,
    ::testing::Values(
        CorruptCase{"emptyFile", "", false}, CorruptCase{"loneOpen", "<", false},
        CorruptCase{"unbalancedGroup", "<Config><UriGroup Name=\"u\"></Config>", false},
        CorruptCase{"unclosedServer", "<Config><ServerGroup Name=\"g\"><Server Name=\"s\">", false},
        CorruptCase{"closeWithoutOpen", "<Config></Server></Config>", false},
        CorruptCase{"strayQuoteRunsToEnd", "<Config RefreshInterval=\"60><Log/></Config>", false},
        CorruptCase{"quotedAttributeName", "<Config \"x\"></Config>", false},
        CorruptCase{"valueWithoutAttribute", "<Config =\"x\"></Config>", false},
        CorruptCase{"nulInsideGroup",
                    std::string("<Config>") + GROUP.substr(0, 30) + '\0' + GROUP.substr(30) + "</Config>", false},
        CorruptCase{"megabyteAttribute",
                    "<Config><Property Name=\"p\" Value=\"" + std::string(1 << 20, 'v') + "\"/></Config>", false},
        CorruptCase{"megabyteName", "<Config><" + std::string(1 << 20, 'n') + "/></Config>", false},
        CorruptCase{"deepNesting", deepNesting(20000), true},
        CorruptCase{"deepNestingUnclosed",
                    "<Config>" + std::string(20000 * 8, ' ')
                                     .replace(0, 0,
                                              [] {
                                                  // Replacing zero characters at offset 0 inserts, so
                                                  // the result is 20000 opening tags of 8 characters
                                                  // each, followed by 160000 blanks and no closing
                                                  // tag.
                                                  std::string s;
                                                  for (int i = 0; i < 20000; ++i) s += "<Extras>";
                                                  return s;
                                              }()),
                    false},
        CorruptCase{"nestedGroupsOfOneKind",
                    "<Config><UriGroup Name=\"a\"><UriGroup Name=\"b\"></UriGroup></UriGroup></Config>", false},
        CorruptCase{"serverInsideTransport",
                    "<Config><ServerGroup Name=\"g\"><Server Name=\"s\"><Transport Hostname=\"127.0.0.1\" "
                    "Port=\"1\"><Server Name=\"t\"/></Transport></Server></ServerGroup></Config>",
                    false},
        CorruptCase{"clusterAddressInPrimaryList",
                    "<Config>" + GROUP.substr(0, GROUP.size() - 14) +
                        "<PrimaryServers><ClusterAddress Name=\"s\"/></PrimaryServers></ServerGroup></Config>",
                    true},
        CorruptCase{"transportInPrimaryList",
                    "<Config IgnoreDNSFailures=\"true\">" + GROUP.substr(0, GROUP.size() - 14) +
                        "<PrimaryServers><Server Name=\"s\"><Transport Hostname=\"x.invalid\" "
                        "Port=\"1\"/></Server></PrimaryServers></ServerGroup></Config>",
                    true},
        CorruptCase{"propertyAfterTransport", "<Config>" + GROUP + "<Property Name=\"a\" Value=\"b\"/></Config>", true},
        CorruptCase{"binaryGarbage", std::string("\x01\x02<\xfe\x80>\x7f", 7), false}),
    ReadableName());

// Random damage to the example: flipped, inserted and deleted bytes.
TEST(ConfigRobustness, RandomlyDamagedFiles) {
    TempDir dir;
    const std::string text = exampleIn(dir, false);
    // The fixed seed gives the same sequence on each run, so a round number in a failure message
    // is enough to reproduce the damage.
    std::mt19937 random(20240521);
    // The array holds a NUL on purpose. Subtracting 1 from its size leaves out only the
    // terminating NUL, so the 12 listed characters are equally eligible.
    const char interesting[] = "<>/=\"!-?\0 \nA";
    for (int round = 0; round < 400; ++round) {
        std::string damaged = text;
        int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            // The modulo needs a text that is not empty. At most three earlier edits, each
            // removing up to 40 bytes, come before this one, so the example must be longer than
            // 120 bytes.
            size_t at = random() % damaged.size();
            char c = interesting[random() % (sizeof interesting - 1)];
            switch (random() % 3) {
                case 0:
                    damaged[at] = c;
                    break;
                case 1:
                    damaged.insert(at, 1, c);
                    break;
                default:
                    // Removes 1 to 40 bytes; erase stops at the end of the string when fewer are
                    // left.
                    damaged.erase(at, 1 + random() % 40);
                    break;
            }
        }
        // The result is ignored because some damage, such as a changed byte in a comment, leaves a
        // valid file. The expectations inside loadsCleanly do the checking.
        loadsCleanly(dir, damaged, "round " + std::to_string(round));
    }
}

}  // namespace
