#include "lib_body_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <vector>

namespace {

// Large enough for most uploads in one fill: each splice then moves the
// body, or a good part of it, in one call.  The kernel may grant less.
constexpr int WANTED_CAPACITY = 256 * 1024;
constexpr size_t KEPT_PER_THREAD = 4;

struct PipeEnds {
    int readFd;
    int writeFd;
    size_t capacity;
};

// The pipes a thread keeps for its next bodies, closed when it ends.
struct KeptPipes {
    std::vector<PipeEnds> pipes;
    ~KeptPipes() {
        for (const PipeEnds& p : pipes) {
            close(p.readFd);
            close(p.writeFd);
        }
    }
};
thread_local KeptPipes kept;

}  // namespace

BodyPipe::BodyPipe() {
    if (!kept.pipes.empty()) {
        const PipeEnds p = kept.pipes.back();
        kept.pipes.pop_back();
        readFd_ = p.readFd;
        writeFd_ = p.writeFd;
        capacity_ = p.capacity;
        return;
    }
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return;
    fcntl(ends[1], F_SETPIPE_SZ, WANTED_CAPACITY);
    const int granted = fcntl(ends[1], F_GETPIPE_SZ);
    if (granted <= 0) {
        close(ends[0]);
        close(ends[1]);
        return;
    }
    readFd_ = ends[0];
    writeFd_ = ends[1];
    capacity_ = static_cast<size_t>(granted);
}

BodyPipe::~BodyPipe() {
    if (!valid()) return;
    if (keep_ && kept.pipes.size() < KEPT_PER_THREAD) {
        kept.pipes.push_back({readFd_, writeFd_, capacity_});
        return;
    }
    close(readFd_);
    close(writeFd_);
}

// Looked up once: web servers ignore SIGPIPE from their start, before any
// request, and a look-up per body would cost a system call each.
bool bodyPipeSignalsIgnored() {
    static const bool ignored = [] {
        struct sigaction current {};
        return sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
    }();
    return ignored;
}
