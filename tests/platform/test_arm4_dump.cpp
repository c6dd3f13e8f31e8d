// arm4dump reads a record file back: one line per transaction with its
// duration and status, transactions still running last.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ov_arm_types.h"

namespace {

// A private directory for the record file the agent writes.
class RecordFile {
public:
    // mkdtemp replaces the X characters in place, so the pattern is a writable local array and not
    // a pointer to a literal. A test constructs this object before it starts the agent or the
    // dump, because the constructor is what points ARM4_RECORD_FILE at the new path.
    RecordFile() {
        char pattern[] = "/tmp/arm4-dump-XXXXXX";
        dir_ = mkdtemp(pattern);
        path_ = dir_ + "/records.jsonl";
        setenv("ARM4_RECORD_FILE", path_.c_str(), 1);
    }
    ~RecordFile() {
        // The variable is cleared along with the directory, so that a later test in this process
        // does not inherit a path that no longer exists.
        unsetenv("ARM4_RECORD_FILE");
        std::filesystem::remove_all(dir_);
    }
    const std::string& path() const { return path_; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::string path_;
};

// F is the function pointer type taken from the header with decltype, so calls through the result
// are checked against the declared signature although the symbol is looked up by name at run time.
template <class F>
F entry(void* library, const char* name) {
    return reinterpret_cast<F>(dlsym(library, name));
}

// Three transactions in the agent's records: one aborted, one good, one
// never stopped.  Their handles, in that order.
std::vector<arm_tran_start_handle_t> recordThreeTransactions() {
    // RTLD_NOW resolves the library's undefined functions here, so a broken build fails at loading
    // and not in a later call. The empty vector returned then fails the caller's check for three
    // handles.
    void* library = dlopen((std::string(ORV_BINARY_DIR) + "/lib/libarm4.so").c_str(), RTLD_NOW);
    if (!library) return {};
    auto registerApplication = entry<decltype(&arm_register_application)>(library, "arm_register_application");
    auto startApplication = entry<decltype(&arm_start_application)>(library, "arm_start_application");
    auto registerTransaction = entry<decltype(&arm_register_transaction)>(library, "arm_register_transaction");
    auto startTransaction = entry<decltype(&arm_start_transaction)>(library, "arm_start_transaction");
    auto stopTransaction = entry<decltype(&arm_stop_transaction)>(library, "arm_stop_transaction");
    arm_id_t appId, tranId;
    arm_app_start_handle_t app = 0;
    registerApplication("Dumped", nullptr, 0, nullptr, &appId);
    startApplication(&appId, "group", "instance", 0, nullptr, &app);
    registerTransaction(&appId, "WebRequest", nullptr, 0, nullptr, &tranId);
    // The agent receives only a pointer to the header member, whose format value tells it which
    // structure it belongs to. The "/shop" given here is what the dump must print as uri=/shop.
    arm_subbuffer_tran_context_t context{{ARM_SUBBUFFER_TRAN_CONTEXT}, 0, nullptr, "/shop"};
    arm_subbuffer_t* subs[] = {&context.header};
    arm_buffer4_t buffer{1, subs};
    std::vector<arm_tran_start_handle_t> handles(3);
    // The loop variable is a reference, so each start call writes its handle straight into the
    // vector. The third handle gets no stop call below, which leaves that transaction running.
    for (arm_tran_start_handle_t& handle : handles)
        startTransaction(app, &tranId, nullptr, 0, &buffer, &handle, nullptr);
    stopTransaction(handles[0], ARM_STATUS_ABORTED, 0, nullptr);
    stopTransaction(handles[1], ARM_STATUS_GOOD, 0, nullptr);
    stopTransaction(handles[1], ARM_STATUS_GOOD, 0, nullptr);  // refused: stopped already
    return handles;
}

struct DumpResult {
    // Stays -1 when the pipe cannot be opened, and is set to -1 when the tool ends by a signal, so
    // neither can pass for an exit code.
    int status = -1;
    std::vector<std::string> lines;
};

DumpResult runDump(const std::string& arguments) {
    // Standard error is merged into the pipe so that messages land in the lines too. The arguments
    // reach the shell unquoted, so paths must hold no spaces or shell characters.
    std::string command = std::string(ORV_BINARY_DIR) + "/bin/arm4dump " + arguments + " 2>&1";
    DumpResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    std::string output;
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // pclose returns a wait status, not an exit code, and WEXITSTATUS has meaning only after a
    // normal exit.
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    size_t start = 0;
    // Splits at newlines and drops them: "a\nb\n" gives "a" and "b". Text after the last newline
    // is not kept.
    for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
        result.lines.push_back(output.substr(start, end - start));
    return result;
}

TEST(Arm4Dump, PrintsEachTransactionWithDurationAndStatus) {
    RecordFile records;
    std::vector<arm_tran_start_handle_t> handles = recordThreeTransactions();
    ASSERT_EQ(handles.size(), 3u);
    arm_tran_start_handle_t failed = handles[0], good = handles[1], running = handles[2];

    DumpResult dump = runDump(records.path());
    EXPECT_EQ(dump.status, 0);
    ASSERT_EQ(dump.lines.size(), 3u);
    // The agent library runs inside this test process, so its records carry the test's own pid.
    std::string pid = "pid=" + std::to_string(getpid());
    // rfind with position 0 can match only at the start, so a result of 0 means that the line
    // begins with this text.
    EXPECT_EQ(dump.lines[0].rfind(pid + " tran=" + std::to_string(failed) + " name=WebRequest status=ABORTED", 0), 0u)
        << dump.lines[0];
    EXPECT_EQ(dump.lines[1].rfind(pid + " tran=" + std::to_string(good) + " name=WebRequest status=GOOD", 0), 0u)
        << dump.lines[1];
    EXPECT_EQ(dump.lines[2].rfind(pid + " tran=" + std::to_string(running) + " name=WebRequest status=RUNNING", 0), 0u)
        << dump.lines[2];
    EXPECT_NE(dump.lines[0].find(" duration_us="), std::string::npos);
    // A dash stands for a duration that is not known yet, so the stopped transaction must not show
    // one and the running one must.
    EXPECT_EQ(dump.lines[0].find(" duration_us=-"), std::string::npos);
    EXPECT_NE(dump.lines[2].find(" duration_us=-"), std::string::npos);
    EXPECT_NE(dump.lines[0].find(" uri=/shop"), std::string::npos);
}

TEST(Arm4Dump, NamesALineThatIsNoRecordAndGoesOn) {
    RecordFile records;
    {
        // The inner block closes the stream, which flushes the three lines to disk before the tool
        // reads them.
        std::ofstream out(records.path());
        out << "{\"event\":\"stop_transaction\",\"rc\":0,\"pid\":7,\"tran_handle\":3,\"name\":\"T\","
               "\"status_name\":\"FAILED\",\"response_time_us\":1500,\"blocked_us\":200,\"uri\":\"/a\"}\n";
        out << "{\"event\":\"stop_transaction\",\"rc\":\n";
        out << "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\n";
    }
    DumpResult dump = runDump(records.path());
    // Unreadable lines turn the exit code to 1 but do not stop the run: the good record is printed
    // in full, with a dash for the parent and correlator it lacks.
    EXPECT_EQ(dump.status, 1);
    ASSERT_EQ(dump.lines.size(), 3u);
    EXPECT_EQ(dump.lines[0],
              "pid=7 tran=3 name=T status=FAILED duration_us=1500 blocked_us=200 uri=/a parent=- correlator=-");
    EXPECT_NE(dump.lines[1].find("line 2 is not a record"), std::string::npos);
    EXPECT_NE(dump.lines[2].find("line 3 is not a record"), std::string::npos);
}

TEST(Arm4Dump, RefusesAMissingFile) {
    RecordFile records;
    DumpResult dump = runDump(records.dir() + "/none.jsonl");
    // Code 2 keeps a file that cannot be opened apart from code 1, which means that some lines
    // were no records.
    EXPECT_EQ(dump.status, 2);
    ASSERT_EQ(dump.lines.size(), 1u);
    EXPECT_NE(dump.lines[0].find("cannot open"), std::string::npos);
}

}  // namespace
