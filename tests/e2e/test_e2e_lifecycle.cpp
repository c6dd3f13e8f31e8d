// The plug-in's life inside ap13d: initialised once at start and once per
// graceful restart, its configuration re-read when the file changes, a
// broken configuration refused by `ap13d -t`, and its own log file.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>

#include "e2e_farm.h"
#include "http_client_raw.h"
#include "readable_name.h"

using namespace ap13test;
using namespace e2etest;

namespace {

// Runs ap13d with the plug-in and judges its behaviour by HTTP answers and by lines in two logs,
// the web server's error log and the plug-in's own. The first two tests count the initialisation
// line to tell a restart, which adds one, from a configuration reload, which does not. The
// parameterised tests run the configuration check over good and bad files, comparing exit code and
// console text, and verify format, process id and level of the plug-in's log lines. Each test
// builds its own E2eFarm, so logs and counts start afresh.
const char initLine[] = "Initializing the Orvane Plugin";
const char resumed[] = "configured -- resuming normal operations";

// Asks until the answer has `status` (a reload is seen by the next request
// after the refresh interval), within a few seconds.
std::optional<HttpReply> getUntil(int port, const std::string& path, int status) {
    // At most 100 tries with 50 ms between them, so about five seconds plus the time the requests
    // take.
    std::optional<HttpReply> reply;
    for (int i = 0; i < 100; ++i) {
        reply = httpGet(port, path);
        // No reply at all ends the wait at once, so a dropped connection reaches the caller
        // instead of being hidden by a retry.
        if (!reply || reply->status() == status) return reply;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // After the last try this is a reply with the wrong status, so callers must still check the
    // status themselves.
    return reply;
}

TEST(E2eLifecycle, GracefulRestartReinitialisesThePluginOnceAndKeepsServing) {
    E2eFarm farm;
    ASSERT_TRUE(farm.start()) << farm.startupErrors();
    auto before = httpGet(farm.web.port, "/app/before");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status(), 200);
    // Two configuration passes at start, but the plug-in starts once.
    EXPECT_EQ(countLines(readFile(farm.web.errorLog), initLine), 1u) << readFile(farm.web.errorLog);
    EXPECT_EQ(countLines(farm.pluginLogText(), "PLUGIN: Plugins loaded."), 1u);

    // SIGUSR1 asks for a graceful restart. The error log keeps its earlier lines, so the counts
    // add up: the second "resuming" line marks the end of the restart, and the initialisation line
    // goes from 1 to 2.
    farm.web.process.signal(SIGUSR1);
    ASSERT_TRUE(waitForFileLines(farm.web.errorLog, resumed, 2, 10000)) << readFile(farm.web.errorLog);
    auto after = getUntil(farm.web.port, "/app/after", 200);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status(), 200) << "the same port serves on";
    EXPECT_FALSE(echoedServer(after->body).empty());
    EXPECT_EQ(countLines(readFile(farm.web.errorLog), initLine), 2u) << readFile(farm.web.errorLog);
    EXPECT_EQ(countLines(farm.pluginLogText(), "PLUGIN: Plugins loaded."), 2u) << "the log is opened again";
    EXPECT_EQ(countLines(farm.pluginLogText(), "ERROR:"), 0u) << farm.pluginLogText();
    auto declined = httpGet(farm.web.port, "/index.html");
    ASSERT_TRUE(declined);
    EXPECT_EQ(declined->status(), 200);
}

TEST(E2eLifecycle, ChangedPluginConfigIsPickedUpWithoutARestart) {
    E2eFarm farm;
    FarmSettings settings;
    // The short interval lets the changed file be noticed well within the time getUntil allows.
    settings.refreshInterval = 1;
    ASSERT_TRUE(farm.start(settings)) << farm.startupErrors();
    auto routed = httpGet(farm.web.port, "/app/x");
    ASSERT_TRUE(routed);
    EXPECT_EQ(routed->status(), 200);
    // The 404 before the change proves that a later 200 for /shop/ comes from the new file.
    auto notYet = httpGet(farm.web.port, "/shop/x");
    ASSERT_TRUE(notYet);
    EXPECT_EQ(notYet->status(), 404);

    std::string xml = farm.pluginConfigXml(settings);
    xml.replace(xml.find("/app/*"), 6, "/shop/*");
    farm.writePluginConfig(xml);
    auto shop = getUntil(farm.web.port, "/shop/x", 200);
    ASSERT_TRUE(shop);
    EXPECT_EQ(shop->status(), 200) << "the new route is used";
    EXPECT_FALSE(echoedServer(shop->body).empty());
    auto old = httpGet(farm.web.port, "/app/x");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status(), 404) << "the old route is gone";
    EXPECT_EQ(countLines(readFile(farm.web.errorLog), initLine), 1u) << "no restart";
    EXPECT_EQ(countLines(farm.pluginLogText(), "ERROR:"), 0u) << farm.pluginLogText();
}

