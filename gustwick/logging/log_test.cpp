/*
 * Checks the diagnostic log from its pure parts, level parsing and line formatting, up to real
 * writes on a descriptor. The write tests hand the write end of a fresh pipe to the log, log
 * through it, then read back what arrived. Level and descriptor are process-wide, so each of these
 * tests configures the log first and the fixture's destructor turns it off. The cases for a full
 * pipe and one without a reader are built on platforms other than Windows.
 */
#include "gustwick/logging/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <regex>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace gustwick::logging {
namespace {

// A pipe standing in for standard error; the log is off again afterwards.
class LogTest : public ::testing::Test {
protected:
    LogTest() {
#ifdef _WIN32
        // Binary mode keeps "\n" as one byte, so the expected texts hold on Windows too.
        EXPECT_EQ(::_pipe(fds_, 1 << 16, _O_BINARY), 0);
#else
        // O_NONBLOCK applies to both ends; the full-pipe test relies on it to stop filling.
        EXPECT_EQ(::pipe2(fds_, O_NONBLOCK), 0);
#endif
    }
    ~LogTest() override {
        // The log goes off before its descriptor closes, so no later line can reach a closed or
        // reused number.
        configure(Level::off);
        close_end(fds_[0]);
        close_end(fds_[1]);
    }
    int err() const {
        return fds_[1];
    }
    // Everything written so far (the write end is closed to read it all).
    std::string written() {
        // With the last write end closed, reading ends at 0 instead of waiting for more. err() is
        // -1 from then on, so nothing can be logged to the pipe after this call.
        close_end(fds_[1]);
        std::string text;
        char buffer[4096];
        for (;;) {
#ifdef _WIN32
            const int got = ::_read(fds_[0], buffer, sizeof buffer);
#else
            const ssize_t got = ::read(fds_[0], buffer, sizeof buffer);
#endif
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }
    void close_end(int& fd) {
        if (fd < 0) return;
#ifdef _WIN32
        ::_close(fd);
#else
        ::close(fd);
#endif
        // Marks the end as closed, so the destructor does not close a number that may have been
        // reused.
        fd = -1;
    }
    int fds_[2] = {-1, -1};
};

struct LevelCase {
    const char* value;
    std::optional<Level> level;
};

class ParseLevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(ParseLevelTest, KnowsOffInfoAndDebugOnly) {
    EXPECT_EQ(parse_level(GetParam().value), GetParam().level);
}

// Matching is exact: upper case and a trailing space are unknown values, and so is "off", although
// the level exists. A null pointer stands for an unset variable.
INSTANTIATE_TEST_SUITE_P(
    Values, ParseLevelTest,
    ::testing::Values(LevelCase{nullptr, Level::off}, LevelCase{"", Level::off},
                      LevelCase{"info", Level::info}, LevelCase{"debug", Level::debug},
                      LevelCase{"INFO", std::nullopt}, LevelCase{"verbose", std::nullopt},
                      LevelCase{"off", std::nullopt}, LevelCase{"info ", std::nullopt}));

// 12345 ms splits into 12 s and 345 ms; 7 ms is padded to "007". An empty message keeps the space
// after the colon, and "\r\n" becomes two spaces, one for each character.
TEST(FormatLineTest, MonotonicSecondsWithMillisecondsLevelComponentMessage) {
    EXPECT_EQ(format_line(12345, Level::info, "bluez", "adapter hci0"),
              "12.345 info bluez: adapter hci0\n");
    EXPECT_EQ(format_line(7, Level::debug, "ble", "x"), "0.007 debug ble: x\n");
    EXPECT_EQ(format_line(86400000, Level::info, "gustwick", ""), "86400.000 info gustwick: \n");
    // Text from outside never splits the line.
    EXPECT_EQ(format_line(1000, Level::info, "bluez", "a\nb\r\nc"), "1.000 info bluez: a b  c\n");
}

TEST_F(LogTest, OffByDefaultWritesNothingAndBuildsNoText) {
    configure(Level::off, err());
    // Set only if log() calls the message function, which it does after enabled() has said yes.
    bool built = false;
    info("ble", [&] {
        built = true;
        return std::string("x");
    });
    debug("ble", [&] {
        built = true;
        return std::string("x");
    });
    EXPECT_FALSE(built);
    EXPECT_FALSE(enabled(Level::info));
    EXPECT_EQ(written(), "");
}

TEST_F(LogTest, InfoLevelWritesInfoLinesOnly) {
    configure(Level::info, err());
    info("bluez", [] { return std::string("adapter /org/bluez/hci0 chosen"); });
    debug("bluez", [] { return std::string("not at info"); });
    const std::string text = written();
    // regex_match must cover the whole text, so a stray debug line would fail it.
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\d+\.\d{3} info bluez: adapter /org/bluez/hci0 chosen\n)")))
        << text;
}

TEST_F(LogTest, DebugLevelWritesBothInOrderWithTimesThatDoNotGoBack) {
    configure(Level::debug, err());
    info("ble", [] { return std::string("one"); });
    debug("ble", [] { return std::string("two"); });
    const std::string text = written();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        text, match,
        std::regex(R"((\d+)\.(\d{3}) info ble: one\n(\d+)\.(\d{3}) debug ble: two\n)")))
        << text;
    // Back to milliseconds: "12.345" gives 12 * 1000 + 345 = 12345. Both lines may fall in the
    // same millisecond, hence "less or equal" below.
    const long first = std::stol(match[1]) * 1000 + std::stol(match[2]);
    const long second = std::stol(match[3]) * 1000 + std::stol(match[4]);
    EXPECT_LE(first, second);
}

