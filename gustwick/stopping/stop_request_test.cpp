#include "gustwick/stopping/stop_request.h"

#include <gtest/gtest.h>

#include <csignal>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace gustwick::stopping {
namespace {

#ifndef _WIN32
bool readable(int fd) {
    pollfd descriptor{fd, POLLIN, 0};
    return ::poll(&descriptor, 1, 0) == 1 && (descriptor.revents & POLLIN) != 0;
}
#endif

TEST(StopRequestTest, FirstRequestCountsAndWakesLaterOnesChangeNothing) {
    StopRequest stop;
    EXPECT_FALSE(stop.requested());
    EXPECT_EQ(stop.cause(), 0);
#ifndef _WIN32
    EXPECT_FALSE(readable(stop.fd()));
#endif
    EXPECT_TRUE(stop.request(15));
    EXPECT_TRUE(stop.requested());
    EXPECT_EQ(stop.cause(), 15);
#ifndef _WIN32
    EXPECT_TRUE(readable(stop.fd()));
#endif
    EXPECT_FALSE(stop.request(2));
    EXPECT_EQ(stop.cause(), 15);
}

#ifndef _WIN32
// Draining the pipe must never block, and no started program inherits it.
TEST(StopRequestTest, PipeIsNonBlockingAndClosedOnExec) {
    StopRequest stop;
    EXPECT_NE(::fcntl(stop.fd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(stop.fd(), F_GETFD) & FD_CLOEXEC, 0);
}
#endif

TEST(StopRequestTest, CauseZeroIsAStopToo) {
    StopRequest stop;
    EXPECT_TRUE(stop.request(0));
    EXPECT_TRUE(stop.requested());
    EXPECT_FALSE(stop.request(0));
}

#ifndef _WIN32

class StopSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(StopSignalTest, RaisesTheRequestWithTheSignalsNumber) {
    StopRequest stop;
    const StopSignals signals(stop);
    ASSERT_EQ(::raise(GetParam()), 0);
    EXPECT_TRUE(stop.requested());
    EXPECT_EQ(stop.cause(), GetParam());
    EXPECT_TRUE(readable(stop.fd()));
    EXPECT_EQ(exit_status(stop.cause()), 128 + GetParam());
}

TEST_P(StopSignalTest, SecondSignalEndsTheProcessAtOnceByItself) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            StopRequest stop;
            const StopSignals signals(stop);
            ::raise(SIGTERM);
            ::raise(GetParam());
            std::_Exit(99);  // not reached when the second signal ends the process
        },
        ::testing::KilledBySignal(GetParam()), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

TEST(StopSignalsTest, SigpipeIsIgnoredWhileInstalledAndRestoredAfter) {
    struct sigaction before {};
    ::sigaction(SIGPIPE, nullptr, &before);
    {
        StopRequest stop;
        const StopSignals signals(stop);
        struct sigaction during {};
        ::sigaction(SIGPIPE, nullptr, &during);
        EXPECT_EQ(during.sa_handler, SIG_IGN);
        // A write to a pipe without a reader fails with EPIPE instead of killing us.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ::close(fds[0]);
        EXPECT_EQ(::write(fds[1], "x", 1), -1);
        EXPECT_EQ(errno, EPIPE);
        ::close(fds[1]);
        EXPECT_FALSE(stop.requested());  // a closed pipe alone is not a stop
    }
    struct sigaction after {};
    ::sigaction(SIGPIPE, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    struct sigaction term {};
    ::sigaction(SIGTERM, nullptr, &term);
    EXPECT_EQ(term.sa_handler, SIG_DFL);
}

TEST(StopSignalsTest, OnlyOneInstallationAtATime) {
    StopRequest first;
    StopRequest second;
    const StopSignals signals(first);
    EXPECT_THROW(StopSignals{second}, std::logic_error);
}

TEST(StopSignalsTest, ClosedOutputStopsWithSigpipesStatus) {
    EXPECT_EQ(exit_status(closed_output_cause()), 128 + SIGPIPE);
}

#else  // _WIN32

TEST(StopRequestTest, WakersRunOnRequestAndNotAfterTheirRegistrationEnds) {
    StopRequest stop;
    int woken = 0;
    int gone = 0;
    auto kept = stop.on_request([&woken] { ++woken; });
    {
        auto ended = stop.on_request([&gone] { ++gone; });
    }
    stop.request(CTRL_C_EVENT + 1);
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(gone, 0);
    int late = 0;
    auto after = stop.on_request([&late] { ++late; });
    EXPECT_EQ(late, 1);  // registered after the request: woken at once
}

// What wine can deliver: Ctrl-C generated on a console of this process's
// own (wine gives a headless one; Ctrl-Break it refuses). The handler runs on
// a thread of its own.
TEST(StopSignalsTest, CtrlCRaisesTheRequest) {
    if (::GetConsoleWindow() == nullptr) {
        // Run without a console window (a test runner's pipes): a console of our own.
        ::FreeConsole();
        ASSERT_TRUE(::AllocConsole()) << ::GetLastError();
    }
    StopRequest stop;
    const StopSignals signals(stop);
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << ::GetLastError();
    for (int i = 0; i < 400 && !stop.requested(); ++i) ::Sleep(5);
    ASSERT_TRUE(stop.requested());
    EXPECT_EQ(stop.cause(), CTRL_C_EVENT + 1);
}

TEST(StopRequestTest, EveryStopOnWindowsExitsWithZero) {
    EXPECT_EQ(exit_status(CTRL_C_EVENT + 1), 0);
    EXPECT_EQ(exit_status(CTRL_CLOSE_EVENT + 1), 0);
    EXPECT_EQ(exit_status(closed_output_cause()), 0);
}

#endif

}  // namespace
}  // namespace gustwick::stopping
