// A pipe through which a request body passes from the browser's socket to
// a back end's without being copied into the process (splice).  Pipes are
// kept per thread for the next body, but only one its user declared empty:
// any other (given up half-way, bytes perhaps still in it) is closed.
#pragma once

#include <cstddef>

class BodyPipe {
public:
    BodyPipe();   // a kept pipe of this thread, or a new one
    ~BodyPipe();  // kept again after emptied(), else closed
    BodyPipe(const BodyPipe&) = delete;
    BodyPipe& operator=(const BodyPipe&) = delete;

    bool valid() const { return readFd_ >= 0; }
    int readFd() const { return readFd_; }
    int writeFd() const { return writeFd_; }
    // Bytes one fill may bring: the pipe's capacity.
    size_t capacity() const { return capacity_; }
    // Everything put into the pipe has been taken out: it may serve the
    // next body.
    void emptied() { keep_ = true; }

private:
    int readFd_ = -1;
    int writeFd_ = -1;
    size_t capacity_ = 0;
    bool keep_ = false;
};

// Whether writing to a socket whose peer is gone is safe for a splice,
// which cannot ask for no SIGPIPE as send() can: the process ignores it.
bool bodyPipeSignalsIgnored();
