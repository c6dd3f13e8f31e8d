// kstcmd: makes and reads the kit's key databases and stash files.
//   kstcmd create --db FILE --password PW --trust CA.pem
//                 [--cert CERT.pem --key KEY.pem --label LABEL]
//   kstcmd stash  --db FILE --password PW --out FILE.sth
//   kstcmd list   --db FILE (--password PW | --stash FILE.sth)
// Exit status 0, or 1 with one line on standard error.
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "kst_errors.h"
#include "kst_keydb.h"
#include "kst_stash.h"
#include "kstcmd_pem.h"
#include "lib_kst_interface.h"

namespace {

constexpr const char* USAGE =
    "usage: kstcmd create --db FILE --password PW --trust CA.pem [--cert CERT.pem --key KEY.pem --label LABEL] | "
    "kstcmd stash --db FILE --password PW --out FILE.sth | kstcmd list --db FILE (--password PW | --stash FILE.sth)";

// A failure: the one line kstcmd writes before it exits with 1.
struct Failure {
    std::string message;
};

using Options = std::map<std::string, std::string>;

// argv[1] is the command, so the name and value pairs start at index 2. A value is taken as it
// stands, even when it begins with "--": "--db --out" stores "--out" as the value of db.
Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 2; i < argc; i += 2) {
        const std::string name = argv[i];
        // The size test refuses a bare "--", which would leave an empty name in the map.
        if (name.rfind("--", 0) != 0 || name.size() < 3) throw Failure{"unexpected argument '" + name + "'"};
        if (i + 1 >= argc) throw Failure{"option " + name + " needs a value"};
        // emplace keeps the first entry and reports false for a repeated name, which is how a
        // duplicate is noticed.
        if (!options.emplace(name.substr(2), argv[i + 1]).second) throw Failure{"option " + name + " given twice"};
    }
    return options;
}

void allowOnly(const Options& options, std::initializer_list<const char*> known) {
    for (const auto& [name, value] : options) {
        bool found = false;
        for (const char* k : known) found = found || name == k;
        if (!found) throw Failure{"unknown option --" + name};
    }
}

// An empty value counts as missing. The result refers into options, so it is valid as long as the
// map is.
const std::string& required(const Options& options, const char* name) {
    auto it = options.find(name);
    if (it == options.end() || it->second.empty()) throw Failure{std::string("missing --") + name};
    return it->second;
}

// Turns a kit return code into a Failure, so the commands can run straight down and leave the
// reporting to main. The file name passed as what begins the message.
void check(int rc, const std::string& what) {
    if (rc != KST_OK) throw Failure{what + ": " + kst::errorText(rc)};
}

bool exists(const std::string& file) {
    struct stat info;
    return stat(file.c_str(), &info) == 0;
}

// The client certificate is optional as a whole: with none of the three options the database holds
// anchors alone, but giving one of them makes the other two required.
void addClientCertificate(const Options& options, kst::KeyDb* db) {
    const bool any = options.count("cert") || options.count("key") || options.count("label");
    if (!any) return;
    const std::string& certFile = required(options, "cert");
    const std::string& keyFile = required(options, "key");
    db->label = required(options, "label");
    std::vector<kst::X509Ptr> certs = kstcmd::readCertificates(certFile);
    if (certs.empty()) throw Failure{certFile + ": no PEM certificate in the file"};
    // The first certificate in the file is taken as the client's own; further ones are dropped
    // when certs goes out of scope.
    db->cert = std::move(certs.front());
    db->key = kstcmd::readPrivateKey(keyFile);
    if (!db->key) throw Failure{keyFile + ": no unencrypted PEM private key in the file"};
    // Compares the public key in the certificate with the private key, so that a mismatched pair
    // is reported here and not at a later handshake.
    if (X509_check_private_key(db->cert.get(), db->key.get()) != 1)
        throw Failure{keyFile + ": the key does not belong to the certificate " + certFile};
}

void create(const Options& options) {
    allowOnly(options, {"db", "password", "trust", "cert", "key", "label"});
    const std::string& file = required(options, "db");
    const std::string& password = required(options, "password");
    const std::string& trust = required(options, "trust");
    // An existing file is refused, so create does not replace a database that may hold the only
    // copy of a key.
    if (exists(file)) throw Failure{file + ": already exists"};
    kst::KeyDb db;
    db.anchors = kstcmd::readCertificates(trust);
    if (db.anchors.empty()) throw Failure{trust + ": no PEM certificate in the file"};
    addClientCertificate(options, &db);
    // Writing comes last: a bad trust file, certificate or key has ended the command before the
    // database file is touched.
    check(kst::writeKeyDb(file, password, db), file);
}

void stash(const Options& options) {
    allowOnly(options, {"db", "password", "out"});
    const std::string& file = required(options, "db");
    const std::string& password = required(options, "password");
    const std::string& out = required(options, "out");
    kst::KeyDb db;
    // The database is read just to prove the password. A wrong one fails here, before a stash that
    // could not open the database is written.
    check(kst::readKeyDb(file, password, &db), file);
    check(kst::writeStash(out, password), out);
}

void list(const Options& options) {
    allowOnly(options, {"db", "password", "stash"});
    const std::string& file = required(options, "db");
    const bool hasPassword = options.count("password") != 0, hasStash = options.count("stash") != 0;
    // Equal flags mean that both options or neither was given, so one comparison refuses both
    // cases and exactly one source of the password remains.
    if (hasPassword == hasStash) throw Failure{"give either --password or --stash"};
    std::string password;
    if (hasStash)
        check(kst::readStash(required(options, "stash"), &password), options.at("stash"));
    else
        password = required(options, "password");
    kst::KeyDb db;
    check(kst::readKeyDb(file, password, &db), file);
    for (const kst::X509Ptr& anchor : db.anchors)
        std::printf("trusted: %s\n", kst::distinguishedName(X509_get_subject_name(anchor.get())).c_str());
    // A database made without a client certificate has no cert, and then the trusted lines are the
    // whole listing.
    if (db.cert)
        std::printf("key: label=%s subject=%s\n", db.label.c_str(),
                    kst::distinguishedName(X509_get_subject_name(db.cert.get())).c_str());
}

// Options are parsed before the command is looked up, so a malformed option is reported ahead of
// an unknown command. Which names are allowed is left to each command.
void run(int argc, char** argv) {
    if (argc < 2) throw Failure{USAGE};
    const std::string command = argv[1];
    const Options options = parseOptions(argc, argv);
    if (command == "create")
        create(options);
    else if (command == "stash")
        stash(options);
    else if (command == "list")
        list(options);
    else
        throw Failure{"unknown command '" + command + "'; " + USAGE};
}

}  // namespace

int main(int argc, char** argv) {
    try {
        run(argc, argv);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "kstcmd: %s\n", failure.message.c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kstcmd: %s\n", e.what());
        return 1;
    }
    return 0;
}