TEST_F(LogTest, UnknownValueIsOneLineAndTheLogStaysOff) {
#ifdef _WIN32
    ::_putenv_s("GUSTWICK_LOG", "verbose");
#else
    ::setenv("GUSTWICK_LOG", "verbose", 1);
#endif
    configure_from_environment(err());
    // EXPECT rather than ASSERT, so that a failure still reaches the clean-up of the variable at
    // the end.
    EXPECT_FALSE(enabled(Level::info));
    info("ble", [] { return std::string("not written"); });
    EXPECT_EQ(written(),
              "gustwick: GUSTWICK_LOG=verbose is not info or debug; the log stays off\n");
#ifdef _WIN32
    ::_putenv_s("GUSTWICK_LOG", "");
#else
    ::unsetenv("GUSTWICK_LOG");
#endif
}

TEST_F(LogTest, EnvironmentTurnsItOn) {
#ifdef _WIN32
    ::_putenv_s("GUSTWICK_LOG", "debug");
#else
    ::setenv("GUSTWICK_LOG", "debug", 1);
#endif
    configure_from_environment(err());
    EXPECT_TRUE(enabled(Level::debug));
#ifdef _WIN32
    ::_putenv_s("GUSTWICK_LOG", "");
#else
    ::unsetenv("GUSTWICK_LOG");
#endif
    // A known value turns the log on without writing a line of its own.
    EXPECT_EQ(written(), "");
}

TEST_F(LogTest, VeryLongMessageIsCutToOneLineThatAPipeTakesWhole) {
    configure(Level::info, err());
    info("bluez", [] { return std::string(10000, 'x'); });
    const std::string text = written();
    // The prefix and the newline count towards the 4096 bytes, so the 10000 characters are cut to
    // leave room for both.
    EXPECT_EQ(text.size(), 4096U);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), text.size() - 1);
}

#ifndef _WIN32

TEST_F(LogTest, FullStandardErrorDropsAndCountsLinesWithoutBlocking) {
    // Fill the pipe: nobody reads it.
    const std::string chunk(4096, 'f');
    // Ends when a write takes nothing, which needs the descriptor to be non-blocking still.
    while (::write(err(), chunk.data(), chunk.size()) > 0) {
    }
    // Blocking from here on, as standard error usually is.
    ::fcntl(err(), F_SETFL, 0);
    // Configured before the task starts, as the level must be set before another thread logs.
    configure(Level::info, err());
    auto logging = std::async(std::launch::async, [] {
        for (int i = 0; i < 3; ++i) info("ble", [] { return std::string("lost"); });
    });
    ASSERT_EQ(logging.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the log blocked on a full standard error";
    EXPECT_EQ(dropped(), 3U);
    // Drain so that the async task's thread is not stuck should it have blocked.
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
}

TEST_F(LogTest, ClosedStandardErrorDropsAndCountsLines) {
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process;
    // ignored, it leaves the write to fail with EPIPE. The previous action is kept and put back at
    // the end.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &previous);  // as the program does
    close_end(fds_[0]);
    configure(Level::info, err());
    info("ble", [] { return std::string("lost"); });
    info("ble", [] { return std::string("lost"); });
    EXPECT_EQ(dropped(), 2U);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

#endif

}  // namespace
}  // namespace gustwick::logging
