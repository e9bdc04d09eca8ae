/*
 * Checks hold_standard_streams in forked children, because closing or replacing descriptors 0 to 2
 * in the test process would disturb its own input and output. Each child reports through its exit
 * status or a pipe, which the parent then reads.
 */
#include "gustwick/reporting/standard_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gustwick::reporting {
namespace {

// In a child with the descriptors of `closed` closed: hold_standard_streams'
// answer, and then the number a new pipe gets, as the exit status (answer in
// bit 7, pipe's read end below).
int child_status(std::initializer_list<int> closed) {
    const pid_t child = ::fork();
    if (child == 0) {
        for (const int fd : closed) ::close(fd);
        const bool no_output = hold_standard_streams();
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(126);
        ::_exit((no_output ? 0x80 : 0) | fds[0]);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal gives -1, which the caller's ASSERT_GE rejects; exit statuses
    // themselves are 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HoldStandardStreams, ClosedOnesTakeDevNullSoThatNoPipeTakesTheirNumbers) {
    const struct {
        std::initializer_list<int> closed;
        bool no_output;
    } cases[] = {
        {{}, false}, {{0}, false}, {{1}, true}, {{2}, false}, {{0, 1}, true}, {{0, 1, 2}, true},
    };
    for (const auto& c : cases) {
        const int status = child_status(c.closed);
        ASSERT_GE(status, 0);
        // With {1} closed and 3 the lowest free number, status is 0x80 | 3 = 131.
        EXPECT_EQ((status & 0x80) != 0, c.no_output) << status;
        EXPECT_GE(status & 0x7f, 3) << "a pipe took descriptor " << (status & 0x7f);
    }
}

TEST(HoldStandardStreams, OpenOnesAreLeftAsTheyAre) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[1], 1);
        hold_standard_streams();
        ::_exit(::write(1, "x", 1) == 1 ? 0 : 1);
    }
    ::close(fds[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    char got = 0;
    // The write ends are closed by now, so if the byte went elsewhere this returns 0 instead of
    // blocking.
    EXPECT_EQ(::read(fds[0], &got, 1), 1);
    EXPECT_EQ(got, 'x');
    ::close(fds[0]);
}

}  // namespace
}  // namespace gustwick::reporting