// The xml value "valid" is a marker, not XML: it asks for the farm's own generated configuration.
// Other text is written as it stands, except that LOGFILE becomes the path of this farm's plug-in
// log.
struct CheckCase {
    const char* name;
    std::string xml;  // "" = no file at all
    int exitCode;
    std::vector<std::string> messages;  // PATH stands for the configuration file
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class E2eConfigCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(E2eConfigCheck, ConfigTestJudgesThePluginConfiguration) {
    const CheckCase& c = GetParam();
    E2eFarm farm;
    FarmSettings settings;
    settings.sims = {{"alpha", "c1"}};
    ASSERT_TRUE(farm.startSims(settings.sims));
    // The web server is never started in this test, so its configuration file is written directly
    // for the check run to read.
    writeFile(farm.web.confPath, farm.web.configText(farm.hostSettings(settings)));
    if (c.xml == "valid")
        farm.writePluginConfig(farm.pluginConfigXml(settings));
    else if (!c.xml.empty()) {
        std::string xml = c.xml;
        // Naming this farm's own log makes the last check meaningful: a check run that opened the
        // configured log and wrote to it would be caught there.
        const size_t log = xml.find("LOGFILE");
        if (log != std::string::npos) xml.replace(log, 7, farm.pluginLog);
        writeFile(farm.pluginCfg, xml);
    }
    std::string errors;
    int rc = runProgram({binaryPath("ap13d"), "-t", "-f", farm.web.confPath}, 10000, &errors);
    EXPECT_EQ(rc, c.exitCode) << c.name << "\n" << errors;
    // The message is copied because PATH is replaced in it. Only the first PATH is replaced, so a
    // message may hold one at most.
    for (std::string message : c.messages) {
        size_t at = message.find("PATH");
        if (at != std::string::npos) message.replace(at, 4, farm.pluginCfg);
        EXPECT_NE(errors.find(message), std::string::npos) << c.name << ": " << message << "\n" << errors;
    }
    // The check reports on the console; the live server's plug-in log is
    // neither created nor written.
    EXPECT_TRUE(readFile(farm.pluginLog).empty()) << c.name << "\n" << readFile(farm.pluginLog);
}

const char unableToInit[] = "mod_app_server_http: as_init: unable to initialize orvane";

INSTANTIATE_TEST_SUITE_P(
    Files, E2eConfigCheck,
    ::testing::Values(
        CheckCase{"Valid", "valid", 0, {"Syntax OK"}},
        CheckCase{"Missing", "", 1, {"ov_common: orvaneUpdateConfig: Failed to stat plugin config file", unableToInit}},
        CheckCase{"MalformedXml",
                  "<Config>\n<ServerGroup Name=\"g\">\n</Config\n",
                  1,
                  {"line 3 of PATH", "ov_config_parser: configParserParse: Failed to parse the config file PATH",
                   unableToInit}},
        CheckCase{"RouteToUnknownGroup",
                  "<Config>\n<VirtualHostGroup Name=\"v\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
                  "<UriGroup Name=\"u\"><Uri Name=\"/*\"/></UriGroup>\n"
                  "<Route VirtualHostGroup=\"v\" UriGroup=\"u\" ServerGroup=\"nowhere\"/>\n</Config>\n",
                  1,
                  {"ov_config_parser: configParserParse: Failed to parse the config file PATH", unableToInit}},
        CheckCase{
            "ReasonAfterTheLogElement",
            "<Config>\n<Log LogLevel=\"Error\" Name=\"LOGFILE\"/>\n<ServerGroup Name=\"g\">\n"
            "<Server Name=\"a\"><Transport Hostname=\"127.0.0.1\" Port=\"99999\" Protocol=\"http\"/>"
            "</Server>\n</ServerGroup>\n</Config>\n",
            1,
            {"handleTransportStart: Port value '99999' is out of range (1 to 65535)", "line 4 of PATH", unableToInit}}),
    ReadableName());

// The rank must equal what levelRank() gives for the level's upper-case name, since the test
// compares the two.
struct LogCase {
    const char* level;  // LogLevel attribute
    int rank;           // its number: lines up to it are written
};
void PrintTo(const LogCase& c, std::ostream* os) { *os << c.level; }

// The rank is the position in the table, from PLUGIN at 0 to TRACE at 6, so "STATS" gives 3. The
// loop bound has to follow the length of the table.
int levelRank(const std::string& name) {
    static const char* const names[] = {"PLUGIN", "ERROR", "WARNING", "STATS", "DETAIL", "DEBUG", "TRACE"};
    for (int i = 0; i < 7; ++i)
        if (name == names[i]) return i;
    // An unknown name ranks above every real level and so fails the "above the level" check.
    return 99;
}

class E2ePluginLog : public ::testing::TestWithParam<LogCase> {};

// "[dd/Mon/yyyy:hh:mm:ss.fffff] pppppppp tttttttt - LEVEL: message"
const std::regex logLine(
    R"(\[\d{2}/(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/\d{4}:\d{2}:\d{2}:\d{2}\.\d{5}\] )"
    R"(([0-9a-f]{8}) [0-9a-f]{8} - (PLUGIN|ERROR|WARNING|STATS|DETAIL|DEBUG|TRACE): (.*))");

// A newline at the end of the text adds no empty last line, but an empty line in the middle is
// kept and then fails the format check.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Gives the form the log uses for process ids, eight lower-case digits padded with zeros, so the
// two compare as text: 4660 becomes "00001234".
std::string hex8(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(pid));
    return text;
}

