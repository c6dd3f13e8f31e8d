// The RequestMetrics, filters and filterValues elements of plugin-cfg.xml:
// every attribute with its values and default, the messages for what the
// loader refuses, and ARM switched on where no ARM agent is installed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config_test_util.h"
#include "log_capture.h"
#include "ov_arm.h"
#include "ov_config.h"
#include "ov_log.h"
#include "ov_reqmetrics.h"
#include "readable_name.h"

namespace {

// The body goes in unescaped as children of the root element, so a case can pass several elements
// side by side or leave one misplaced on purpose.
std::string loadText(const std::string& body) { return "<Config>" + body + "</Config>"; }

// The cases fill this by position, so the order of the fields matters: {1, 2, 1, 0} reads as
// metrics on, trace level 2, logging on, ARM off.
struct Settings {
    int rm;
    int traceLevel;
    int logging;
    int arm;
};

struct AttributeCase {
    const char* label;
    std::string attributes;
    Settings expected;
    // An empty text skips the message check; it does not assert that the load was silent.
    std::string message;  // a line the load writes, or none when empty
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label. Without it a
// failure would show the raw bytes of the case.
void PrintTo(const AttributeCase& c, std::ostream* out) { *out << c.label; }

class RequestMetricsAttributes : public ::testing::TestWithParam<AttributeCase> {};

TEST_P(RequestMetricsAttributes, SetTheRecord) {
    const AttributeCase& c = GetParam();
    TempDir dir;
    // The capture has to exist before the configuration is loaded, because the messages under test
    // are written during the load.
    LogCapture capture;
    LoadedConfig loaded(dir.write("plugin-cfg.xml", loadText("<RequestMetrics " + c.attributes + "/>")));
    ASSERT_TRUE(loaded.ok());
    OVReqMetrics* rm = configGetReqMetrics(loaded.config());
    ASSERT_NE(rm, nullptr);
    EXPECT_EQ(reqMetricsIsRmEnabled(rm), c.expected.rm);
    EXPECT_EQ(reqMetricsGetTraceLevel(rm), c.expected.traceLevel);
    // This setting is read straight from the field, without a getter, and reduced to 1 or 0 so
    // that the comparison does not depend on which nonzero value means on.
    EXPECT_EQ(rm->logEnabled ? 1 : 0, c.expected.logging);
    EXPECT_EQ(reqMetricsIsArmEnabled(rm), c.expected.arm);
    if (!c.message.empty()) {
        EXPECT_TRUE(capture.contains(c.message)) << c.message;
    }
}

// Each row states the complete record, so an attribute that disturbs another setting fails too.
// The texts NONE, HOPS, PERF_DEBUG and DEBUG stand for levels 0 to 3, in any case or as the digit.
// A bad value does not fail the load: traceLevel "5" leaves the default 0 and writes a message. Of
// two traceLevel attributes the first counts, so DEBUG followed by HOPS gives 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestMetricsAttributes,
    ::testing::Values(
        AttributeCase{"defaults", "", {0, 0, 1, 0}, ""},
        AttributeCase{"rmEnabled true in any case", "rmEnabled=\"TRUE\"", {1, 0, 1, 0}, ""},
        AttributeCase{"rmEnabled yes disables", "rmEnabled=\"yes\"", {0, 0, 1, 0}, ""},
        AttributeCase{"perf debug in lower case", "rmEnabled=\"true\" traceLevel=\"perf_debug\"", {1, 2, 1, 0}, ""},
        AttributeCase{"trace level hops", "traceLevel=\"Hops\"", {0, 1, 1, 0}, ""},
        AttributeCase{"trace level by digit", "traceLevel=\"3\"", {0, 3, 1, 0}, ""},
        AttributeCase{"trace level none by digit", "traceLevel=\"0\"", {0, 0, 1, 0}, ""},
        AttributeCase{"unknown trace level keeps the level",
                      "traceLevel=\"5\"",
                      {0, 0, 1, 0},
                      "ov_config_parser: handleReqMetricsStart: traceLevel '5' is not one of NONE, HOPS, PERF_DEBUG, "
                      "DEBUG or 0 to 3; the trace level stays 0"},
        AttributeCase{"logging off", "loggingEnabled=\"false\"", {0, 0, 0, 0}, ""},
        AttributeCase{"logging on in any case", "loggingEnabled=\"True\"", {0, 0, 1, 0}, ""},
        AttributeCase{"first occurrence wins", "traceLevel=\"DEBUG\" traceLevel=\"HOPS\"", {0, 3, 1, 0}, ""},
        AttributeCase{"arm without an agent stays off",
                      "armEnabled=\"true\"",
                      {0, 0, 1, 0},
                      "lib_arm: loadArmLibrary: Failed to load arm library"},
        AttributeCase{"other attributes are ignored", "Colour=\"red\" rmEnabled=\"true\"", {1, 0, 1, 0}, ""}),
    ReadableName());

using Values = std::vector<std::pair<std::string, int>>;  // newest first

// Follows the next pointers from the head of the list, so the result has the order of the list and
// not that of the file. A null set gives an empty result, just as a set without values does; a
// case that must tell the two apart has to check the pointer itself.
Values valuesOf(const OVReqMetricsFilterConfig* set) {
    Values values;
    for (const OVReqMetricsFilterValue* v = set ? set->values : nullptr; v; v = v->next)
        values.emplace_back(v->value, v->enable);
    return values;
}

struct FilterCase {
    const char* label;
    std::string body;  // inside RequestMetrics
    // The function returns nothing because the ASSERT macros leave their function with a plain
    // return; inside a lambda they end the lambda and not the test around it.
    std::function<void(const OVReqMetrics*)> check;
};

void PrintTo(const FilterCase& c, std::ostream* out) { *out << c.label; }

class FilterElements : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterElements, BuildTheFilterSets) {
    TempDir dir;
    LogCapture capture;
    // The body stands inside a RequestMetrics element that is switched on, so a case supplies just
    // the filters elements.
    LoadedConfig loaded(dir.write(
        "plugin-cfg.xml", loadText("<RequestMetrics rmEnabled=\"true\">" + GetParam().body + "</RequestMetrics>")));
    ASSERT_TRUE(loaded.ok());
    // The check runs while the loaded configuration is still in scope, so the sets and values it
    // follows are read before the configuration is torn down. It is the last statement, so an
    // ASSERT that leaves the lambda early skips nothing else.
    GetParam().check(configGetReqMetrics(loaded.config()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterElements,
    ::testing::Values(
        FilterCase{"uri set with values newest first",
                   "<filters type=\"URI\" enable=\"true\"><filterValues value=\"/app*\" enable=\"true\"/>"
                   "<filterValues value=\"/x\"/></filters>",
                   [](const OVReqMetrics* rm) {
                       const OVReqMetricsFilterConfig* set = reqMetricsGetFilters(rm, "URI");
                       // Ends the check before a missing set is passed on to the calls below.
                       ASSERT_NE(set, nullptr);
                       EXPECT_EQ(reqMetricsFilterConfigIsEnable(set), 1);
                       // The file names /app* first and /x second, yet /x heads the list: a new
                       // value goes in front. /x has no enable attribute and therefore gets 0.
                       EXPECT_EQ(valuesOf(set), (Values{{"/x", 0}, {"/app*", 1}}));
                       // Sets are kept apart by type, so a URI set must not show up under the
                       // address type.
                       EXPECT_EQ(reqMetricsGetFilters(rm, "SOURCE_IP"), nullptr);
                   }},
        FilterCase{"address set, type in any case, disabled by default",
                   "<filters type=\"source_ip\"><filterValues value=\"10.1.*\" enable=\"TRUE\"/></filters>",
                   [](const OVReqMetrics* rm) {
                       const OVReqMetricsFilterConfig* set = reqMetricsGetFilters(rm, "SOURCE_IP");
                       ASSERT_NE(set, nullptr);
                       // The switch of the set and the switch of a value are independent: the set
                       // stays at its default 0 although its value is enabled.
                       EXPECT_EQ(reqMetricsFilterConfigIsEnable(set), 0);
                       EXPECT_EQ(valuesOf(set), (Values{{"10.1.*", 1}}));
                   }},
        FilterCase{"second uri set replaces the first",
                   "<filters type=\"URI\"><filterValues value=\"/first\"/></filters>"
                   "<filters type=\"URI\" enable=\"true\"><filterValues value=\"/second\"/></filters>",
                   [](const OVReqMetrics* rm) {
                       // One value in the result shows that the second set takes the place of the
                       // first; had the two been merged, /first would be in the list as well.
                       EXPECT_EQ(valuesOf(reqMetricsGetFilters(rm, "URI")), (Values{{"/second", 0}}));
                   }},
        FilterCase{"set of another type is not used",
                   "<filters type=\"HOST\" enable=\"true\"><filterValues value=\"a\"/></filters>",
                   [](const OVReqMetrics* rm) {
                       // The load succeeds with an unknown type. Such a set is dropped quietly, in
                       // contrast to the misplaced elements further down, which fail the load.
                       EXPECT_EQ(reqMetricsGetFilters(rm, "URI"), nullptr);
                       EXPECT_EQ(reqMetricsGetFilters(rm, "SOURCE_IP"), nullptr);
                   }},
        FilterCase{"set without type is not used", "<filters enable=\"true\"/>",
                   [](const OVReqMetrics* rm) { EXPECT_EQ(reqMetricsGetFilters(rm, "URI"), nullptr); }},
        FilterCase{"value without attributes adds nothing", "<filters type=\"URI\"><filterValues/></filters>",
                   [](const OVReqMetrics* rm) { EXPECT_TRUE(valuesOf(reqMetricsGetFilters(rm, "URI")).empty()); }}),
    ReadableName());

struct RefusedCase {
    const char* label;
    // Unlike the body of a filter case, this text stands directly under the root, so a case can
    // put filters outside any RequestMetrics element.
    std::string body;  // inside Config
    std::vector<std::string> messages;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.label; }

class RefusedElements : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedElements, FailTheLoadWithTheirMessages) {
    TempDir dir;
    LogCapture capture;
    LoadedConfig loaded(dir.write("plugin-cfg.xml", loadText(GetParam().body)));
    EXPECT_FALSE(loaded.ok());
    // The status is the same for each refused case, so the messages are what tells one refusal
    // from another.
    EXPECT_EQ(loaded.status(), 4);
    for (const std::string& message : GetParam().messages) EXPECT_TRUE(capture.contains(message)) << message;
}

// A refusal shows up twice in the log, once from the handler that found the fault and once from
// the parser that stopped because of it. Filters outside RequestMetrics are refused at their end
// tag, the other cases at a start tag. A filterValues element with enable but no value is refused,
// whereas one with no attributes at all is accepted above and adds nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedElements,
    ::testing::Values(
        RefusedCase{"value missing",
                    "<RequestMetrics><filters type=\"URI\"><filterValues enable=\"true\"/></filters></RequestMetrics>",
                    {"ov_config_parser: handleRmFilterValueStart: The filterValues element has no value",
                     "lib_sxp: sxpParse: Start element returned FALSE for filterValues"}},
        RefusedCase{"value outside any filters",
                    "<RequestMetrics><filterValues value=\"/a\"/></RequestMetrics>",
                    {"ov_config_parser: handleRmFilterValueStart: The filterValues element stands outside any "
                     "filters element"}},
        RefusedCase{"filters outside any RequestMetrics",
                    "<filters type=\"URI\"/>",
                    {"ov_config_parser: handleRmFiltersEnd: The filters element stands outside any RequestMetrics "
                     "element",
                     "lib_sxp: sxpParse: End element returned FALSE for filters"}},
        RefusedCase{"nested RequestMetrics",
                    "<RequestMetrics><RequestMetrics/></RequestMetrics>",
                    {"ov_config_parser: handleReqMetricsStart: A RequestMetrics element cannot stand inside another "
                     "RequestMetrics element"}},
        RefusedCase{"nested filters",
                    "<RequestMetrics><filters type=\"URI\"><filters type=\"URI\"/></filters></RequestMetrics>",
                    {"ov_config_parser: handleRmFiltersStart: A filters element cannot stand inside another filters "
                     "element"}}),
    ReadableName());

