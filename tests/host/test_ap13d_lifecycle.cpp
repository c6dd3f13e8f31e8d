// ap13d's life as Apache 1.3 leads it: configuration check (-t), two
// configuration passes at start, initializers and child hooks, graceful
// restart (SIGUSR1), restart (SIGHUP), stop (SIGTERM), and configuration
// errors with file and line.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "ap13_server.h"
#include "http_client_raw.h"
#include "readable_name.h"

using namespace ap13test;

namespace {

// Waits until `file` has `count` lines containing `needle`.
bool waitForLines(const std::string& file, const std::string& needle, size_t count, int timeoutMs = 5000) {
    // Each pass reads the whole file again, and 5000 ms allows 250 passes of 20 ms. The count is a
    // minimum, so the file may already hold more matching lines when this returns; tests that need
    // an exact number count again afterwards.
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (countLines(readFile(file), needle) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// True for whatever stat can reach, directories included. Every stat failure counts as absent, not
// only a missing file.
bool fileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The path and the line number are known only once a test has produced its configuration, so a
// message carries the placeholders LINE and FILE and the test fills them in.
struct CheckCase {
    const char* name;
    std::string extra;  // appended to a valid configuration
    int exitCode;
    std::string message;  // "" when not checked; LINE is the line of the extra directive
};
// googletest finds this by argument-dependent lookup and prints the case's name in failure
// messages; without it the struct would be shown as raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class Ap13dCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Ap13dCheck, ConfigTestExitsWithStatusAndMessage) {
    const CheckCase& c = GetParam();
    Ap13dServer server;
    // Only the configuration text and the paths come from the server object. It is not started:
    // the program is run directly, because -t has to end by itself.
    std::string base = server.configText(Ap13dSettings{});
    size_t line = static_cast<size_t>(std::count(base.begin(), base.end(), '\n')) + 1;
    writeFile(server.confPath, base + c.extra);
    std::string errors;
    int rc = runProgram({binaryPath("ap13d"), "-t", "-f", server.confPath}, 10000, &errors);
    EXPECT_EQ(rc, c.exitCode) << errors;
    std::string expected = c.message;
    // LINE is replaced before FILE, so that a path which happens to contain "LINE" is not altered
    // once it has been inserted. Both placeholders are four characters long, and a message without
    // them stays as it is.
    size_t at = expected.find("LINE");
    if (at != std::string::npos) expected.replace(at, 4, std::to_string(line));
    at = expected.find("FILE");
    if (at != std::string::npos) expected.replace(at, 4, server.confPath);
    EXPECT_NE(errors.find(expected), std::string::npos) << errors;
    if (c.exitCode == 0) {
        // Both configuration passes ran the module's initializer.
        EXPECT_EQ(countLines(readFile(server.hookLog), "init generation=0"), 2u);
        EXPECT_EQ(countLines(readFile(server.hookLog), "child_init"), 0u) << "-t starts no children";
    }
}

// Only Valid expects status 0, so only it reaches the hook log checks. MissingModule names a file
// that cannot be loaded, while WrongSymbol names the real module file with a structure it lacks.
// Cases without LINE and FILE look for a fragment and leave the text around it free.
INSTANTIATE_TEST_SUITE_P(
    Configurations, Ap13dCheck,
    ::testing::Values(CheckCase{"Valid", "", 0, "Syntax OK"},
                      CheckCase{"UnknownDirective", "Bogus on\n", 1,
                                "Syntax error on line LINE of FILE:\nInvalid command 'Bogus', perhaps misspelled"},
                      CheckCase{"ModuleDirectiveArguments", "EchoGreeting one two\n", 1,
                                "Syntax error on line LINE of FILE:\nEchoGreeting takes one argument, a greeting text"},
                      CheckCase{"ModuleDirectiveError", "EchoHookLog relative.log\n", 1,
                                "EchoHookLog needs an absolute path"},
                      CheckCase{"MissingModule", "LoadModule x_module nowhere/mod_x.so\n", 1, "Cannot load "},
                      CheckCase{"WrongSymbol", "LoadModule no_such_module " + modulePath("mod_ap13_echo.so") + "\n", 1,
                                "Can't locate API module structure `no_such_module'"},
                      CheckCase{"BadNumber", "Timeout soon\n", 1, "Timeout must be a number"},
                      CheckCase{"BadListen", "Listen 127.0.0.1:99999\n", 1, "Listen: invalid port"}),
    ReadableName());

// A configuration test is what a module's initializer can tell apart from a
// real start, what it says reaches the console, and the live server's log
// files are left alone.
TEST(Ap13dStart, ConfigTestIsToldToModulesAndShowsTheirMessagesOnTheConsole) {
    Ap13dServer server;
    writeFile(server.confPath, server.configText(Ap13dSettings{}));
    std::string console;
    // The check has to run before the real start: both write to the same hook log, and the tests
    // for absent log files mean something only while no server has created them.
    ASSERT_EQ(runProgram({binaryPath("ap13d"), "-t", "-f", server.confPath}, 10000, &console), 0) << console;
    std::string hooks = readFile(server.hookLog);
    EXPECT_EQ(countLines(hooks, "init generation=0 configtest=1"), 2u) << hooks;
    EXPECT_EQ(countLines(console, "echo module: init generation=0 on standard error"), 2u) << console;
    EXPECT_EQ(countLines(console, "echo module: init generation=0 through the error log"), 2u) << console;
    EXPECT_FALSE(fileExists(server.errorLog)) << "-t opened the ErrorLog";
    EXPECT_FALSE(fileExists(server.accessLog)) << "-t opened the TransferLog";
    EXPECT_FALSE(fileExists(server.dir + "/ap13d.pid"));

    ASSERT_TRUE(server.start());
    ASSERT_TRUE(waitForLines(server.hookLog, "child_init", 1));
    hooks = readFile(server.hookLog);
    // The two configtest=1 lines of the earlier check are still in this file, so the needle
    // includes configtest=0 to count the real start alone.
    EXPECT_EQ(countLines(hooks, "init generation=0 configtest=0"), 2u) << "a real start is no test\n" << hooks;
    EXPECT_EQ(countLines(readFile(server.errorLog), "echo module: init generation=0 on standard error"), 2u)
        << "once started, what modules write goes to the ErrorLog";
}

TEST(Ap13dStart, ModuleDirectiveBeforeLoadModuleIsUnknown) {
    Ap13dServer server;
    writeFile(server.confPath, "EchoGreeting early\n" + server.configText(Ap13dSettings{}));
    std::string errors;
    // Run without -t: a real start must also give up with status 1 instead of staying up.
    EXPECT_EQ(runProgram({binaryPath("ap13d"), "-f", server.confPath}, 10000, &errors), 1);
    EXPECT_NE(errors.find("Syntax error on line 1 of " + server.confPath), std::string::npos) << errors;
}

TEST(Ap13dStart, StartsLikeApacheAndRestartsGracefully) {
    Ap13dServer server;
    ASSERT_TRUE(server.start(Ap13dSettings{5, 2, 2, true, ""}));
    // Both children must have started before the signal is sent, since the test later waits for
    // two child_exit lines.
    ASSERT_TRUE(waitForLines(server.hookLog, "child_init", 2));
    std::string hooks = readFile(server.hookLog);
    EXPECT_EQ(countLines(hooks, "init generation=0"), 2u) << hooks;
    EXPECT_EQ(countLines(hooks, "cleanup generation=0"), 1u) << "the preliminary pass is cleaned up";
    EXPECT_TRUE(fileExists(server.dir + "/ap13d.pid"));

    // This client finishes one request and then stays silent, so its connection is idle in an old
    // child when the graceful restart comes.
    RawHttpClient kept;
    ASSERT_TRUE(kept.connect(server.port));
    ASSERT_TRUE(kept.request("GET /mod/before HTTP/1.1\r\nHost: a\r\n\r\n"));

    server.process.signal(SIGUSR1);
    ASSERT_TRUE(waitForLines(server.hookLog, "init generation=1", 1)) << readFile(server.hookLog);
    ASSERT_TRUE(waitForLines(server.hookLog, "child_exit", 2)) << "old children leave";
    hooks = readFile(server.hookLog);
    EXPECT_EQ(countLines(hooks, "init generation=1"), 1u) << "initializers run once per restart";
    // The log already holds the cleanup of the preliminary pass; the restart adds that of the
    // configuration that was in use, which makes two.
    EXPECT_EQ(countLines(hooks, "cleanup generation=0"), 2u) << "the old configuration pool was cleared";
    EXPECT_TRUE(kept.closedByPeer()) << "an idle connection of an old child is closed";

    // Sent after the two child_exit lines were seen, so the replacements have to answer.
    for (int i = 0; i < 5; ++i) {
        auto reply = httpGet(server.port, "/mod/after");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status(), 200);
    }
    // The two spaces after the full stop are part of the text searched for.
    EXPECT_NE(readFile(server.errorLog).find("SIGUSR1 received.  Doing graceful restart"), std::string::npos);
}

TEST(Ap13dStart, HangupRestartsAndTermStopsWithChildExitHooks) {
    Ap13dServer server;
    ASSERT_TRUE(server.start(Ap13dSettings{5, 1, 2, true, ""}));
    ASSERT_TRUE(waitForLines(server.hookLog, "child_init", 1));
    server.process.signal(SIGHUP);
    ASSERT_TRUE(waitForLines(server.hookLog, "init generation=1", 1));
    // The log is cumulative: one line comes from the first child and the second from its
    // successor, so a count of 2 shows that the new child is up.
    ASSERT_TRUE(waitForLines(server.hookLog, "child_init", 2));
    auto reply = httpGet(server.port, "/mod/x");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 200);

