#include "gustwick/reporting/sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace gustwick::reporting {
namespace {

// A pipe whose read end is drained by a thread, like the host reading stdout.
class PipeReader {
public:
    PipeReader() {
        if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
        reader_ = std::thread([this] {
            char buffer[4096];
            for (;;) {
                const ssize_t got = ::read(fds_[0], buffer, sizeof buffer);
                // Zero arrives once the write end is closed, and a read error ends the loop too.
                // Joining without closing first would wait for ever on a blocked read.
                if (got <= 0) break;
                text_.append(buffer, static_cast<std::size_t>(got));
            }
        });
    }
    ~PipeReader() {
        close_write();
        // After finish() the thread is already joined, and joining it again would throw out of a
        // destructor.
        if (reader_.joinable()) reader_.join();
        ::close(fds_[0]);
    }
    int write_fd() const { return fds_[1]; }
    // Closes the write end and returns everything read.
    std::string finish() {
        // A sink holds just the descriptor number, so the last send has to be over before this
        // call.
        close_write();
        reader_.join();
        // The reader thread appends to text_ without a lock. The join above is what makes it valid
        // to read here.
        return text_;
    }

private:
    void close_write() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        // The -1 turns a second call into a no-op, so the destructor can follow finish() without
        // closing a number that has since been reused.
        fds_[1] = -1;
    }
    int fds_[2] = {-1, -1};
    std::string text_;
    std::thread reader_;
};

TEST(LineSinkTest, WritesOneLinePerMessageAndPostsVerbatimAfterIt) {
    PipeReader host;
    std::vector<std::string> posted;
    LineSink sink(host.write_fd(), [&](std::string_view message) { posted.emplace_back(message); });
    sink.send("Found:T410i\nVelocity:99.0");
    sink.send("Error:");
    EXPECT_EQ(host.finish(), "Found:T410i Velocity:99.0\nError:\n");
    EXPECT_EQ(posted, (std::vector<std::string>{"Found:T410i\nVelocity:99.0", "Error:"}));
}

TEST(LineSinkTest, LineIsWrittenBeforeTheChannelSeesTheMessage) {
    int fds[2];
    // Non-blocking: a line not yet written fails the read at once, not by hanging.
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    std::string seen_on_stdout;
    // The callback runs inside send(), so this read shows what was in the pipe at that moment. On
    // an empty pipe the read returns -1, the string stays empty and the comparison below fails.
    LineSink sink(fds[1], [&](std::string_view) {
        char buffer[64];
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got > 0) seen_on_stdout.assign(buffer, static_cast<std::size_t>(got));
    });
    sink.send("Connected:T410i");
    EXPECT_EQ(seen_on_stdout, "Connected:T410i\n");
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(LineSinkTest, LineLongerThanThePipeBufferArrivesWhole) {
    PipeReader host;
    LineSink sink(host.write_fd());
    // This is more than a Linux pipe holds by default (64 KiB), so the write can complete only
    // while the reader thread drains the other end.
    const std::string name(300000, 'x');
    sink.send("Found:" + name);
    EXPECT_EQ(host.finish(), "Found:" + name + "\n");
}

TEST(LineSinkTest, MessagesFromTwoThreadsNeverInterleave) {
    PipeReader host;
    LineSink sink(host.write_fd());
    constexpr int per_thread = 2000;
    const std::string long_payload(3000, 'v');  // lines of different sizes, some above PIPE_BUF
    // The number gives each message its place in its thread's order, and i % 7 sets the payload
    // length, from 0 to 3000 in steps of 500: message 8 carries 500 characters.
    auto sender = [&](const std::string& kind) {
        for (int i = 0; i < per_thread; ++i)
            sink.send(kind + std::to_string(i) +
                      long_payload.substr(0, static_cast<std::size_t>(i % 7) * 500));
    };
    std::thread ticker(sender, "Waiting for:");
    sender("Velocity:");
    ticker.join();

    std::istringstream lines(host.finish());
    std::string line;
    int waiting_next = 0;
    int velocity_next = 0;
    while (std::getline(lines, line)) {
        // Each line is exactly one message, and each thread's messages keep their order.
        const bool is_waiting = line.rfind("Waiting for:", 0) == 0;
        const std::string kind = is_waiting ? "Waiting for:" : "Velocity:";
        // A reference, so that the increment below advances the counter of the thread that sent
        // this line.
        int& next = is_waiting ? waiting_next : velocity_next;
        ASSERT_EQ(line, kind + std::to_string(next) +
                            long_payload.substr(0, static_cast<std::size_t>(next % 7) * 500));
        ++next;
    }
    // Lines missing from the end would pass the loop unnoticed; the totals catch them.
    EXPECT_EQ(waiting_next, per_thread);
    EXPECT_EQ(velocity_next, per_thread);
}

// The program ignores SIGPIPE (gustwick/stopping), so that a write to a
// standard output nobody reads any more fails with EPIPE; the same here, for
// this test only.
class IgnoredSigpipe {
public:
    // By default SIGPIPE would end the whole test process at the first write. The previous action
    // is saved here for the destructor to put back.
    IgnoredSigpipe() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, &previous_);
    }
    ~IgnoredSigpipe() { ::sigaction(SIGPIPE, &previous_, nullptr); }

private:
    struct sigaction previous_ {};
};

