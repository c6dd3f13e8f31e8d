// The recording ARM agent through its C entry points: argument checks with
// their result codes, correlators, the JSON record of every call, and many
// threads starting and stopping transactions at once.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ov_arm_types.h"

namespace {

// The path is put together from a directory that the build passes in as a macro, so the tests run
// against the library in the build tree and not an installed one.
inline std::string agentPath() { return std::string(ORV_BINARY_DIR) + "/lib/libarm4.so"; }

// The entry points, looked up once.
struct Agent {
    // Stays null until open() has run, and nothing here closes it again. Each test opens the
    // library anew, but dlopen hands back the library already loaded, so state the agent holds in
    // memory can carry over from one test to the next within a process.
    void* library = nullptr;
    // decltype takes the type of the declared function without using the function itself, so each
    // slot follows the ARM header's signature while the test program needs no link against the
    // agent.
    decltype(&arm_register_application) registerApplication = nullptr;
    decltype(&arm_destroy_application) destroyApplication = nullptr;
    decltype(&arm_start_application) startApplication = nullptr;
    decltype(&arm_register_transaction) registerTransaction = nullptr;
    decltype(&arm_start_transaction) startTransaction = nullptr;
    decltype(&arm_stop_transaction) stopTransaction = nullptr;
    decltype(&arm_block_transaction) blockTransaction = nullptr;
    decltype(&arm_unblock_transaction) unblockTransaction = nullptr;
    decltype(&arm_generate_correlator) generateCorrelator = nullptr;
    decltype(&arm_get_correlator_length) getCorrelatorLength = nullptr;
    decltype(&arm_get_arrival_time) getArrivalTime = nullptr;
    decltype(&arm_get_error_message) getErrorMessage = nullptr;

    // Returns void because gtest's ASSERT macros leave the function with a plain return. That
    // return ends only this lookup: open() goes on with the next name, so one run reports each
    // missing entry point.
    template <class F>
    void find(F& slot, const char* name) {
        slot = reinterpret_cast<F>(dlsym(library, name));
        ASSERT_NE(slot, nullptr) << name;
    }

