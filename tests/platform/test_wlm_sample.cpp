// The sample workload-management library through its published entry
// points, as the plug-in loads it: its rules file (where it is found, what
// is refused and on which line), longest-prefix matching, declining, the
// destination limit, and answers while rules are replaced.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ov_wlm_library.h"
#include "readable_name.h"

namespace {

// The log callback receives only a level and a text, nothing that leads back to a test, so the
// messages collect in globals. The mutex is needed because several threads call the library in the
// replacement test.
std::mutex messagesMutex;
std::vector<std::string> messages;

// Keeps each message as its level, a space and the formatted text, so a test can look for "0
// wlm_sample: ..." and check both at once. Text beyond 2047 characters is cut off. Formatting uses
// local storage and stays outside the lock.
void recordMessage(int level, const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(messagesMutex);
    messages.push_back(std::to_string(level) + " " + text);
}

int countMessages(const std::string& text) {
    std::lock_guard<std::mutex> guard(messagesMutex);
    int n = 0;
    // A message counts once however often the text occurs in it. Tests compare the count with 1,
    // which also catches a message that is logged twice.
    for (const std::string& message : messages) n += message.find(text) != std::string::npos;
    return n;
}

class SampleLibrary {
public:
    // Every fixture opens the library again, but dlopen of a library that is already loaded gives
    // the same copy. Rules loaded by one test are therefore still in force when the next begins.
    SampleLibrary() : handle_(dlopen(WLM_SAMPLE_LIBRARY, RTLD_LAZY | RTLD_GLOBAL)) {
        // gtest reports an exception from a fixture's constructor as a failure of that test and
        // does not run its body, so no test calls through a null entry point.
        if (!handle_) throw std::runtime_error(dlerror());
        // dlsym gives untyped addresses and nothing checks the casts, so the function types in
        // ov_wlm_library.h must agree with what the library defines.
        init_ = reinterpret_cast<OplInitFunc>(dlsym(handle_, "oplInit"));
        getServerList_ = reinterpret_cast<OplGetServerListFunc>(dlsym(handle_, "oplGetServerList"));
        helloWorld_ = reinterpret_cast<OplHelloWorldFunc>(dlsym(handle_, "oplHelloWorld"));
        if (!init_ || !getServerList_ || !helloWorld_) throw std::runtime_error("entry point missing");
    }
    // Kept loaded, as the plug-in keeps it: its rules live for the process.
    SampleLibrary(const SampleLibrary&) = delete;
    SampleLibrary& operator=(const SampleLibrary&) = delete;

    // oplInit for a configuration file; the record's result.
    int32_t init(const std::string& configFile) {
        // The braces set the fields that are not assigned below to zero, so the library does not
        // read leftovers from the stack.
        OplWlmInfo info{};
        info.configFile = configFile.c_str();
        info.log = recordMessage;
        init_(&info);
        return info.result;
    }
    // Only the URI differs between calls; host, port and scheme are the same each time. The caller
    // gets its own copy of the record, which it can keep while it loads other rules.
    OplWlmInfo ask(const char* uri) {
        OplWlmInfo info{};
        info.uri = uri;
        info.host = "localhost";
        info.port = 80;
        info.scheme = OPL_SCHEME_HTTP;
        info.log = recordMessage;
        getServerList_(&info);
        return info;
    }
    int helloWorld() { return helloWorld_(); }

private:
    void* handle_;
    OplInitFunc init_;
    OplGetServerListFunc getServerList_;
    OplHelloWorldFunc helloWorld_;
};

// A configuration folder of the test's own, with the environment variable
// that names another rules file cleared.
class WlmSample : public ::testing::Test {
protected:
    WlmSample() {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/wlmsampleXXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        directory_ = pattern;
        // A value from the environment the tests were started in would lead oplInit away from the
        // rules file in this directory.
        unsetenv("WLM_SAMPLE_RULES");
        std::lock_guard<std::mutex> guard(messagesMutex);
        // The list outlives each test, so it is emptied here to make the counts cover one test
        // only.
        messages.clear();
    }
    ~WlmSample() override {
        unsetenv("WLM_SAMPLE_RULES");
        std::filesystem::remove_all(directory_);
    }

    // The unnamed stream is destroyed at the end of its statement, which flushes and closes the
    // file before the path is returned and the library can read it. An existing file of that name
    // is replaced.
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = directory_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    // No test creates this file. Only its folder matters, since that is where wlm-rules.txt is
    // expected.
    std::string configFile() const { return directory_ + "/plugin-cfg.xml"; }
    int32_t initWithRules(const std::string& rules) {
        write("wlm-rules.txt", rules);
        return library_.init(configFile());
    }

