#include "recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace arm4 {

Recorder::~Recorder() {
    if (fd_ >= 0) ::close(fd_);
}

// The variable is read for every line, so that a process (or a test) that
// points it elsewhere is followed.
void Recorder::openFor(const std::string& path) {
    if (fd_ >= 0 && path == path_) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    path_ = fd_ >= 0 ? path : std::string();
}

// One write per line: with O_APPEND, lines of several processes sharing the
// file never interleave.
void Recorder::append(const std::string& line) {
    const char* path = std::getenv("ARM4_RECORD_FILE");
    if (!path || !*path) return;
    openFor(path);
    if (fd_ < 0) return;
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t written = ::write(fd_, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        left -= static_cast<size_t>(written);
    }
}

}  // namespace arm4
