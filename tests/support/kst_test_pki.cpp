/*
 * Builds throwaway certificates and key databases by running openssl and kstcmd as child
 * processes. The TestPki constructor writes one openssl configuration, makes two self-signed CAs,
 * and then has issue create and sign each leaf certificate. The first failing command stores its
 * message in error_ and stops the sequence, so ok() must be checked before the paths are used.
 * makeKeyDb and makeStash build on those files later. Everything lands in the caller's directory,
 * which must exist beforehand and is not removed here.
 */
#include "kst_test_pki.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace ksttest {

namespace {

// One file serves both steps: [req] and [dn] satisfy openssl req, whose subject comes from -subj
// instead, and the remaining sections are picked by name with -extensions. The server and other
// sections differ only in subjectAltName, so a test that swaps them changes nothing but the host
// match.
constexpr const char* CONFIG =
    "[req]\n"
    "distinguished_name = dn\n"
    "prompt = no\n"
    "[dn]\n"
    "CN = unused\n"
    "[ca]\n"
    "basicConstraints = critical, CA:TRUE\n"
    "keyUsage = critical, keyCertSign, cRLSign\n"
    "subjectKeyIdentifier = hash\n"
    "[server]\n"
    "basicConstraints = CA:FALSE\n"
    "keyUsage = critical, digitalSignature\n"
    "extendedKeyUsage = serverAuth\n"
    "subjectAltName = DNS:localhost, IP:127.0.0.1\n"
    "subjectKeyIdentifier = hash\n"
    "authorityKeyIdentifier = keyid\n"
    "[other]\n"
    "basicConstraints = CA:FALSE\n"
    "keyUsage = critical, digitalSignature\n"
    "extendedKeyUsage = serverAuth\n"
    "subjectAltName = DNS:other.example\n"
    "subjectKeyIdentifier = hash\n"
    "authorityKeyIdentifier = keyid\n"
    "[client]\n"
    "basicConstraints = CA:FALSE\n"
    "keyUsage = critical, digitalSignature\n"
    "extendedKeyUsage = clientAuth\n"
    "subjectKeyIdentifier = hash\n"
    "authorityKeyIdentifier = keyid\n";

// With -nodes the private key is written unencrypted, so no command stops to ask for a passphrase.
std::vector<std::string> ecKey() { return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"}; }

std::string binaryDir() { return ORV_BINARY_DIR; }

}  // namespace

int runCommand(const std::vector<std::string>& argv, std::string* errors, int timeoutSeconds) {
    // Each run has a directory of its own, so commands running at the same time do not overwrite
    // each other's error text.
    const std::string errorFile = makeTempDir() + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Standard error goes to a file rather than a pipe: nobody reads while the child runs, and a
    // full pipe would block it until the time-out.
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The pointers borrow from argv, which outlives the spawn, and the list must end with a null.
    // argv needs at least the program name, since args[0] is what gets looked up in PATH.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    if (spawned == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
        int waited = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs, so this checks about every
        // 10 ms. The steady clock keeps the limit unaffected by changes to the system time.
        while ((waited = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (waited == 0) {
            // The second waitpid collects the killed child so that no zombie remains; its status
            // is then replaced by -1 to report the time-out.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            status = -1;
        } else {
            // An exit with 1 gives 1, while death by a signal gives -1, the same as a failed
            // start.
            status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
    }
    // Has to come before the directory with the file is removed.
    if (errors) *errors = readText(errorFile);
    removeTree(std::filesystem::path(errorFile).parent_path());
    return status;
}

std::string kstcmdPath() { return binaryDir() + "/bin/kstcmd"; }
std::string kitInstallRoot() { return binaryDir(); }
std::string kitLibraryPath(const std::string& name) { return binaryDir() + "/kst8/kst8_64/lib64/" + name; }

std::string makeTempDir() {
    // mkdtemp replaces the six X's in place, so pattern holds the real path afterwards. The
    // directory is readable by its owner only, and the caller removes it with removeTree.
    std::string pattern = (std::filesystem::temp_directory_path() / "kst-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return "";
    return pattern;
}

// An empty path is skipped, so the result of a failed makeTempDir can be passed in. Removal errors
// are ignored.
void removeTree(const std::string& dir) {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

TestPki::TestPki(const std::string& directory) : dir(directory) {
    const std::string config = dir + "/pki.cnf";
    writeText(config, CONFIG);
    // Each name becomes a file stem and part of the subject: "ca" gives ca.key, ca.pem and /CN=KST
    // ca. The leaf certificates below name their issuer by this stem.
    for (const char* ca : {"ca", "rogue-ca"}) {
        std::vector<std::string> argv{"openssl", "req", "-x509"};
        for (const std::string& a : ecKey()) argv.push_back(a);
        for (const std::string& a :
             {std::string("-keyout"), dir + "/" + ca + ".key", std::string("-out"), dir + "/" + ca + ".pem",
              std::string("-days"), std::string("3650"), std::string("-subj"), std::string("/CN=KST ") + ca,
              std::string("-config"), config, std::string("-extensions"), std::string("ca")})
            argv.push_back(a);
        std::string errors;
        if (runCommand(argv, &errors) != 0) {
            error_ = "openssl req for " + std::string(ca) + ": " + errors;
            return;
        }
    }
    caCert = dir + "/ca.pem";
    if (!issue("server", "/CN=localhost", "server", "ca", &server)) return;
    if (!issue("other", "/CN=other.example", "other", "ca", &otherHost)) return;
    // Same subject and extensions as the server certificate, so only the issuer can make a client
    // treat it differently.
    if (!issue("rogue", "/CN=localhost", "server", "rogue-ca", &rogue)) return;
    // The result needs no check because issue has already recorded a failure in error_, and
    // nothing follows.
    issue("client", "/CN=kst-client", "client", "ca", &client);
}

// Makes a new key and a request, then signs the request with the named CA. The extensions are
// applied when signing, so the request carries only subject and key. *out is written only after
// both commands succeed and otherwise keeps its old paths.
bool TestPki::issue(const std::string& name, const std::string& subject, const std::string& extensions,
                    const std::string& caName, CertPair* out) {
    const std::string base = dir + "/" + name;
    std::vector<std::string> request{"openssl", "req", "-new"};
    for (const std::string& a : ecKey()) request.push_back(a);
    for (const std::string& a : {std::string("-keyout"), base + ".key", std::string("-out"), base + ".csr",
                                 std::string("-subj"), subject, std::string("-config"), dir + "/pki.cnf"})
        request.push_back(a);
    std::string errors;
    if (runCommand(request, &errors) != 0) {
        error_ = "openssl req for " + name + ": " + errors;
        return false;
    }
    // Shared by every TestPki in the process and raised before use, so certificates issued in one
    // run get distinct serials: the first is 0x5e71a1, passed to openssl as decimal 6189473.
    static int serial = 0x5e71a0;
    const std::vector<std::string> sign{"openssl",
                                        "x509",
                                        "-req",
                                        "-in",
                                        base + ".csr",
                                        "-CA",
                                        dir + "/" + caName + ".pem",
                                        "-CAkey",
                                        dir + "/" + caName + ".key",
                                        "-set_serial",
                                        std::to_string(++serial),
                                        "-days",
                                        "365",
                                        "-out",
                                        base + ".pem",
                                        "-extfile",
                                        dir + "/pki.cnf",
                                        "-extensions",
                                        extensions};
    if (runCommand(sign, &errors) != 0) {
        error_ = "openssl x509 for " + name + ": " + errors;
        return false;
    }
    *out = {base + ".pem", base + ".key"};
    return true;
}

// Only ca.pem is added as trusted, which leaves certificates from rogue-ca without a known issuer.
// An empty label omits the client certificate and its key.
std::string TestPki::makeKeyDb(const std::string& name, const std::string& password,
                               const std::string& clientLabel) const {
    const std::string db = dir + "/" + name;
    std::vector<std::string> argv{kstcmdPath(), "create", "--db", db, "--password", password, "--trust", caCert};
    if (!clientLabel.empty())
        for (const std::string& a : {std::string("--cert"), client.cert, std::string("--key"), client.key,
                                     std::string("--label"), clientLabel})
            argv.push_back(a);
    return runCommand(argv) == 0 ? db : "";
}

std::string TestPki::makeStash(const std::string& db, const std::string& password, const std::string& name,
                               int mode) const {
    const std::string stash = dir + "/" + name;
    if (runCommand({kstcmdPath(), "stash", "--db", db, "--password", password, "--out", stash}) != 0) return "";
    // Set after the file exists, so the mode is exact whatever the umask was, and a test can ask
    // for a looser one.
    chmod(stash.c_str(), static_cast<mode_t>(mode));
    return stash;
}

}  // namespace ksttest