    // Callers wrap this in ASSERT_NO_FATAL_FAILURE, since a failed ASSERT in here does not by
    // itself stop the calling test, which would then call through null pointers.
    void open() {
        library = dlopen(agentPath().c_str(), RTLD_LAZY | RTLD_GLOBAL);
        // Leaving here matters: on glibc a null handle means the default search scope to dlsym, so
        // the lookups below could find symbols of some other library.
        ASSERT_NE(library, nullptr) << dlerror();
        find(registerApplication, "arm_register_application");
        find(destroyApplication, "arm_destroy_application");
        find(startApplication, "arm_start_application");
        find(registerTransaction, "arm_register_transaction");
        find(startTransaction, "arm_start_transaction");
        find(stopTransaction, "arm_stop_transaction");
        find(blockTransaction, "arm_block_transaction");
        find(unblockTransaction, "arm_unblock_transaction");
        find(generateCorrelator, "arm_generate_correlator");
        find(getCorrelatorLength, "arm_get_correlator_length");
        find(getArrivalTime, "arm_get_arrival_time");
        find(getErrorMessage, "arm_get_error_message");
    }
};

// A private directory whose record file the agent writes while the test
// runs.
class RecordFile {
public:
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal. The parameterized test creates this object after it
    // has opened the agent, so the tests count on the agent looking at the variable later than at
    // load time.
    RecordFile() {
        char pattern[] = "/tmp/arm4-test-XXXXXX";
        dir_ = mkdtemp(pattern);
        path_ = dir_ + "/records.jsonl";
        setenv("ARM4_RECORD_FILE", path_.c_str(), 1);
    }
    // The variable goes first, so that no later call is pointed at a directory that is gone. The
    // object owns the directory: a copy would delete it under the original when it is destroyed.
    ~RecordFile() {
        unsetenv("ARM4_RECORD_FILE");
        std::filesystem::remove_all(dir_);
    }
    const std::string& path() const { return path_; }
    const std::string& dir() const { return dir_; }
    // Reads the file afresh on each call, in the order the agent wrote it. A file that does not
    // exist gives an empty list, because getline fails at once on a stream that did not open. Only
    // records that have reached the file by then are seen.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The lines of one event.
    std::vector<std::string> events(const std::string& event) const {
        // A plain text search, which needs the agent to write the key and value without a space
        // after the colon. The closing quote is part of the search text, so an event whose name
        // merely begins with the wanted one does not match.
        std::vector<std::string> out;
        for (const std::string& line : lines())
            if (line.find("\"event\":\"" + event + "\"") != std::string::npos) out.push_back(line);
        return out;
    }

private:
    std::string dir_;
    std::string path_;
};

// A number field of a record line, or -1 when the line has none.
inline long long numberField(const std::string& line, const std::string& name) {
    std::smatch match;
    // The quote before the name keeps "tran_handle" from matching inside "parent_tran_handle". A
    // field holding null has no digits to match and so gives -1 as well, which means a true -1
    // cannot be told from a missing field. The name goes into the pattern unescaped, so it must
    // hold no regex characters.
    if (!std::regex_search(line, match, std::regex("\"" + name + "\":(-?[0-9]+)"))) return -1;
    return std::stoll(match[1]);
}

// Gives "<absent>" when the field is missing or its value is not quoted, such as null, so that an
// empty string stays a result of its own. The value ends at the first quote character, even an
// escaped one.
inline std::string textField(const std::string& line, const std::string& name) {
    std::smatch match;
    if (!std::regex_search(line, match, std::regex("\"" + name + "\":\"([^\"]*)\""))) return "<absent>";
    return match[1];
}

// An application and a transaction definition with context names, started
// as a web server would.
struct Registered {
    // The ids name definitions and the handle names a running instance: destroyApplication takes
    // appId, while startTransaction takes appHandle together with tranId.
    arm_id_t appId{};
    arm_id_t tranId{};
    arm_app_start_handle_t appHandle = 0;
};

// The order is fixed, because starting the application and registering the transaction both need
// the id that the first call fills in. It leaves three records in the file, which tests that index
// into the lines have to count. EXPECT is used because ASSERT cannot return from a function with a
// result, so after a failure the caller goes on with zeroed ids.
inline Registered registerWebRequest(const Agent& agent) {
    Registered r;
    arm_property_t identity[] = {{"PluginType", "Orvane"}};
    // The format tag in the header tells the agent which structure follows, which is why only the
    // address of the header is passed on. The buffer and its arrays live on this stack frame, so
    // the agent has to copy what it wants to use after the call.
    arm_subbuffer_app_identity_t app{{ARM_SUBBUFFER_APP_IDENTITY}, 1, identity, 0, nullptr};
    arm_subbuffer_t* appSubs[] = {&app.header};
    arm_buffer4_t appBuffer{1, appSubs};
    EXPECT_EQ(agent.registerApplication("Test Server", nullptr, 0, &appBuffer, &r.appId), ARM_SUCCESS);
    EXPECT_EQ(agent.startApplication(&r.appId, "group", "host/PID=1", 0, nullptr, &r.appHandle), ARM_SUCCESS);
    // Only names are given here. The values come with each start and are matched by position, so
    // the first value belongs to HostInfo and the second to Port.
    const arm_char_t* names[] = {"HostInfo", "Port"};
    arm_subbuffer_tran_identity_t tran{{ARM_SUBBUFFER_TRAN_IDENTITY}, 0, nullptr, 2, names, nullptr};
    arm_subbuffer_t* tranSubs[] = {&tran.header};
    arm_buffer4_t tranBuffer{1, tranSubs};
    EXPECT_EQ(agent.registerTransaction(&r.appId, "WebRequest", nullptr, 0, &tranBuffer, &r.tranId), ARM_SUCCESS);
    return r;
}

}  // namespace

namespace {

// gtest builds a new fixture for each test, so each has its own record file. The members are
// constructed before SetUp runs, so the variable is set before the library is opened. If opening
// fails, gtest skips the test body.
class Arm4Agent : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(agent.open()); }
    Agent agent;
    RecordFile records;
};

// The length starts at -1 so that a refused call cannot pass for a real length.
arm_correlator_length_t lengthOf(const Agent& agent, const arm_correlator_t& correlator) {
    arm_correlator_length_t length = -1;
    EXPECT_EQ(agent.getCorrelatorLength(&correlator, &length), ARM_SUCCESS);
    return length;
}