TEST(RequestMetricsElement, ASecondElementReplacesTheFirst) {
    TempDir dir;
    LoadedConfig loaded(dir.write(
        "plugin-cfg.xml", loadText("<RequestMetrics traceLevel=\"HOPS\"/><RequestMetrics traceLevel=\"DEBUG\"/>")));
    ASSERT_TRUE(loaded.ok());
    // Level 3 is DEBUG from the second element; 1 would mean that the first had been kept.
    EXPECT_EQ(reqMetricsGetTraceLevel(configGetReqMetrics(loaded.config())), 3);
}

TEST(RequestMetricsElement, SettingsAreWrittenAtTraceLevel) {
    TempDir dir;
    // The settings lines are written at trace level, so the capture asks for that level
    // explicitly.
    LogCapture capture(LOG_TRACE);
    LoadedConfig loaded(dir.write(
        "plugin-cfg.xml",
        loadText("<RequestMetrics rmEnabled=\"true\" traceLevel=\"HOPS\"><filters type=\"URI\" enable=\"true\">"
                 "<filterValues value=\"/x\"/></filters><filters type=\"SOURCE_IP\"/></RequestMetrics>")));
    ASSERT_TRUE(loaded.ok());
    // The address depends on the machine and may be null, so the expected text is built from the
    // record. The null test is needed because a std::string must not be made from a null pointer.
    const char* ip = reqMetricsGetIP(configGetReqMetrics(loaded.config()));
    EXPECT_TRUE(capture.contains("ReqMetrics config: rmEnable=1, armEnable=0, logEnable=1, traceLevel=1, ip=" +
                                 std::string(ip ? ip : "(null)") + ", pid=" + std::to_string(getpid())));
    EXPECT_TRUE(capture.contains("uriFilters: type=URI, enable=1"));
    EXPECT_TRUE(capture.contains("value=/x, enable=0"));
    // The second filters element has neither an enable attribute nor values, and still gets its
    // own line with the default 0.
    EXPECT_TRUE(capture.contains("ipFilters: type=SOURCE_IP, enable=0"));
}