    std::string directory_;
    SampleLibrary library_;
};

// Turns an answer into one string that a test can compare whole. HTTP is left unmarked and HTTPS
// gets a suffix, and an IPv6 host appears without brackets, as in "::1:9443/https". A good result
// with no destinations would give empty text, which is distinct from "decline".
std::string describe(const OplWlmInfo& info) {
    if (info.result == OPL_RESULT_DECLINE) return "decline";
    if (info.result != OPL_RESULT_OK) return "error " + std::to_string(info.result);
    std::string text;
    for (int32_t i = 0; i < info.destinationCount; ++i) {
        const OplDestination& d = info.destinations[i];
        text += (i ? " " : "") + std::string(d.hostname) + ":" + std::to_string(d.port) +
                (d.protocol == OPL_PROTOCOL_HTTPS ? "/https" : "");
    }
    return text;
}

// Kept first: before any oplInit of this process has succeeded.
TEST_F(WlmSample, AnswersAnErrorBeforeRulesAreLoaded) {
    // Loaded rules stay for the life of the process, so this holds only while no earlier test has
    // loaded any. gtest keeps the order of definition unless it is told to shuffle.
    const OplWlmInfo info = library_.ask("/app");
    EXPECT_EQ(info.result, OPL_RESULT_ERROR);
    EXPECT_EQ(countMessages("0 wlm_sample: oplGetServerList: no rules are loaded"), 1);
}

TEST_F(WlmSample, HelloWorldAnswersTheContractVersion) { EXPECT_EQ(library_.helloWorld(), OPL_CONTRACT_VERSION); }

// A rules file that oplInit refuses and the line it names.
struct BadRules {
    const char* label;
    const char* text;
    // Counted from 1, with comments and blank lines included.
    int line;
    // The beginning of the reason is enough, because countMessages looks for a part of the
    // message; several cases leave out the "[/https]" at the end.
    const char* reason;
};
void PrintTo(const BadRules& c, std::ostream* os) { *os << c.label; }

class WlmSampleBadRules : public WlmSample, public ::testing::WithParamInterface<BadRules> {};

TEST_P(WlmSampleBadRules, FailInitNamingTheLine) {
    const BadRules& c = GetParam();
    EXPECT_EQ(initWithRules(c.text), OPL_RESULT_ERROR);
    // The text to find holds level, path, line and reason together, for example "0 wlm_sample:
    // oplInit: DIR/wlm-rules.txt:4: the prefix '/b' has neither", with the test's directory for
    // DIR.
    const std::string expected =
        "0 wlm_sample: oplInit: " + directory_ + "/wlm-rules.txt:" + std::to_string(c.line) + ": " + c.reason;
    EXPECT_EQ(countMessages(expected), 1) << expected;
}

// The ports 0 and 65536 lie just outside the valid range of 1 to 65535, and eleven destinations
// are one more than the limit, which "/ten" in MATCHING_RULES meets exactly. A prefix given twice
// is reported on the line of the second, here 3, and the text names the line of the first.
INSTANTIATE_TEST_SUITE_P(
    Files, WlmSampleBadRules,
    ::testing::Values(
        BadRules{"prefix alone", "/app\n", 1, "the prefix '/app' has neither destinations nor \"decline\""},
        BadRules{"comments and blank lines are counted", "# rules\n\n/a 10.0.0.1:80 # first\n/b\n", 4,
                 "the prefix '/b' has neither"},
        BadRules{"prefix without slash", "app 10.0.0.1:80\n", 1, "the URI prefix 'app' does not begin with '/'"},
        BadRules{"port too large", "/a 10.0.0.1:65536\n", 1, "'10.0.0.1:65536' is not HOST:PORT[/https]"},
        BadRules{"port zero", "/a 10.0.0.1:0\n", 1, "'10.0.0.1:0' is not HOST:PORT"},
        BadRules{"no port", "/a 10.0.0.1\n", 1, "'10.0.0.1' is not HOST:PORT"},
        BadRules{"port with letters", "/a host:80x\n", 1, "'host:80x' is not HOST:PORT"},
        BadRules{"empty host", "/a :80\n", 1, "':80' is not HOST:PORT"},
        BadRules{"unknown protocol", "/a host:80/ftp\n", 1, "'host:80/ftp' is not HOST:PORT"},
        BadRules{"unclosed IPv6 literal", "/a [::1:80\n", 1, "'[::1:80' is not HOST:PORT"},
        BadRules{"IPv6 literal without brackets", "/a ::1:80\n", 1, "'::1:80' is not HOST:PORT"},
        BadRules{"decline with destinations", "/a decline h:1\n", 1, "\"decline\" takes no destinations"},
        BadRules{"eleven destinations", "/ok h:1\n/a h:1 h:2 h:3 h:4 h:5 h:6 h:7 h:8 h:9 h:10 h:11\n", 2,
                 "more than 10 destinations"},
        BadRules{"prefix given twice", "/a h:1\n/b h:2\n/a h:3\n", 3, "the prefix '/a' was given on line 1 already"}),
    ReadableName());

TEST_F(WlmSample, MissingRulesFileFailsInit) {
    // The directory is new and nothing was written to it, so there is no rules file to find.
    EXPECT_EQ(library_.init(configFile()), OPL_RESULT_ERROR);
    EXPECT_EQ(countMessages("0 wlm_sample: oplInit: cannot open the rules file " + directory_ + "/wlm-rules.txt"), 1);
}

// Rules for the matching cases below.
const char* const MATCHING_RULES =
    "# catch-all, an application, and its administration kept off the farm\n"
    "/            10.0.0.1:80\n"
    "/app         10.0.0.2:8080 10.0.0.3:8080/https [::1]:9443/HTTPS app.example.com:81/http\n"
    "/app/admin   decline\n"
    "/static      DECLINE\n"
    "/ten a:1 b:2 c:3 d:4 e:5 f:6 g:7 h:8 i:9 j:10\n";

struct Match {
    const char* uri;
    // The answer in the form that describe() gives, with "decline" for a refusal.
    const char* destinations;
};
void PrintTo(const Match& c, std::ostream* os) { *os << c.uri; }

class WlmSampleMatch : public WlmSample, public ::testing::WithParamInterface<Match> {};

TEST_P(WlmSampleMatch, LongestPrefixWins) {
    ASSERT_EQ(initWithRules(MATCHING_RULES), OPL_RESULT_OK);
    const OplWlmInfo info = library_.ask(GetParam().uri);
    EXPECT_EQ(describe(info), GetParam().destinations);
}

// Prefixes are compared by characters, not by path segments, so "/application" gets the
// destinations of "/app". "/app/admin/users" begins with "/", "/app" and "/app/admin", and the
// longest of them declines. The expected texts also show that HTTPS and DECLINE are accepted in
// capitals and that "/http" means the same as no protocol.
INSTANTIATE_TEST_SUITE_P(
    Uris, WlmSampleMatch,
    ::testing::Values(Match{"/", "10.0.0.1:80"}, Match{"/other/page", "10.0.0.1:80"},
                      Match{"/app", "10.0.0.2:8080 10.0.0.3:8080/https ::1:9443/https app.example.com:81"},
                      Match{"/app/cart", "10.0.0.2:8080 10.0.0.3:8080/https ::1:9443/https app.example.com:81"},
                      Match{"/application", "10.0.0.2:8080 10.0.0.3:8080/https ::1:9443/https app.example.com:81"},
                      Match{"/app/admin/users", "decline"}, Match{"/static/logo.png", "decline"},
                      Match{"/ten", "a:1 b:2 c:3 d:4 e:5 f:6 g:7 h:8 i:9 j:10"}),
    ReadableName());

TEST_F(WlmSample, UriThatNoPrefixBeginsIsDeclined) {
    ASSERT_EQ(initWithRules("/app 10.0.0.2:8080\n"), OPL_RESULT_OK);
    EXPECT_EQ(describe(library_.ask("/other")), "decline");
    // The URI must begin with the prefix and not the other way round: "/ap" is only a part of
    // "/app".
    EXPECT_EQ(describe(library_.ask("/ap")), "decline");
}

TEST_F(WlmSample, EmptyRulesFileDeclinesEverything) {
    // A file without rules is valid, unlike a missing one. It also replaces what was loaded
    // before, so "/" must not be answered from the rules of an earlier test.
    ASSERT_EQ(initWithRules("# nothing is sent anywhere yet\n\n"), OPL_RESULT_OK);
    EXPECT_EQ(describe(library_.ask("/")), "decline");
}

TEST_F(WlmSample, EnvironmentVariableNamesTheRulesFile) {
    // Both files are valid but name different destinations, so the answer tells which one was
    // read.
    write("wlm-rules.txt", "/ 10.0.0.1:80\n");
    const std::string named = write("elsewhere.txt", "/ 10.0.0.9:90\n");
    setenv("WLM_SAMPLE_RULES", named.c_str(), 1);
    ASSERT_EQ(library_.init(configFile()), OPL_RESULT_OK);
    EXPECT_EQ(describe(library_.ask("/x")), "10.0.0.9:90");
}

TEST_F(WlmSample, WithoutTheVariableTheRulesBesideTheConfigurationApply) {
    write("wlm-rules.txt", "/ 10.0.0.1:80\n");
    ASSERT_EQ(library_.init(configFile()), OPL_RESULT_OK);
    EXPECT_EQ(describe(library_.ask("/x")), "10.0.0.1:80");
}

TEST_F(WlmSample, EmptyVariableMeansBesideTheConfiguration) {
    write("wlm-rules.txt", "/ 10.0.0.1:80\n");
    setenv("WLM_SAMPLE_RULES", "", 1);
    ASSERT_EQ(library_.init(configFile()), OPL_RESULT_OK);
    EXPECT_EQ(describe(library_.ask("/x")), "10.0.0.1:80");
}

TEST_F(WlmSample, VariableNamingAMissingFileFailsInit) {
    // Usable rules lie beside the configuration, so the failure shows that a wrong variable does
    // not fall back to them.
    write("wlm-rules.txt", "/ 10.0.0.1:80\n");
    setenv("WLM_SAMPLE_RULES", (directory_ + "/missing.txt").c_str(), 1);
    EXPECT_EQ(library_.init(configFile()), OPL_RESULT_ERROR);
    EXPECT_EQ(countMessages("cannot open the rules file " + directory_ + "/missing.txt"), 1);
}

TEST_F(WlmSample, WithoutConfigurationFileOrVariableInitFails) {
    EXPECT_EQ(library_.init(""), OPL_RESULT_ERROR);
    EXPECT_EQ(countMessages("WLM_SAMPLE_RULES is not set and the configuration file is not known"), 1);
}

TEST_F(WlmSample, RefusedRulesKeepThePreviousOnes) {
    ASSERT_EQ(initWithRules("/ 10.0.0.1:80\n"), OPL_RESULT_OK);
    // This overwrites the same file on disk, so the first destination can now come only from the
    // rules the library still holds in memory.
    ASSERT_EQ(initWithRules("/ 10.0.0.2:bad\n"), OPL_RESULT_ERROR);
    EXPECT_EQ(describe(library_.ask("/x")), "10.0.0.1:80");
}

TEST_F(WlmSample, HostNamesOutliveTheRulesThatGaveThem) {
    ASSERT_EQ(initWithRules("/ first.example.com:80\n"), OPL_RESULT_OK);
    // The record must be taken before the rules are replaced: the check below reads the host name
    // through this older answer.
    const OplWlmInfo before = library_.ask("/x");
    ASSERT_EQ(initWithRules("/ second.example.com:80\n"), OPL_RESULT_OK);
    EXPECT_STREQ(before.destinations[0].hostname, "first.example.com");
    EXPECT_EQ(describe(library_.ask("/x")), "second.example.com:80");
}

TEST_F(WlmSample, AnswersWhileRulesAreReplacedFromAnotherThread) {
    ASSERT_EQ(initWithRules("/ a.example.com:1\n"), OPL_RESULT_OK);
    // The threads use these locals by reference, so all of them must be joined before the test
    // returns.
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::atomic<int> answers{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < 4; ++t) {
        askers.emplace_back([&] {
            while (!stop) {
                const std::string answer = describe(library_.ask("/page"));
                // Only the two complete answers are allowed. A mixture of both files, a decline or
                // an error is counted, and the main thread checks the total at the end.
                if (answer != "a.example.com:1" && answer != "b.example.com:2 c.example.com:3") ++unexpected;
                ++answers;
            }
        });
    }
    while (answers == 0) std::this_thread::yield();
    // Even rounds load b and c, odd rounds load a, so every round changes the rules in force.
    // EXPECT is used and not ASSERT, because ASSERT would return with the threads still running,
    // and destroying a joinable std::thread ends the process.
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(initWithRules(i % 2 ? "/ a.example.com:1\n" : "/ b.example.com:2 c.example.com:3\n"), OPL_RESULT_OK);
    stop = true;
    for (std::thread& asker : askers) asker.join();
    EXPECT_EQ(unexpected, 0);
}

}  // namespace