    server.process.signal(SIGTERM);
    // Once the process has ended its hook log is complete, so the counts below need no polling.
    EXPECT_EQ(server.process.waitExit(10000), 0);
    std::string hooks = readFile(server.hookLog);
    // One exit belongs to the child ended by SIGHUP, the other to the one ended by SIGTERM.
    EXPECT_EQ(countLines(hooks, "child_exit"), 2u) << hooks;
    EXPECT_EQ(countLines(hooks, "cleanup generation=1"), 1u) << hooks;
    EXPECT_FALSE(fileExists(server.dir + "/ap13d.pid"));
}

TEST(Ap13dStart, SingleProcessModeServesAndStops) {
    Ap13dServer server;
    writeFile(server.confPath, server.configText(Ap13dSettings{}));
    // The process is started here without server.start(), so the test has to learn the port from
    // the program's own output.
    ASSERT_TRUE(server.process.start({binaryPath("ap13d"), "-X", "-f", server.confPath}));
    auto line = server.process.waitForLine("listening on", 10000);
    ASSERT_TRUE(line);
    int port = std::stoi(line->substr(line->rfind(':') + 1));
    auto reply = httpGet(port, "/mod/x");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 200);
    // With -X no child is forked, so the child hooks must report the pid of the started process
    // itself.
    std::string pid = "pid=" + std::to_string(server.process.pid());
    server.process.signal(SIGTERM);
    EXPECT_EQ(server.process.waitExit(10000), 0);
    std::string hooks = readFile(server.hookLog);
    EXPECT_EQ(countLines(hooks, "child_init " + pid), 1u) << hooks;
    EXPECT_EQ(countLines(hooks, "child_exit " + pid), 1u) << hooks;
}

}  // namespace