TEST_F(Arm4Agent, RecordsATransactionFromRegistrationToStop) {
    Registered r = registerWebRequest(agent);
    // Two values for the two names registered above, and a URI that the stop record must show
    // again.
    const arm_char_t* values[] = {"www.example.com", "8080"};
    arm_subbuffer_tran_context_t context{{ARM_SUBBUFFER_TRAN_CONTEXT}, 2, values, "/app/page"};
    arm_subbuffer_t* subs[] = {&context.header};
    arm_buffer4_t buffer{1, subs};
    arm_tran_start_handle_t handle = 0;
    arm_correlator_t current{};
    ASSERT_EQ(agent.startTransaction(r.appHandle, &r.tranId, nullptr, ARM_FLAG_BIND_THREAD, &buffer, &handle, &current),
              ARM_SUCCESS);
    arm_tran_block_handle_t block = 0;
    ASSERT_EQ(agent.blockTransaction(handle, 0, nullptr, &block), ARM_SUCCESS);
    ASSERT_EQ(agent.unblockTransaction(handle, block, 0, nullptr), ARM_SUCCESS);
    ASSERT_EQ(agent.stopTransaction(handle, ARM_STATUS_FAILED, 0, nullptr), ARM_SUCCESS);
    ASSERT_EQ(agent.destroyApplication(&r.appId, 0, nullptr), ARM_SUCCESS);

    std::vector<std::string> lines = records.lines();
    std::vector<std::string> events;
    for (const std::string& line : lines) events.push_back(textField(line, "event"));
    // Comparing the whole list checks the order as well as the presence of the records: three from
    // registration, then one for each call made here, eight in all.
    EXPECT_EQ(events, (std::vector<std::string>{"register_application", "start_application", "register_transaction",
                                                "start_transaction", "block_transaction", "unblock_transaction",
                                                "stop_transaction", "destroy_application"}));
    EXPECT_NE(lines[0].find("\"name\":\"Test Server\""), std::string::npos);
    EXPECT_NE(lines[0].find("\"identity\":{\"PluginType\":\"Orvane\"}"), std::string::npos);
    EXPECT_NE(lines[2].find("\"context_names\":[\"HostInfo\",\"Port\"]"), std::string::npos);
    // Index 6 follows from the list above: registration takes 0 to 2, start is 3, block 4, unblock
    // 5 and stop 6.
    const std::string& stop = lines[6];
    EXPECT_EQ(numberField(stop, "rc"), 0);
    EXPECT_EQ(numberField(stop, "tran_handle"), handle);
    EXPECT_EQ(numberField(stop, "status"), ARM_STATUS_FAILED);
    EXPECT_EQ(textField(stop, "status_name"), "FAILED");
    EXPECT_GE(numberField(stop, "response_time_us"), 0);
    // Blocked time is a part of the response time, so it can equal it but not exceed it.
    EXPECT_GE(numberField(stop, "response_time_us"), numberField(stop, "blocked_us"));
    // Joins the names given at registration with the values given at start, which shows that the
    // agent still had both when the transaction stopped.
    EXPECT_NE(stop.find("\"context\":{\"HostInfo\":\"www.example.com\",\"Port\":\"8080\"}"), std::string::npos);
    EXPECT_EQ(textField(stop, "uri"), "/app/page");
    EXPECT_NE(stop.find("\"parent\":null"), std::string::npos);
    // The record spells each byte as two characters, so a correlator of 24 bytes would take 48.
    EXPECT_EQ(textField(stop, "correlator").size(), 2u * lengthOf(agent, current));
    // The agent runs inside the test process, so it must report this process's own id.
    EXPECT_EQ(numberField(stop, "pid"), getpid());
}

TEST_F(Arm4Agent, ChildNamesItsParentCorrelator) {
    Registered r = registerWebRequest(agent);
    arm_tran_start_handle_t parentHandle = 0, childHandle = 0;
    arm_correlator_t parent{}, child{};
    ASSERT_EQ(agent.startTransaction(r.appHandle, &r.tranId, nullptr, 0, nullptr, &parentHandle, &parent), 0);
    ASSERT_EQ(agent.startTransaction(r.appHandle, &r.tranId, &parent, 0, nullptr, &childHandle, &child), 0);
    // The child stops first, so it is stops[0] below and the parent is stops[1]. In the start
    // records the order is the other way round, with the child at index 1.
    ASSERT_EQ(agent.stopTransaction(childHandle, ARM_STATUS_GOOD, 0, nullptr), 0);
    ASSERT_EQ(agent.stopTransaction(parentHandle, ARM_STATUS_GOOD, 0, nullptr), 0);

    EXPECT_GT(lengthOf(agent, parent), 4);
    EXPECT_LE(lengthOf(agent, parent), ARM_CORR_MAX_LENGTH);
    std::vector<std::string> stops = records.events("stop_transaction");
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(textField(stops[0], "parent"), textField(stops[1], "correlator"));
    EXPECT_EQ(numberField(stops[0], "parent_tran_handle"), -1);  // only the start record decodes it
    std::vector<std::string> starts = records.events("start_transaction");
    EXPECT_EQ(numberField(starts[1], "parent_tran_handle"), parentHandle);
    EXPECT_EQ(numberField(starts[1], "parent_pid"), getpid());
}

