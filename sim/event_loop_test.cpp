// The loop's watched descriptors: a hang-up is reported as soon as poll()
// sees it, and a callback may end watches, its own included.
#include "sim/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace gustwick::sim {
namespace {

// A connected SOCK_SEQPACKET pair, closed when it goes.
struct SocketPair {
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), 0); }
    ~SocketPair() {
        for (int& fd : fds) close_end(fd);
    }
    static void close_end(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fds[2] = {-1, -1};
};

// One turn of the loop's polling, without waiting.
void poll_once(DescriptorWatches& watches) {
    std::vector<pollfd> fds;
    watches.add_to(fds);
    ASSERT_GE(::poll(fds.data(), fds.size(), 0), 0);
    watches.dispatch(fds);
}

TEST(DescriptorWatches, AHangUpIsReportedWithoutEventsAskedFor) {
    SocketPair pair;
    DescriptorWatches watches;
    int calls = 0;
    short seen = 0;
    const auto watch = watches.watch(pair.fds[0], 0, [&](short revents) {
        ++calls;
        seen = revents;
    });
    poll_once(watches);
    EXPECT_EQ(calls, 0);  // nothing happened yet
    SocketPair::close_end(pair.fds[1]);
    poll_once(watches);
    EXPECT_EQ(calls, 1);
    EXPECT_NE(seen & POLLHUP, 0);
}

TEST(DescriptorWatches, AnEndedWatchIsNotCalled) {
    SocketPair pair;
    DescriptorWatches watches;
    int first_calls = 0;
    int second_calls = 0;
    DescriptorWatches::Watch second;
    // The first callback ends the second watch, which poll() reported too.
    DescriptorWatches::Watch first = watches.watch(pair.fds[0], POLLOUT, [&](short) {
        ++first_calls;
        second.reset();
        first.reset();
    });
    second = watches.watch(pair.fds[0], POLLOUT, [&](short) { ++second_calls; });
    poll_once(watches);
    poll_once(watches);
    EXPECT_EQ(first_calls, 1);
    EXPECT_EQ(second_calls, 0);

    {
        const auto scoped = watches.watch(pair.fds[0], POLLOUT, [&](short) { ++second_calls; });
    }
    poll_once(watches);
    EXPECT_EQ(second_calls, 0);
}

}  // namespace
}  // namespace gustwick::sim
