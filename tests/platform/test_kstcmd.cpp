// kstcmd as a site's administrator uses it: key databases made from PEM
// files, stash files, listings, and one clear line for every mistake.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "kst_test_pki.h"
#include "readable_name.h"

using namespace ksttest;

namespace {

// The directory and the certificates are made once and shared by the tests of a suite.
// KstcmdMistake inherits these static functions, so gtest runs them again for that suite, and both
// pointers are assigned afresh after the earlier teardown has freed them.
class Kstcmd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(makeTempDir());
        pki_ = new TestPki(*dir_);
    }
    static void TearDownTestSuite() {
        // The tree goes first, because its path is read from dir_, which is freed below.
        removeTree(*dir_);
        delete pki_;
        delete dir_;
    }
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on keys or
    // certificates that could not be made.
    void SetUp() override { ASSERT_TRUE(pki_->ok()) << pki_->error(); }

    // Exit status; what it printed goes to out and errors.
    int run(std::vector<std::string> args, std::string* errors = nullptr, std::string* out = nullptr) {
        args.insert(args.begin(), kstcmdPath());
        // Without a request for standard output no shell is involved, and the arguments are handed
        // to runCommand as they are.
        if (!out) return runCommand(args, errors);
        // Standard output through a shell redirection into a file.
        const std::string file = *dir_ + "/out-" + std::to_string(++counter_);
        std::string line;
        // Single quotes keep an argument with spaces in one piece for sh. An argument that itself
        // holds a single quote would end the quoting early, so callers that ask for output must
        // not pass one.
        for (const std::string& a : args) line += "'" + a + "' ";
        // The shell's exit status is that of its last command, so rc is still the status of
        // kstcmd. Only standard output is redirected, which leaves errors to runCommand.
        const int rc = runCommand({"sh", "-c", line + "> '" + file + "'"}, errors);
        *out = readText(file);
        return rc;
    }
    // Only makes up a name and creates nothing: with counter_ at 0, "full.p12" becomes
    // "full.p12-1" in the shared directory. Names must be new each time because create refuses a
    // database that exists.
    std::string path(const std::string& name) { return *dir_ + "/" + name + "-" + std::to_string(++counter_); }

    static std::string* dir_;
    static TestPki* pki_;
    // Static because gtest builds a new fixture object for each test; an ordinary member would
    // start at 0 again and repeat names in the shared directory.
    static inline int counter_ = 0;
};

std::string* Kstcmd::dir_ = nullptr;
TestPki* Kstcmd::pki_ = nullptr;

TEST_F(Kstcmd, CreateThenListShowsAnchorsAndTheLabelledKey) {
    const std::string db = path("full.p12");
    ASSERT_EQ(run({"create", "--db", db, "--password", "pw1", "--trust", pki_->caCert, "--cert", pki_->client.cert,
                   "--key", pki_->client.key, "--label", "my client"}),
              0);
    struct stat info;
    ASSERT_EQ(stat(db.c_str(), &info), 0);
    // The mask keeps the group and other bits only: 0600 gives 0, while 0640 would give 040 and
    // fail.
    EXPECT_EQ(info.st_mode & 077, 0u) << "a new key database is for its owner only";
    std::string out, errors;
    ASSERT_EQ(run({"list", "--db", db, "--password", "pw1"}, &errors, &out), 0) << errors;
    EXPECT_NE(out.find("trusted: CN=KST ca"), std::string::npos) << out;
    EXPECT_NE(out.find("key: label=my client subject=CN=kst-client"), std::string::npos) << out;
}

TEST_F(Kstcmd, StashIsOwnerOnlyAndListsTheDatabase) {
    const std::string db = path("stashed.p12");
    ASSERT_EQ(run({"create", "--db", db, "--password", "secret pw", "--trust", pki_->caCert}), 0);
    const std::string stash = path("db.sth");
    ASSERT_EQ(run({"stash", "--db", db, "--password", "secret pw", "--out", stash}), 0);
    struct stat info;
    ASSERT_EQ(stat(stash.c_str(), &info), 0);
    // st_mode also carries the file type, so 0777 cuts it down to the permission bits before the
    // exact comparison.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(readText(stash).find("secret pw"), std::string::npos) << "the password is not stored as typed";
    std::string out;
    // No password is given here, so success means the stash alone was enough to open the database.
    ASSERT_EQ(run({"list", "--db", db, "--stash", stash}, nullptr, &out), 0);
    EXPECT_NE(out.find("trusted: CN=KST ca"), std::string::npos) << out;
    // The database was created with --trust only, so a key line would be wrong.
    EXPECT_EQ(out.find("key:"), std::string::npos) << out;
}