TEST_F(Arm4Agent, GeneratedCorrelatorsAreOfTheAgentsFormat) {
    Registered r = registerWebRequest(agent);
    arm_correlator_t correlator{};
    ASSERT_EQ(agent.generateCorrelator(r.appHandle, &r.tranId, nullptr, 0, nullptr, &correlator), ARM_SUCCESS);
    EXPECT_EQ(lengthOf(agent, correlator), 24);
    // The first two bytes hold the length with the high byte first, so 24 is stored as 0 and 24.
    // The casts keep a plain char from comparing as a negative number.
    EXPECT_EQ(static_cast<unsigned char>(correlator.opaque[0]), 0);
    EXPECT_EQ(static_cast<unsigned char>(correlator.opaque[1]), 24);
    EXPECT_EQ(records.events("generate_correlator").size(), 1u);
}

TEST_F(Arm4Agent, EachTransactionStopsOnce) {
    Registered r = registerWebRequest(agent);
    arm_tran_start_handle_t handle = 0;
    ASSERT_EQ(agent.startTransaction(r.appHandle, &r.tranId, nullptr, 0, nullptr, &handle, nullptr), ARM_SUCCESS);
    EXPECT_EQ(agent.stopTransaction(handle, ARM_STATUS_GOOD, 0, nullptr), ARM_SUCCESS);
    // The first stop has ended the handle. The second is refused but still recorded, which is why
    // two stop records are expected, told apart by their rc.
    EXPECT_EQ(agent.stopTransaction(handle, ARM_STATUS_GOOD, 0, nullptr), ARM_ERROR_UNKNOWN_TRAN_HANDLE);
    std::vector<std::string> stops = records.events("stop_transaction");
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(numberField(stops[0], "rc"), 0);
    EXPECT_EQ(numberField(stops[1], "rc"), ARM_ERROR_UNKNOWN_TRAN_HANDLE);
}

TEST_F(Arm4Agent, AnswersWithoutARecordFile) {
    // The fixture has already set the variable, so it is taken away before the first call to the
    // agent. The calls must give their normal results, and the file must not appear in the
    // directory that still exists.
    unsetenv("ARM4_RECORD_FILE");
    Registered r = registerWebRequest(agent);
    arm_tran_start_handle_t handle = 0;
    EXPECT_EQ(agent.startTransaction(r.appHandle, &r.tranId, nullptr, 0, nullptr, &handle, nullptr), ARM_SUCCESS);
    EXPECT_EQ(agent.stopTransaction(handle, ARM_STATUS_GOOD, 0, nullptr), ARM_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(records.path()));
}

TEST_F(Arm4Agent, ErrorMessagesNameTheCode) {
    arm_message_buffer_t message{};
    ASSERT_EQ(agent.getErrorMessage(ARM_CHARSET_UTF8, ARM_ERROR_UNKNOWN_TRAN_HANDLE, message), ARM_SUCCESS);
    EXPECT_STREQ(message, "no running transaction has this handle");
    // The error code is a valid one, so the character set is the only thing left to refuse.
    EXPECT_EQ(agent.getErrorMessage(4242, ARM_SUCCESS, message), ARM_ERROR_UNSUPPORTED_CHARSET);
}

// Each case makes one call with one thing wrong; the agent refuses it with
// its code and records the refusal.
struct ArgumentCase {
    // Becomes part of the gtest test name, so it must be unique in the list and hold only letters,
    // digits and underscores.
    const char* name;
    // Receives an application and a transaction registered for this one test, so a case can spoil
    // a single argument and leave the rest valid.
    std::function<arm_error_t(const Agent&, const Registered&)> call;
    arm_error_t expected;
};

