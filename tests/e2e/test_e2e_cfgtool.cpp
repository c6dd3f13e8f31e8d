// orvane-cfg against the plug-in itself: what `explain` says the plug-in
// does with a request is what ap13d with the plug-in then does with it
// (appserver-sim back ends echo their name), and the web server's
// configuration test prints the same positioned messages as `check`.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "apache24_server.h"
#include "e2e_farm.h"
#include "http_client_raw.h"
#include "readable_name.h"

using namespace ap13test;
using namespace e2etest;

namespace {

// One finished run of orvane-cfg. The status stays -1 unless the process exited by itself, so a
// tool killed by a signal or a shell that could not be started never passes for an exit code.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Wraps text in single quotes so that the shell passes it on unchanged, including the semicolon in
// a rewritten URL. A single quote inside closes the string, adds an escaped quote and opens it
// again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs the tool through the shell and waits for it. Both output streams go to fixed files in dir,
// which each run overwrites, so they are read back before returning. Standard input is /dev/null,
// so the tool cannot wait for a terminal.
ToolRun runTool(const std::vector<std::string>& args, const std::string& dir) {
    std::string command = quoted(binaryPath("orvane-cfg"));
    for (const std::string& arg : args) command += " " + quoted(arg);
    command += " >" + quoted(dir + "/cfg.out") + " 2>" + quoted(dir + "/cfg.err") + " </dev/null";
    ToolRun run;
    const int raw = std::system(command.c_str());
    // system() returns a wait status, not the exit code, so it has to be unpacked; exit code 1
    // would otherwise show up as 256 on Linux.
    run.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = readFile(dir + "/cfg.out");
    run.err = readFile(dir + "/cfg.err");
    return run;
}

// The text of a top-level string member of explain's JSON ("" for null).
std::string jsonString(const std::string& json, const std::string& key) {
    // The line break and exactly two spaces tie the match to the top level: a member of the same
    // name nested deeper is indented further and is not found. A null has no opening quote after
    // the colon, so it ends up as "" too.
    const std::string start = "\n  \"" + key + "\": \"";
    const size_t at = json.find(start);
    if (at == std::string::npos) return "";
    const size_t from = at + start.size();
    // The value ends at the next quote; escapes are not undone, which is enough for outcome words
    // and server names.
    return json.substr(from, json.find('"', from) - from);
}

// The names listed in the balancing order.
std::vector<std::string> balancingOrder(const std::string& json) {
    std::vector<std::string> order;
    const std::string start = "\"order\": [";
    const size_t at = json.find(start);
    if (at == std::string::npos) return order;
    const size_t end = json.find(']', at);
    // Each round starts at an opening quote and leaves open on the closing one, so the step finds
    // the next name's opening quote. With ["alpha", "beta"] it collects alpha, then beta; the next
    // quote lies past the bracket, or is npos, and both end the loop.
    for (size_t open = json.find('"', at + start.size()); open < end; open = json.find('"', open + 1)) {
        const size_t close = json.find('"', open + 1);
        order.push_back(json.substr(open + 1, close - open - 1));
        open = close;
    }
    return order;
}

// One request described twice, as arguments for explain and as headers for ap13d. The two
// descriptions must say the same thing, or the test compares answers to different requests.
struct RequestCase {
    const char* name;
    std::string path;
    std::vector<std::string> explainArgs;  // besides --host and the path
    std::string headers;                   // the same request's headers for ap13d
    bool stopBeta = false;                 // beta's back end is down (explain: --down beta)
};
// GoogleTest finds this overload by argument lookup and prints the case name instead of the bytes
// of the struct.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class E2eCfgToolExplain : public ::testing::TestWithParam<RequestCase> {};

// Asks explain first, then sends the same request through the running web server and holds the
// reply against the prediction. No expected server is written down here, so a case passes whenever
// both sides agree.
TEST_P(E2eCfgToolExplain, PluginDoesWhatExplainSays) {
    const RequestCase& c = GetParam();
    E2eFarm farm;
    ASSERT_TRUE(farm.start()) << farm.startupErrors();
    std::vector<std::string> args = {"explain", farm.pluginCfg, "--json", "--host",
                                     "localhost:" + std::to_string(farm.web.port)};
    args.insert(args.end(), c.explainArgs.begin(), c.explainArgs.end());
    // The tool is told that beta is down and the back end is really stopped, so both work from the
    // same state. The farm is already up at this point, so the web server started while beta still
    // answered.
    if (c.stopBeta) {
        args.push_back("--down");
        args.push_back("beta");
        farm.stopSim(1);
    }
    // The path goes last, after the options that a case adds.
    args.push_back(c.path);
    const ToolRun explained = runTool(args, farm.web.dir);
    ASSERT_EQ(explained.status, 0) << explained.err;
    const std::string outcome = jsonString(explained.out, "outcome");
    const std::string first = jsonString(explained.out, "firstServer");

    auto reply = httpGet(farm.web.port, c.path, c.headers);
    ASSERT_TRUE(reply);
    // Without a route the web server answers by itself: it has no such file, hence 404, and the
    // body names no back end. There is no first server to compare, so the test ends here.
    if (outcome == "web-server") {
        EXPECT_EQ(reply->status(), 404) << reply->body;
        EXPECT_TRUE(echoedServer(reply->body).empty()) << reply->body;
        return;
    }
    // Any outcome other than the two known words stops the test here with the tool's whole output.
    ASSERT_EQ(outcome, "forwarded") << explained.out;
    EXPECT_EQ(reply->status(), 200) << reply->body;
    EXPECT_EQ(echoedServer(reply->body), first) << explained.out << reply->body;
    // failover is a bare JSON boolean, which jsonString cannot read because it looks for an
    // opening quote, so the text is searched directly.
    const bool failover = explained.out.find("\"failover\": true") != std::string::npos;
    // Checked in both directions: the back end must see $OVFO as TRUE when explain predicts a
    // failover, and must not see it as TRUE otherwise.
    EXPECT_EQ(echoedHeader(reply->body, "$OVFO") == "TRUE", failover) << explained.out << reply->body;
}

// The clone id follows the colon in the session id, in a cookie or in the path. SessionServerDown
// repeats the SessionCookie request with beta stopped, so the pair differs only in the state of
// the server that the session names.
INSTANTIATE_TEST_SUITE_P(Requests, E2eCfgToolExplain,
                         ::testing::Values(RequestCase{"SessionCookie",
                                                       "/app/a",
                                                       {"--cookie", "JSESSIONID=0000abc:c2"},
                                                       "Cookie: JSESSIONID=0000abc:c2\r\n"},
                                           RequestCase{"RewrittenUrl", "/app/a;jsessionid=0000abc:c1", {}, ""},
                                           RequestCase{"SessionServerDown",
                                                       "/app/a",
                                                       {"--cookie", "JSESSIONID=0000abc:c2"},
                                                       "Cookie: JSESSIONID=0000abc:c2\r\n",
                                                       true},
                                           RequestCase{"NoRoute", "/elsewhere/a", {}, ""}),
                         ReadableName());

// Four requests without a session make two full rounds over two servers, so the test sees the
// order repeat and not just one switch.
TEST(E2eCfgToolExplainBalancing, RequestsGoRoundTheOrderExplainGives) {
    E2eFarm farm;
    ASSERT_TRUE(farm.start()) << farm.startupErrors();
    const ToolRun explained =
        runTool({"explain", farm.pluginCfg, "--json", "--host", "localhost", "/app/x"}, farm.web.dir);
    ASSERT_EQ(explained.status, 0) << explained.err;
    const std::vector<std::string> order = balancingOrder(explained.out);
    ASSERT_EQ(order.size(), 2u) << explained.out;
    std::vector<std::string> served;
    for (int i = 0; i < 4; ++i) {
        auto reply = httpGet(farm.web.port, "/app/x" + std::to_string(i));
        ASSERT_TRUE(reply);
        served.push_back(echoedServer(reply->body));
    }
    // The cycle starts at a random server in each process.
    const size_t start = served[0] == order[0] ? 0 : 1;
    // If order is alpha, beta and the first reply came from beta, start is 1 and the expected
    // servers are beta, alpha, beta, alpha. A first reply from neither server also gives start 1
    // and then fails at index 0.
    for (size_t i = 0; i < served.size(); ++i) EXPECT_EQ(served[i], order[(start + i) % order.size()]) << i;
}

// A plug-in configuration and the exit status expected both from the tool's check and from the web
// server's configuration test.
struct ConfigTestCase {
    const char* name;
    std::string xml;
    int status;
};
void PrintTo(const ConfigTestCase& c, std::ostream* os) { *os << c.name; }

// The first file must produce messages and still pass with status 0. The second has a port above
// 65535, the highest TCP port, and must fail with 1. Each file needs at least one message, because
// checkLines rejects an empty list.
const ConfigTestCase CONFIG_TEST_CASES[] = {
    {"GoodWithWarnings",
     "<?xml version=\"1.0\"?>\n<Config RefreshInterval=\"-5\">\n  <ServerGroup Name=\"g\" CloneSeparator=\"ab\">\n"
     "    <Server Name=\"a\"><Transport Hostname=\"127.0.0.1\" Port=\"9080\" Protocol=\"http\"/></Server>\n"
     "  </ServerGroup>\n</Config>\n",
     0},
    {"Broken",
     "<?xml version=\"1.0\"?>\n<Config>\n  <ServerGroup Name=\"g\">\n"
     "    <Server Name=\"a\"><Transport Hostname=\"127.0.0.1\" Port=\"99999\" Protocol=\"http\"/></Server>\n"
     "  </ServerGroup>\n</Config>\n",
     1},
};

// What `orvane-cfg check` says about the file, without its closing "OK".
std::vector<std::string> checkLines(const std::string& file, const std::string& dir, int status) {
    const ToolRun checked = runTool({"check", file}, dir);
    // EXPECT is used because GoogleTest's ASSERT macros return without a value and do not compile
    // in a function that returns one.
    EXPECT_EQ(checked.status, status) << checked.out;
    std::vector<std::string> lines;
    std::istringstream in(checked.out);
    for (std::string line; std::getline(in, line);)
        if (line != file + ": OK") lines.push_back(line);
    // With no lines the callers' loops would compare nothing and pass, so an empty result counts
    // as a failure.
    EXPECT_FALSE(lines.empty());
    return lines;
}

class E2eCfgToolConfigTest : public ::testing::TestWithParam<ConfigTestCase> {};

// The farm is never started: only its two configuration files are written, and ap13d -t reads them
// and exits.
TEST_P(E2eCfgToolConfigTest, Ap13dTestPrintsTheCheckMessages) {
    const ConfigTestCase& c = GetParam();
    E2eFarm farm;
    FarmSettings settings;
    writeFile(farm.web.confPath, farm.web.configText(farm.hostSettings(settings)));
    writeFile(farm.pluginCfg, c.xml);
    std::string console;
    const int rc = runProgram({binaryPath("ap13d"), "-t", "-f", farm.web.confPath}, 10000, &console);
    EXPECT_EQ(rc, c.status) << console;
    // getline removed the line break and the search adds it again, so a message must match up to
    // its end. The server may put its own text in front of it or print further lines.
    for (const std::string& line : checkLines(farm.pluginCfg, farm.web.dir, c.status))
        EXPECT_NE(console.find(line + "\n"), std::string::npos) << line << "\n" << console;
    // The server's own verdict must appear for the file with mere warnings and must be missing for
    // the broken one.
    EXPECT_EQ(console.find("Syntax OK") != std::string::npos, c.status == 0) << console;
}

TEST_P(E2eCfgToolConfigTest, Apache24TestPrintsTheCheckMessages) {
    if (apache24ModulePath().empty()) GTEST_SKIP() << "mod_app_server_http24.so was not built (no apxs)";
    const ConfigTestCase& c = GetParam();
    Apache24Server web;
    // The server and the tool get the same path, so lines that mention the file can match word for
    // word.
    const std::string file = web.dir + "/plugin-cfg.xml";
    writeFile(file, c.xml);
    Apache24Settings host;
    host.pluginConfig = file;
    std::string console;
    EXPECT_EQ(web.configTest(host, &console), c.status) << console;
    for (const std::string& line : checkLines(file, web.dir, c.status))
        EXPECT_NE(console.find(line + "\n"), std::string::npos) << line << "\n" << console;
}

// Both tests of the suite run with every file of the table, so a new entry is checked against both
// web servers.
INSTANTIATE_TEST_SUITE_P(Files, E2eCfgToolConfigTest, ::testing::ValuesIn(CONFIG_TEST_CASES), ReadableName());

}  // namespace
