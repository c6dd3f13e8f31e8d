// The plug-in's one wait: poll by default, the web server's hook once one
// is installed, poll again after it is removed.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib_wait.h"

namespace {

struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~SocketPair() {
        close(fds[0]);
        close(fds[1]);
    }
};

int hookCalls = 0;
int lastHookFd = -1;
short lastHookEvents = 0;
int lastHookTimeout = 0;

int recordingHook(int fd, short events, int timeoutMs) {
    ++hookCalls;
    lastHookFd = fd;
    lastHookEvents = events;
    lastHookTimeout = timeoutMs;
    return 1;
}

class LibWait : public ::testing::Test {
protected:
    void SetUp() override { hookCalls = 0; }
    void TearDown() override { ovSetWaitHook(nullptr); }
};

TEST_F(LibWait, ByDefaultReportsAReadableSocketAsReady) {
    SocketPair pair;
    ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
    EXPECT_EQ(ovWaitFd(pair.fds[0], POLLIN, 1000), 1);
}

TEST_F(LibWait, ByDefaultTimesOutWithZeroWhenNothingComes) {
    SocketPair pair;
    EXPECT_EQ(ovWaitFd(pair.fds[0], POLLIN, 20), 0);
}

TEST_F(LibWait, AnInstalledHookGetsEveryWaitUntilRemoved) {
    SocketPair pair;
    ovSetWaitHook(recordingHook);
    EXPECT_EQ(ovWaitFd(pair.fds[0], POLLOUT, 1234), 1);
    EXPECT_EQ(hookCalls, 1);
    EXPECT_EQ(lastHookFd, pair.fds[0]);
    EXPECT_EQ(lastHookEvents, POLLOUT);
    EXPECT_EQ(lastHookTimeout, 1234);

    ovSetWaitHook(nullptr);
    EXPECT_EQ(ovWaitFd(pair.fds[0], POLLIN, 20), 0);  // nothing to read: the real poll timed out
    EXPECT_EQ(hookCalls, 1);
}

}  // namespace