// gtest finds this by argument lookup, so it has to stay in the namespace of ArgumentCase. Without
// it a failure would print the raw bytes of the struct.
void PrintTo(const ArgumentCase& c, std::ostream* out) { *out << c.name; }

class Arm4Arguments : public ::testing::TestWithParam<ArgumentCase> {};

// The bytes after the first two are zero. It stands for an id that no registration has handed out.
const arm_id_t UNKNOWN_ID = {{0xde, 0xad}};

// Fills in only the length, high byte first: 300, or 0x012c, becomes 0x01 and 0x2c. The array
// keeps its fixed size whatever length is declared, so the agent must judge the length before it
// reads that far.
arm_correlator_t correlatorDeclaring(int length) {
    arm_correlator_t correlator{};
    correlator.opaque[0] = static_cast<char>(length >> 8);
    correlator.opaque[1] = static_cast<char>(length & 0xff);
    return correlator;
}

TEST_P(Arm4Arguments, AreRefusedWithTheirCode) {
    Agent agent;
    ASSERT_NO_FATAL_FAILURE(agent.open());
    RecordFile records;
    Registered r = registerWebRequest(agent);
    // Counted after registration, so that its three successful records are not taken for the
    // record of the call under test.
    size_t before = records.lines().size();
    EXPECT_EQ(GetParam().call(agent, r), GetParam().expected);
    std::vector<std::string> lines = records.lines();
    // Some calls may write no record, and then the returned code alone decides. Otherwise the last
    // line must carry the expected code, so in cases that start a transaction first, the refused
    // call must be the one that wrote last.
    if (GetParam().expected != ARM_SUCCESS && lines.size() > before) {
        EXPECT_EQ(numberField(lines.back(), "rc"), GetParam().expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, Arm4Arguments,
    ::testing::Values(
        ArgumentCase{"applicationWithoutName",
                     [](const Agent& a, const Registered&) {
                         arm_id_t id;
                         return a.registerApplication(nullptr, nullptr, 0, nullptr, &id);
                     },
                     ARM_ERROR_NAME_MISSING},
        ArgumentCase{"applicationWithEmptyName",
                     [](const Agent& a, const Registered&) {
                         arm_id_t id;
                         return a.registerApplication("", nullptr, 0, nullptr, &id);
                     },
                     ARM_ERROR_NAME_MISSING},
        ArgumentCase{"applicationNameTooLong",
                     [](const Agent& a, const Registered&) {
                         arm_id_t id;
                         // The text has exactly ARM_NAME_MAX_LENGTH characters and is already too
                         // long, so the limit has to include the terminating zero.
                         std::string name(ARM_NAME_MAX_LENGTH, 'n');
                         return a.registerApplication(name.c_str(), nullptr, 0, nullptr, &id);
                     },
                     ARM_ERROR_NAME_TOO_LONG},
        ArgumentCase{"applicationWithoutOutputId",
                     [](const Agent& a, const Registered&) {
                         return a.registerApplication("app", nullptr, 0, nullptr, nullptr);
                     },
                     ARM_ERROR_NULL_ARGUMENT},
        ArgumentCase{"bufferWithNegativeCount",
                     [](const Agent& a, const Registered&) {
                         arm_id_t id;
                         // The count alone must lead to the refusal, as there is no array behind
                         // it to read.
                         arm_buffer4_t buffer{-1, nullptr};
                         return a.registerApplication("app", nullptr, 0, &buffer, &id);
                     },
                     ARM_ERROR_BAD_BUFFER},
        ArgumentCase{"bufferWithNullSubbuffer",
                     [](const Agent& a, const Registered&) {
                         arm_id_t id;
                         arm_subbuffer_t* subs[] = {nullptr};
                         arm_buffer4_t buffer{1, subs};
                         return a.registerApplication("app", nullptr, 0, &buffer, &id);
                     },
                     ARM_ERROR_BAD_BUFFER},
        ArgumentCase{"startOfUnknownApplication",
                     [](const Agent& a, const Registered&) {
                         arm_app_start_handle_t handle;
                         return a.startApplication(&UNKNOWN_ID, "g", "i", 0, nullptr, &handle);
                     },
                     ARM_ERROR_UNKNOWN_APP_ID},
        ArgumentCase{"destroyOfUnknownApplication",
                     [](const Agent& a, const Registered&) { return a.destroyApplication(&UNKNOWN_ID, 0, nullptr); },
                     ARM_ERROR_UNKNOWN_APP_ID},
        ArgumentCase{"transactionOfUnknownApplication",
                     [](const Agent& a, const Registered&) {
                         arm_id_t id;
                         return a.registerTransaction(&UNKNOWN_ID, "t", nullptr, 0, nullptr, &id);
                     },
                     ARM_ERROR_UNKNOWN_APP_ID},
        ArgumentCase{"startWithUnknownApplicationHandle",
                     [](const Agent& a, const Registered& r) {
                         arm_tran_start_handle_t handle;
                         // A large offset is used because applications started by earlier tests in
                         // the same process may still hold handles close to this one.
                         return a.startTransaction(r.appHandle + 1000, &r.tranId, nullptr, 0, nullptr, &handle,
                                                   nullptr);
                     },
                     ARM_ERROR_UNKNOWN_APP_HANDLE},
        ArgumentCase{"startOfUnknownTransaction",
                     [](const Agent& a, const Registered& r) {
                         arm_tran_start_handle_t handle;
                         return a.startTransaction(r.appHandle, &UNKNOWN_ID, nullptr, 0, nullptr, &handle, nullptr);
                     },
                     ARM_ERROR_UNKNOWN_TRAN_ID},
        ArgumentCase{"startWithoutHandleOut",
                     [](const Agent& a, const Registered& r) {
                         return a.startTransaction(r.appHandle, &r.tranId, nullptr, 0, nullptr, nullptr, nullptr);
                     },
                     ARM_ERROR_NULL_ARGUMENT},
        ArgumentCase{"startWithParentTooLong",
                     [](const Agent& a, const Registered& r) {
                         arm_tran_start_handle_t handle;
                         arm_correlator_t parent = correlatorDeclaring(ARM_CORR_MAX_LENGTH + 1);
                         return a.startTransaction(r.appHandle, &r.tranId, &parent, 0, nullptr, &handle, nullptr);
                     },
                     ARM_ERROR_BAD_CORRELATOR},
        ArgumentCase{"startWithMoreValuesThanNames",
                     [](const Agent& a, const Registered& r) {
                         arm_tran_start_handle_t handle;
                         // registerWebRequest defined two context names, so the third value has no
                         // name to go with.
                         const arm_char_t* values[] = {"a", "b", "c"};
                         arm_subbuffer_tran_context_t context{{ARM_SUBBUFFER_TRAN_CONTEXT}, 3, values, nullptr};
                         arm_subbuffer_t* subs[] = {&context.header};
                         arm_buffer4_t buffer{1, subs};
                         return a.startTransaction(r.appHandle, &r.tranId, nullptr, 0, &buffer, &handle, nullptr);
                     },
                     ARM_ERROR_TOO_MANY_VALUES},
        ArgumentCase{"startWithOverlongValueIsCut",
                     [](const Agent& a, const Registered& r) {
                         arm_tran_start_handle_t handle;
                         // Kept in a named string because the values array holds only a pointer,
                         // which must stay valid through the call. This case expects a warning,
                         // not an error code.
                         std::string longValue(1000, 'v');
                         const arm_char_t* values[] = {longValue.c_str()};
                         arm_subbuffer_tran_context_t context{{ARM_SUBBUFFER_TRAN_CONTEXT}, 1, values, nullptr};
                         arm_subbuffer_t* subs[] = {&context.header};
                         arm_buffer4_t buffer{1, subs};
                         return a.startTransaction(r.appHandle, &r.tranId, nullptr, 0, &buffer, &handle, nullptr);
                     },
                     ARM_WARNING_VALUE_TOO_LONG},
        ArgumentCase{"stopOfUnknownTransaction",
                     [](const Agent& a, const Registered&) { return a.stopTransaction(987654, 0, 0, nullptr); },
                     ARM_ERROR_UNKNOWN_TRAN_HANDLE},
        ArgumentCase{"stopWithInvalidStatus",
                     [](const Agent& a, const Registered& r) {
                         arm_tran_start_handle_t handle;
                         // A real start comes first, so that the handle is valid and the status 7
                         // is the only thing wrong with the stop.
                         a.startTransaction(r.appHandle, &r.tranId, nullptr, 0, nullptr, &handle, nullptr);
                         return a.stopTransaction(handle, 7, 0, nullptr);
                     },
                     ARM_ERROR_BAD_STATUS},
        ArgumentCase{"blockWithoutHandleOut",
                     [](const Agent& a, const Registered& r) {
                         arm_tran_start_handle_t handle;
                         a.startTransaction(r.appHandle, &r.tranId, nullptr, 0, nullptr, &handle, nullptr);
                         return a.blockTransaction(handle, 0, nullptr, nullptr);
                     },
                     ARM_ERROR_NULL_ARGUMENT},
        ArgumentCase{"unblockOfUnknownBlock",
                     [](const Agent& a, const Registered& r) {
                         arm_tran_start_handle_t handle;
                         a.startTransaction(r.appHandle, &r.tranId, nullptr, 0, nullptr, &handle, nullptr);
                         // The transaction is running, so the code must speak of the block handle
                         // and not of the transaction handle.
                         return a.unblockTransaction(handle, 424242, 0, nullptr);
                     },
                     ARM_ERROR_UNKNOWN_BLOCK_HANDLE},
        ArgumentCase{"correlatorLengthOfNull",
                     [](const Agent& a, const Registered&) {
                         arm_correlator_length_t length;
                         return a.getCorrelatorLength(nullptr, &length);
                     },
                     ARM_ERROR_NULL_ARGUMENT},
        ArgumentCase{"correlatorDeclaringTooMuch",
                     [](const Agent& a, const Registered&) {
                         arm_correlator_length_t length;
                         arm_correlator_t correlator = correlatorDeclaring(0xffff);
                         return a.getCorrelatorLength(&correlator, &length);
                     },
                     ARM_ERROR_BAD_CORRELATOR},
        ArgumentCase{"arrivalTimeWithoutOutput",
                     [](const Agent& a, const Registered&) { return a.getArrivalTime(nullptr); },
                     ARM_ERROR_NULL_ARGUMENT}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return std::string(info.param.name); });

// Request threads of one web-server process start and stop transactions at
// once: every handle is distinct and every started transaction is stopped
// exactly once, as the record file shows.
TEST_F(Arm4Agent, ManyThreadsStartAndStopEachTransactionOnce) {
    Registered r = registerWebRequest(agent);
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 150;
    // Sized before any thread starts, so the outer vector does not move and each thread appends
    // only to its own list. That is why no lock is needed.
    std::vector<std::vector<arm_tran_start_handle_t>> handles(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The index is copied because the loop changes it while threads run. The rest is captured
        // by reference, so these locals must outlive the threads, which the joins below see to.
        threads.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                arm_tran_start_handle_t handle = 0;
                arm_correlator_t correlator{};
                // A failed start is not reported here. Its handle is missing from the lists and
                // shows up in the count after the joins.
                if (agent.startTransaction(r.appHandle, &r.tranId, nullptr, 0, nullptr, &handle, &correlator) != 0)
                    continue;
                arm_tran_block_handle_t block = 0;
                agent.blockTransaction(handle, 0, nullptr, &block);
                agent.unblockTransaction(handle, block, 0, nullptr);
                if (agent.stopTransaction(handle, ARM_STATUS_GOOD, 0, nullptr) == 0) handles[t].push_back(handle);
            }
        });
    }
    // All threads must be done before their lists and the record file are read.
    for (std::thread& thread : threads) thread.join();

    std::set<arm_tran_start_handle_t> stopped;
    for (const auto& list : handles) stopped.insert(list.begin(), list.end());
    // The set drops repeated handles, so 8 threads with 150 transactions give 1200 only if each
    // start and stop succeeded and no handle was given out twice. A single repeat would leave
    // 1199.
    EXPECT_EQ(stopped.size(), static_cast<size_t>(THREADS * PER_THREAD));
    std::map<long long, int> starts, stops;
    // Counts records by handle. A line garbled by threads writing at once could lose its field and
    // would be counted under -1, upsetting the sizes compared below.
    for (const std::string& line : records.events("start_transaction")) ++starts[numberField(line, "tran_handle")];
    for (const std::string& line : records.events("stop_transaction")) {
        EXPECT_EQ(numberField(line, "rc"), 0);
        ++stops[numberField(line, "tran_handle")];
    }
    EXPECT_EQ(starts.size(), stopped.size());
    EXPECT_EQ(stops.size(), stopped.size());
    for (const auto& [handle, count] : stops) {
        EXPECT_EQ(count, 1) << handle;
        // Indexing a map adds a zero for a missing key, so a stop without a start record fails
        // here as 0 against 1.
        EXPECT_EQ(starts[handle], 1) << handle;
    }
}

}  // namespace