// Nobody hears: a pipe whose reader has gone, or a descriptor that is closed.
// Each is told once, and the channel still hears every message.
TEST(LineSinkTest, NobodyHearingIsToldOnceAndTheChannelStillHearsEveryMessage) {
    const IgnoredSigpipe ignored;
    const struct {
        const char* name;
        bool close_write_end;  // the number is then free: EBADF
    } cases[] = {{"reader gone", false}, {"descriptor closed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ::close(fds[0]);
        if (c.close_write_end) ::close(fds[1]);
        std::vector<std::string> posted;
        int closed = 0;
        {
            LineSink sink(
                fds[1], [&](std::string_view message) { posted.emplace_back(message); },
                [&closed] { ++closed; });
            sink.send("Error:x");
            EXPECT_EQ(closed, 1);
            sink.send("Error:y");
            EXPECT_EQ(closed, 1);
        }
        EXPECT_EQ(posted, (std::vector<std::string>{"Error:x", "Error:y"}));
        if (!c.close_write_end) ::close(fds[1]);
    }
}

TEST(LineSinkTest, OtherWriteErrorsDropTheLineWithoutClosing) {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);  // ENOSPC
    ASSERT_GE(full, 0);
    int closed = 0;
    LineSink sink(full, {}, [&closed] { ++closed; });
    sink.send("Error:x");
    sink.send("Error:y");
    EXPECT_EQ(closed, 0);
    ::close(full);
}

TEST(LineSinkTest, WithoutADescriptorEveryMessageIsPostedAndNoneClosesIt) {
    std::vector<std::string> posted;
    int closed = 0;
    LineSink sink(
        -1, [&](std::string_view message) { posted.emplace_back(message); },
        [&closed] { ++closed; });
    sink.send("Waiting for:T410i");
    sink.send("Found:T410i");
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(posted, (std::vector<std::string>{"Waiting for:T410i", "Found:T410i"}));
}

// A pipe nobody reads, with room for one line at most.
struct StalledPipe {
    StalledPipe() {
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    }
    ~StalledPipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    std::string drain() const {
        const int flags = ::fcntl(fds[0], F_GETFL);
        ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
        std::string text;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        ::fcntl(fds[0], F_SETFL, flags);
        return text;
    }
    int fds[2] = {-1, -1};
};

// The host stops reading and then asks to stop: the write waiting for room,
// on whichever thread, gives up, and so do the lines after it; the pipe's
// descriptor stays blocking, as the host shares it.
TEST(LineSinkTest, AStopEndsAWriteThatWaitsForAReaderAndTheLinesAfterIt) {
    StalledPipe pipe;
    stopping::StopRequest stop;
    int closed = 0;
    std::vector<std::string> posted;
    LineSink sink(
        pipe.fds[1], [&](std::string_view message) { posted.emplace_back(message); },
        [&closed] { ++closed; }, &stop);
    const std::string line(1000, 'v');
    std::atomic<int> sent{0};
    std::thread ticker([&] {
        for (int i = 0; i < 20; ++i) {
            sink.send("Waiting for:" + line);
            ++sent;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(sent.load(), 20);  // waiting for a reader
    const int before_stop = sent.load();
    stop.request(SIGTERM);
    ticker.join();
    sink.send("Velocity:1.0");  // after the stop, with no room: given up at once
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(posted.size(), 21U);
    EXPECT_EQ(::fcntl(pipe.fds[1], F_GETFL) & O_NONBLOCK, 0);
    // What reached the pipe is whole lines, in order, up to the one that waited.
    const std::string text = pipe.drain();
    EXPECT_LE(text.size(), 4096U);
    std::istringstream lines(text);
    std::string got;
    int count = 0;
    while (std::getline(lines, got)) {
        EXPECT_EQ(got, "Waiting for:" + line);
        ++count;
    }
    EXPECT_GE(count, before_stop);
    EXPECT_EQ(text.size(), static_cast<std::size_t>(count) * (line.size() + 13));
}

// Until the stop every line arrives whole and in order, long ones included,
// however the reader keeps up.
TEST(LineSinkTest, AReaderGetsEveryLineWholeAndInOrderUntilTheStop) {
    PipeReader host;
    stopping::StopRequest stop;
    LineSink sink(host.write_fd(), {}, {}, &stop);
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        if (i == 1500) stop.request(SIGTERM);
        const std::string message = "Velocity:" + std::to_string(i) + std::string(i % 5000, 'x');
        sink.send(message);
        if (i < 1500) expected += message + "\n";
    }
    const std::string text = host.finish();
    EXPECT_EQ(text.substr(0, expected.size()), expected);
}

TEST(ReaderGone, TheErrorsOfAReaderThatClosedItsEndAndNoOthers) {
    const struct {
        int errno_value;
        unsigned long os_error;
        bool gone;
    } cases[] = {
        {EPIPE, 0, true},     {EPIPE, 109, true},  // ERROR_BROKEN_PIPE
        {EINVAL, 232, true},                       // ERROR_NO_DATA: the pipe is being closed
        {EINVAL, 109, true},                       // ERROR_BROKEN_PIPE
        {EINVAL, 233, true},   // ERROR_PIPE_NOT_CONNECTED: wine, a Unix pipe's reader closed it
        {EINVAL, 0, false},    // a bare EINVAL says nothing about the reader
        {EINVAL, 87, false},   // ERROR_INVALID_PARAMETER
        {EBADF, 0, true},      // standard output closed: nobody hears
        {ENOSPC, 112, false},  // a full disk keeps the reader
        {EAGAIN, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reader_gone(c.errno_value, c.os_error), c.gone)
            << c.errno_value << " " << c.os_error;
}

TEST(LineSinkTest, ReaderThatStaysIsNeverToldOfAClose) {
    PipeReader host;
    int closed = 0;
    LineSink sink(host.write_fd(), {}, [&closed] { ++closed; });
    sink.send("Found:T410i");
    EXPECT_EQ(host.finish(), "Found:T410i\n");
    EXPECT_EQ(closed, 0);
}

}  // namespace
}  // namespace gustwick::reporting