// A return of 0 means refused. The calls pass null records, so a setter that used its record
// before testing it would crash here.
TEST(RequestMetricsElement, SettersRefuseMissingRecordsAndTexts) {
    LogCapture capture;
    EXPECT_EQ(reqMetricsSetRmEnabled(nullptr, "true"), 0);
    EXPECT_EQ(reqMetricsSetTraceLevel(nullptr, "HOPS"), 0);
    EXPECT_EQ(reqMetricsSetFiltersEnable(nullptr, "true"), 0);
    EXPECT_TRUE(capture.contains("ov_reqmetrics: reqMetricsSetFiltersEnable: fconfig or enableStr is null"));
    EXPECT_EQ(reqMetricsAddFilterValue(nullptr, "/a", 1), 0);
}

// Without libarm4.so anywhere the loader can find it, ARM stays off and
// every attempt says why.
TEST(ArmWithoutAgent, StaysOffWithItsMessage) {
    LogCapture capture;
    EXPECT_EQ(loadArmLibrary(), 0);
    // One attempt writes one message; a retry hidden inside the loader would raise the count.
    EXPECT_EQ(capture.count("lib_arm: loadArmLibrary: Failed to load arm library"), 1);
    EXPECT_EQ(isArmEnabled(), 0);
    // The entry point stays null after the failed load, which is why the calls below must not go
    // through it.
    EXPECT_EQ(r_arm_start_transaction, nullptr);
    // The binding's operations do nothing rather than call into nothing.
    ArmReqArgs* req = armReqCreate();
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->arrivalTimeValid, 0);
    // No transaction was started, so the call has nothing to stop; the check is that it returns.
    armStop(1, 200);
    armReqDestroy(req);
}