TEST_F(Kstcmd, StashReadableByOthersIsRefused) {
    const std::string db = path("open.p12");
    ASSERT_EQ(run({"create", "--db", db, "--password", "pw", "--trust", pki_->caCert}), 0);
    const std::string stash = path("open.sth");
    ASSERT_EQ(run({"stash", "--db", db, "--password", "pw", "--out", stash}), 0);
    // Only the mode changes after a good stash was written, so the refusal below can be put down
    // to the permissions.
    chmod(stash.c_str(), 0644);
    std::string errors;
    EXPECT_EQ(run({"list", "--db", db, "--stash", stash}, &errors), 1);
    EXPECT_NE(errors.find("group or others"), std::string::npos) << errors;
}

struct Mistake {
    const char* name;
    std::vector<std::string> args;  // DB, CA, CERT, KEY, WRONGKEY stand for files of the test
    const char* says;
};
// gtest finds this by argument type when it prints a parameter; without it a failure would show
// the raw bytes of the struct.
void PrintTo(const Mistake& c, std::ostream* os) { *os << c.name; }

class KstcmdMistake : public Kstcmd, public ::testing::WithParamInterface<Mistake> {};

TEST_P(KstcmdMistake, ExitsWithOneClearLine) {
    const Mistake& c = GetParam();
    // Each case gets a sound database with the password "right", so a case that names DB fails
    // through its own mistake.
    const std::string db = path("existing.p12");
    ASSERT_EQ(run({"create", "--db", db, "--password", "right", "--trust", pki_->caCert}), 0);
    std::vector<std::string> args;
    for (const std::string& a : c.args) {
        // A placeholder is replaced only when it is the whole argument. WRONGKEY is the server's
        // key, while CERT is the client's certificate, so the two do not match.
        if (a == "DB")
            args.push_back(db);
        else if (a == "NEWDB")
            args.push_back(path("new.p12"));
        else if (a == "CA")
            args.push_back(pki_->caCert);
        else if (a == "CERT")
            args.push_back(pki_->client.cert);
        else if (a == "KEY")
            args.push_back(pki_->client.key);
        else if (a == "WRONGKEY")
            args.push_back(pki_->server.key);
        else
            args.push_back(a);
    }
    std::string errors;
    EXPECT_EQ(run(args, &errors), 1);
    // rfind with position 0 can match only at the very start, so this is a test for the prefix.
    EXPECT_EQ(errors.rfind("kstcmd: ", 0), 0u) << errors;
    // The first newline must also be the last character. Empty text would pass here, since npos
    // equals 0 - 1 in size_t, but the prefix check above has already failed it.
    EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "one line: " << errors;
    EXPECT_NE(errors.find(c.says), std::string::npos) << errors;
}

// Several commands have more than one thing wrong, and the expected text settles which is
// reported: --colour is named although no password is given, and the clash of --password with
// --stash although "a" is not the password.
INSTANTIATE_TEST_SUITE_P(
    Cases, KstcmdMistake,
    ::testing::Values(
        Mistake{"no command", {}, "usage"}, Mistake{"unknown command", {"burn"}, "unknown command"},
        Mistake{"wrong password", {"list", "--db", "DB", "--password", "wrong"}, "password is wrong"},
        Mistake{"stash under a wrong password",
                {"stash", "--db", "DB", "--password", "wrong", "--out", "NEWDB"},
                "password is wrong"},
        Mistake{"both password and stash", {"list", "--db", "DB", "--password", "a", "--stash", "b"}, "either"},
        Mistake{"missing trust", {"create", "--db", "NEWDB", "--password", "pw"}, "missing --trust"},
        Mistake{"trust file without certificates",
                {"create", "--db", "NEWDB", "--password", "pw", "--trust", "KEY"},
                "no PEM certificate"},
        Mistake{"existing database", {"create", "--db", "DB", "--password", "pw", "--trust", "CA"}, "already exists"},
        Mistake{"certificate without label",
                {"create", "--db", "NEWDB", "--password", "pw", "--trust", "CA", "--cert", "CERT", "--key", "KEY"},
                "missing --label"},
        Mistake{"key of another certificate",
                {"create", "--db", "NEWDB", "--password", "pw", "--trust", "CA", "--cert", "CERT", "--key", "WRONGKEY",
                 "--label", "x"},
                "does not belong"},
        Mistake{"unknown option", {"list", "--db", "DB", "--colour", "red"}, "unknown option --colour"},
        Mistake{"option without value", {"list", "--db"}, "needs a value"},
        Mistake{"missing database", {"list", "--db", "/nonexistent/x.p12", "--password", "pw"}, "cannot be read"}),
    ReadableName());

}  // namespace
