// The host's close(), dup2() and dup3(), which every module's calls reach
// (ap13d exports them): before a descriptor goes, the event loop that keeps
// it registered forgets it (ap13_fd_owner.h).  The real functions are the
// next definitions in the lookup order: the C library's, or a sanitizer's
// that wraps them.
#include <dlfcn.h>
#include <errno.h>

#include "ap13_fd_owner.h"

namespace {

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using CloseFn = int (*)(int);
using Dup2Fn = int (*)(int, int);
using Dup3Fn = int (*)(int, int, int);

}  // namespace

extern "C" int close(int fd) {
    static const CloseFn real = next<CloseFn>("close");
    ap13::forgetFd(fd);
    return real(fd);
}

extern "C" int dup2(int oldfd, int newfd) {
    static const Dup2Fn real = next<Dup2Fn>("dup2");
    if (oldfd != newfd) ap13::forgetFd(newfd);
    return real(oldfd, newfd);
}

extern "C" int dup3(int oldfd, int newfd, int flags) {
    static const Dup3Fn real = next<Dup3Fn>("dup3");
    if (oldfd != newfd) ap13::forgetFd(newfd);
    return real(oldfd, newfd, flags);
}