struct LibraryPathCase {
    const char* label;
    const char* before;  // null: unset
    const char* after;
};

void PrintTo(const LibraryPathCase& c, std::ostream* out) { *out << c.label; }

class ArmLibraryPath : public ::testing::TestWithParam<LibraryPathCase> {};

TEST_P(ArmLibraryPath, IsExtendedBeforeTheAgentIsLoaded) {
    const LibraryPathCase& c = GetParam();
    // The environment belongs to the whole process and keeps what earlier tests left in it, so
    // each case sets its own starting value, including the unset one.
    if (c.before)
        setenv("LD_LIBRARY", c.before, 1);
    else
        unsetenv("LD_LIBRARY");
    // The result is ignored: the variable is extended whether or not an agent can be loaded.
    loadArmLibrary();
    // Read after the load, since a pointer obtained earlier may no longer be valid once the
    // variable has been changed.
    const char* value = getenv("LD_LIBRARY");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, c.after);
}

// A configuration that turns ARM on is read again at every reload.
TEST(ArmLibraryPath, GainsTheDirectoriesOnceOverReloads) {
    setenv("LD_LIBRARY", "/opt/arm", 1);
    // The first pass appends the two directories and the next two must find them there; appending
    // each time would make the value grow with every reload.
    for (int reload = 0; reload < 3; ++reload) loadArmLibrary();
    EXPECT_STREQ(getenv("LD_LIBRARY"), "/opt/arm:/usr/lib:/lib");
    unsetenv("LD_LIBRARY");
    for (int reload = 0; reload < 3; ++reload) loadArmLibrary();
    // Starting from nothing, the result has no leading colon, and repeated loads leave it as it
    // is.
    EXPECT_STREQ(getenv("LD_LIBRARY"), "/usr/lib:/lib");
}

INSTANTIATE_TEST_SUITE_P(Cases, ArmLibraryPath,
                         ::testing::Values(LibraryPathCase{"unset", nullptr, "/usr/lib:/lib"},
                                           LibraryPathCase{"set", "/opt/arm", "/opt/arm:/usr/lib:/lib"}),
                         ReadableName());

}  // namespace