TEST_P(E2ePluginLog, LinesHaveTheExactFormatAndTheFileStartsWithTheBanner) {
    const LogCase& c = GetParam();
    E2eFarm farm;
    FarmSettings settings;
    settings.logLevel = c.level;
    settings.groupAttributes = "RemoveSpecialHeaders=\"true\"";
    ASSERT_TRUE(farm.start(settings)) << farm.startupErrors();
    // An error (a restricted header from the browser), and errors and
    // statistics of servers that are gone, written by the serving child.
    auto spoofed = httpGet(farm.web.port, "/app/x", "$OVRA: 10.9.9.9\r\n");
    ASSERT_TRUE(spoofed);
    farm.stopSim(0);
    farm.stopSim(1);
    auto down = httpGet(farm.web.port, "/app/y");
    ASSERT_TRUE(down);
    // With the simulators stopped no server can take the request, so the answer has to be a server
    // error.
    EXPECT_GE(down->status(), 500);

    const auto lines = splitLines(farm.pluginLogText());
    const char* const banner[] = {"Plugins loaded.",
                                  "--------------------System Information-----------------------",
                                  "Bld version: ",
                                  "Bld date: ",
                                  "Webserver: ap13d/",
                                  "OS : ",
                                  "Hostname = ",
                                  "NOFILES = hard: ",
                                  "MAX COREFILE SZ = hard: ",
                                  "DATA = hard: ",
                                  "--------------------------------------------------------------"};
    // At least one line must follow the banner, and the loop below relies on this size when it
    // indexes lines.
    ASSERT_GT(lines.size(), std::size(banner)) << farm.pluginLogText();
    const std::string parent = hex8(farm.web.process.pid());
    for (size_t i = 0; i < std::size(banner); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, logLine)) << lines[i];
        EXPECT_EQ(m[3], "PLUGIN") << lines[i];
        // rfind with position 0 matches only at the start, so each banner entry is a prefix and
        // the values after it may vary by machine and build.
        EXPECT_EQ(m[4].str().rfind(banner[i], 0), 0u) << "banner line " << i << ": " << lines[i];
        EXPECT_EQ(m[2], parent) << "the parent initialises the plug-in: " << lines[i];
    }
    size_t errors = 0, atLevel = 0;
    for (size_t i = std::size(banner); i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, logLine)) << "line " << i << ": " << lines[i];
        EXPECT_NE(m[2], parent) << "requests are served by a child: " << lines[i];
        errors += m[3] == "ERROR" ? 1 : 0;
        // Counting lines exactly at the configured level shows that the level is reached; without
        // it, a log that was merely too quiet would pass the upper limit below.
        atLevel += levelRank(m[3]) == c.rank ? 1 : 0;
        EXPECT_LE(levelRank(m[3]), c.rank) << "above the level: " << lines[i];
    }
    EXPECT_EQ(countLines(farm.pluginLogText(),
                         "ERROR: mod_app_server_http: cb_get_headers: Skipping header name '$OVRA'; "
                         "This is a restricted Orvane header"),
              1u);
    EXPECT_GE(errors, 2u) << "the restricted header and the failed request";
    EXPECT_GT(atLevel, 0u) << farm.pluginLogText();
}

// With rank 1 a WARNING line (2) fails the test; with rank 3 it passes and a DETAIL line (4)
// fails. PLUGIN lines, rank 0, are allowed at both.
INSTANTIATE_TEST_SUITE_P(Levels, E2ePluginLog, ::testing::Values(LogCase{"Error", 1}, LogCase{"Stats", 3}),
                         ReadableName());

}  // namespace
