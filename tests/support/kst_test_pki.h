// Certificates and key databases for the TLS kit's tests, made in a private
// directory with the openssl command and kstcmd: a test CA, server
// certificates for 127.0.0.1 / localhost and for another host, a server
// certificate from a CA nobody trusts, and a client certificate.
#pragma once

#include <string>
#include <vector>

namespace ksttest {

struct CertPair {
    std::string cert, key;
};

class TestPki {
public:
    // Makes every certificate in dir; ok() says whether that worked.
    explicit TestPki(const std::string& dir);
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // A key database trusting the test CA, with the client certificate
    // under clientLabel when it is not empty; its path, or "" on failure.
    std::string makeKeyDb(const std::string& name, const std::string& password,
                          const std::string& clientLabel = "") const;
    // A stash file for password with the given mode; its path.
    std::string makeStash(const std::string& db, const std::string& password, const std::string& name,
                          int mode = 0600) const;

    std::string dir;
    std::string caCert;
    CertPair server;     // names 127.0.0.1 and localhost, issued by the CA
    CertPair otherHost;  // names other.example only, issued by the CA
    CertPair rogue;      // names 127.0.0.1, issued by a CA outside every key database
    CertPair client;     // client authentication, CN=kst-client
    std::string clientSubject = "CN=kst-client";

private:
    bool issue(const std::string& name, const std::string& subject, const std::string& extensions,
               const std::string& caName, CertPair* out);
    std::string error_;
};

// Runs a program to its end (at most timeoutSeconds); its exit status, or
// -1 when it could not run or was stopped.  What it wrote to standard
// error goes to *errors when given.
int runCommand(const std::vector<std::string>& argv, std::string* errors = nullptr, int timeoutSeconds = 60);
// build/bin/kstcmd.
std::string kstcmdPath();
// Where the kit's libraries lie: the build directory is the install root.
std::string kitInstallRoot();
std::string kitLibraryPath(const std::string& name);

std::string makeTempDir();
void removeTree(const std::string& dir);
std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text);

}  // namespace ksttest
