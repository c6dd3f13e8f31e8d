/*
 * Checks what the logger writes, at which levels, and where it goes. The FileLog tests write
 * through a log opened on a file in a fresh temporary directory, then read the file back and match
 * its lines against one regular expression. The plain Log tests cover a log that cannot be opened,
 * the comparison of two logs, and the initial log, which hands its messages to a host function.
 * Some tests replace the globals logMutex or ovLog and must put them back, since later tests in
 * the same process share them.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib_mutex.h"
#include "log_capture.h"
#include "ov_log.h"
#include "ov_os.h"

namespace {

// Group 1 is the month, so the level name is group 2 and the message group 3.
const std::regex LINE(R"(^\[\d{2}/(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/\d{4}:\d{2}:\d{2}:\d{2}\.\d{5}\] )"
                      R"([0-9a-f]{8} [0-9a-f]{8} - (PLUGIN|ERROR|WARNING|STATS|DETAIL|DEBUG|TRACE): (.*)$)");

// TearDown runs even when SetUp stops at a failed assertion, which is why it checks log for null.
// The file has to be unlinked before rmdir, which removes only empty directories.
class FileLog : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/orvlogXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        directory = dir;
        path = directory + "/plugin.log";
        log = logCreate();
        logSetFilename(log, path.c_str());
        ASSERT_EQ(logOpen(log), 1);
    }
    void TearDown() override {
        if (log) logClose(log);
        unlink(path.c_str());
        rmdir(directory.c_str());
    }
    // Reads the file from its start while the log is still open, so a message must have reached
    // the file by the time its writer returns.
    std::vector<std::string> lines() {
        std::ifstream in(path);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The messages of the lines, checked against the line format.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const std::string& line : lines()) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(line, m, LINE)) << line;
            // A failed match leaves m empty; the raw line is then kept, so that later comparisons
            // still show it in its place.
            out.push_back(m.size() > 3 ? m[2].str() + ": " + m[3].str() : line);
        }
        return out;
    }
    std::string directory, path;
    Log* log = nullptr;
};

TEST_F(FileLog, LineFormatCarriesProcessAndThread) {
    logSetLevel(log, LOG_TRACE);
    logError(log, "ov_common: test: value %d", 42);
    const auto all = lines();
    ASSERT_EQ(all.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(all[0], m, LINE)) << all[0];
    char ids[32];
    // Both ids are padded to eight lowercase hex digits, the form LINE expects.
    std::snprintf(ids, sizeof ids, "%08x %08x", currentProcessId(), currentThreadId());
    EXPECT_NE(all[0].find(ids), std::string::npos);
    EXPECT_EQ(m[3].str(), "ov_common: test: value 42");
}

TEST_F(FileLog, LevelTestsAndLogAtMapping) {
    // One row means: with the log set to logLevel, a logAt call at level at does or does not leave
    // a line.
    struct Case {
        uint32_t logLevel;
        uint32_t at;
        bool written;
    };
    const Case cases[] = {
        {LOG_ERROR, LOG_PLUGIN, true},    {LOG_ERROR, LOG_ERROR, true},   {LOG_ERROR, LOG_WARNING, false},
        {LOG_ERROR, LOG_DEBUG, false},    {LOG_PLUGIN, LOG_PLUGIN, true}, {LOG_PLUGIN, LOG_ERROR, false},
        {LOG_DEBUG, LOG_STATS, false},  // any other run-time level counts as trace
        {LOG_TRACE, LOG_STATS, true},     {LOG_TRACE, LOG_DETAIL, true},  {LOG_TRACE, LOG_NEVER, false},
        {LOG_WARNING, LOG_WARNING, true},
    };
    for (const Case& c : cases) {
        logSetLevel(log, c.logLevel);
        logAt(c.at, log, "case %u at %u", c.logLevel, c.at);
    }
    const auto written = messages();
    // All cases share one file, so next moves on only for those that write; a line too many or too
    // few shifts the comparison or fails the final count.
    size_t next = 0;
    for (const Case& c : cases) {
        if (!c.written) continue;
        ASSERT_LT(next, written.size());
        // logAt has no names of its own for STATS and DETAIL and writes both as TRACE, unlike
        // logStats and logDetail.
        const char* name = c.at == LOG_STATS || c.at == LOG_DETAIL ? "TRACE" : getLevelString(c.at);
        EXPECT_EQ(written[next++],
                  std::string(name) + ": case " + std::to_string(c.logLevel) + " at " + std::to_string(c.at));
    }
    EXPECT_EQ(next, written.size());
}

TEST_F(FileLog, EveryWriterUsesItsLevelName) {
    logSetLevel(log, LOG_TRACE);
    logError(log, "e");
    logWarn(log, "w");
    logStats(log, "s");
    logDetail(log, "d");
    logDebug(log, "g");
    logTrace(log, "t");
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"ERROR: e", "WARNING: w", "STATS: s", "DETAIL: d", "DEBUG: g", "TRACE: t"}));
    // A number that is no known level is also named TRACE.
    EXPECT_STREQ(getLevelString(99), "TRACE");
}

TEST_F(FileLog, EnabledTestMatchesTheLevel) {
    logSetLevel(log, LOG_ERROR);
    EXPECT_TRUE(logEnabled(log, LOG_PLUGIN));
    EXPECT_TRUE(logEnabled(log, LOG_ERROR));
    EXPECT_FALSE(logEnabled(log, LOG_WARNING));
    logSetLevel(log, LOG_PLUGIN);
    EXPECT_FALSE(logEnabled(log, LOG_ERROR));
    // A null log counts as disabled at the tested level, so the question can be asked before any
    // log exists.
    EXPECT_FALSE(logEnabled(nullptr, LOG_PLUGIN));
}

TEST_F(FileLog, LinesOfConcurrentThreadsDoNotInterleave) {
    // The mutex must be in place before the first thread logs, and may be destroyed only after the
    // joins. Resetting the global to null keeps later tests from locking a destroyed mutex.
    logMutex = mutexCreate();
    logSetLevel(log, LOG_TRACE);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 200; ++i) logDebug(log, "thread %d line %d %s", t, i, "payload");
        });
    for (auto& t : threads) t.join();
    const auto written = messages();  // every line checked against the format
    // 8 threads of 200 lines each; a torn or merged line would fail the format or change this
    // count.
    EXPECT_EQ(written.size(), 1600u);
    mutexDestroy(logMutex);
    logMutex = nullptr;
}

TEST_F(FileLog, BannerNamesThisPlatform) {
    logSetLevel(log, LOG_ERROR);
    osLogSysInfo(log, "ap13d/1.3.42");
    const auto written = messages();
    // Stops here on a short banner, because the checks below index up to written[10].
    ASSERT_GE(written.size(), 11u);
    EXPECT_EQ(written[0], "PLUGIN: Plugins loaded.");
    EXPECT_EQ(written[1], "PLUGIN: --------------------System Information-----------------------");
    // rfind with position 0 is a prefix test: it can match only at the start, so whatever follows
    // the version is left open.
    EXPECT_EQ(written[2].rfind("PLUGIN: Bld version: 1.0.0", 0), 0u) << written[2];
    EXPECT_EQ(written[3].rfind("PLUGIN: Bld date: ", 0), 0u);
    EXPECT_EQ(written[4], "PLUGIN: Webserver: ap13d/1.3.42");
    struct utsname uts;
    uname(&uts);
    EXPECT_EQ(written[5], std::string("PLUGIN: OS : ") + uts.sysname + " " + uts.machine);
    EXPECT_EQ(written[6].rfind("PLUGIN: Hostname = ", 0), 0u);
    const std::regex limit(R"(PLUGIN: (NOFILES|MAX COREFILE SZ|DATA) = hard: (INFINITE|\d+), soft: (INFINITE|\d+))");
    EXPECT_TRUE(std::regex_match(written[7], limit)) << written[7];
    EXPECT_NE(written[7].find("NOFILES"), std::string::npos);
    EXPECT_NE(written[8].find("MAX COREFILE SZ"), std::string::npos);
    EXPECT_NE(written[9].find("DATA"), std::string::npos);
    EXPECT_EQ(written[10], "PLUGIN: --------------------------------------------------------------");
}

TEST(Log, UnopenedFileWritesNothingAndDoesNotFail) {
    Log* log = logCreate();
    EXPECT_EQ(log->level, LOG_ERROR);
    logSetFilename(log, "/no/such/dir/plugin.log");
    // The directory does not exist, so the open fails, and the write after it must be dropped
    // quietly.
    EXPECT_EQ(logOpen(log), 0);
    logError(log, "dropped");
    EXPECT_EQ(logOpen(nullptr), 0);
    logClose(log);
}

TEST(Log, Equivalence) {
    Log* a = logCreate();
    Log* b = logCreate();
    LogCapture capture;
    EXPECT_EQ(logsAreEquivalent(a, b), 0);  // no names
    EXPECT_TRUE(capture.contains("ov_log: logsAreEquivalent: Null file"));
    logSetFilename(a, "/tmp/x.log");
    logSetFilename(b, "/tmp/x.log");
    EXPECT_EQ(logsAreEquivalent(a, b), 1);
    // Both logs still had the default level; the same file at different levels is not equivalent.
    logSetLevel(b, LOG_DEBUG);
    EXPECT_EQ(logsAreEquivalent(a, b), 0);
    EXPECT_EQ(logsAreEquivalent(a, nullptr), 0);
    EXPECT_TRUE(capture.contains("ov_log: logsAreEquivalent:  Null logger"));
    logClose(a);
    logClose(b);
}

std::vector<std::string> forwarded;
// Records the level number and the formatted message as one string, cut at 255 characters.
void hostLog(int level, const char* format, va_list args) {
    char buffer[256];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    forwarded.push_back(std::to_string(level) + " " + buffer);
}

TEST(Log, InitialLogForwardsToTheHostAndIsNeverFreed) {
    Log* saved = ovLog;
    ovLog = &initialLog;
    logSetLogFunc(&initialLog, hostLog);
    forwarded.clear();
    if (logEnabled(ovLog, LOG_ERROR)) logError(ovLog, "lib_util: x: %s", "y");
    if (logEnabled(ovLog, LOG_DEBUG)) logDebug(ovLog, "not at level 1");
    // LOG_ERROR reaches the host as 1; the debug call is held back by its logEnabled test.
    EXPECT_EQ(forwarded, (std::vector<std::string>{"1 lib_util: x: y"}));
    // Closing must leave this log usable with its host function still set, so the next error is
    // forwarded as the second entry.
    logClose(&initialLog);
    logError(&initialLog, "still alive");
    EXPECT_EQ(forwarded.size(), 2u);
    // initialLog outlives the test, so hostLog is taken out again before ovLog is restored.
    logSetLogFunc(&initialLog, nullptr);
    ovLog = saved;
}

}  // namespace
