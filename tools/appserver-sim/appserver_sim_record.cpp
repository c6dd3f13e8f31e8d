// One line per request received and per answer completed:
//   recv SERVER ID METHOD BYTES DIGEST fresh|stale
//   done SERVER ID OUTCOME
// ID is the request's X-Request-Id ("-" without one), DIGEST the FNV-1a
// hash of the body, "stale" a request whose sender had already hung up by
// the time it was read (it was queued while this server was stopped).
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "appserver_sim.h"

namespace appsim {

namespace {

int recordFd = -1;

uint64_t fnv1a(const std::string& data) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : data) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Spaces would break the line's fields; ids are short tokens anyway.
std::string token(const std::string* value) {
    if (!value || value->empty()) return "-";
    std::string t = value->substr(0, 128);
    for (char& c : t)
        if (c <= ' ' || c == 0x7f) c = '_';
    return t;
}

// A single write on an O_APPEND descriptor: lines of several processes
// never interleave, and a line written survives a SIGKILL right after.
void appendLine(const std::string& line) {
    if (recordFd < 0) return;
    ssize_t ignored = ::write(recordFd, line.data(), line.size());
    (void)ignored;
}

}  // namespace

bool openRecord(const std::string& path) {
    recordFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return recordFd >= 0;
}

void recordReceived(const Options& opt, const http1::MessageHead& head, const std::string& body, bool peerGone) {
    char digest[17];
    std::snprintf(digest, sizeof digest, "%016" PRIx64, fnv1a(body));
    appendLine("recv " + opt.name + " " + token(head.find("X-Request-Id")) + " " + token(&head.method) + " " +
               std::to_string(body.size()) + " " + digest + (peerGone ? " stale\n" : " fresh\n"));
}

void recordAnswered(const Options& opt, const http1::MessageHead& head, const std::string& outcome) {
    appendLine("done " + opt.name + " " + token(head.find("X-Request-Id")) + " " + outcome + "\n");
}

}  // namespace appsim
