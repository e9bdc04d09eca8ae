/*
 * Pins down the log's text format and its two outputs. The first tests cover the helpers that
 * format times, bytes and words; the rest run an EventLog against a temporary file, a sink and a
 * path that cannot be opened. The clock is a lambda over a local variable, so a test moves time by
 * changing that variable and can expect exact timestamps.
 */
#include "sim/event_log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace gustwick::sim {
namespace {

TEST(FormatTimestamp, SecondsWithSixDigitMicroseconds) {
    using std::chrono::microseconds;
    EXPECT_EQ(format_timestamp(TimePoint{} + microseconds(12'345'678)), "12.345678");
    EXPECT_EQ(format_timestamp(TimePoint{} + microseconds(7'000'042)), "7.000042");
    EXPECT_EQ(format_timestamp(TimePoint{} + microseconds(5)), "0.000005");
    // Nanoseconds are cut off, not rounded: 1.999 microseconds prints as 1.
    EXPECT_EQ(format_timestamp(TimePoint{} + std::chrono::nanoseconds(1'999)), "0.000001");
}

TEST(Hex, LowerCaseWithoutSeparators) {
    const std::uint8_t bytes[] = {0x56, 0x00, 0x0C, 0xFF};
    EXPECT_EQ(hex(bytes), "56000cff");
    // No bytes still give a visible word, so the field does not vanish from a line.
    EXPECT_EQ(hex({}), "-");
}

TEST(LogWord, QuotesOnlyWhenNeeded) {
    EXPECT_EQ(log_word("AA:BB"), "AA:BB");
    EXPECT_EQ(log_word("T410i 0815"), "\"T410i 0815\"");
    EXPECT_EQ(log_word(""), "\"\"");
    EXPECT_EQ(log_word(R"(say "hi"\)"), R"("say \"hi\"\\")");
    // A newline inside a word turns into a space, which keeps one event on one line.
    EXPECT_EQ(log_word("two\nlines"), "\"two lines\"");
}

TEST(EventLog, WritesTimestampedLinesOnFlush) {
    char path[] = "/tmp/gustwick-sim-log-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        TimePoint now = TimePoint{} + std::chrono::microseconds(3'000'001);
        EventLog log(path, [&] { return now; });
        log.line("call", "Connect /org/bluez/hci0/dev_AA_BB_CC_DD_EE_01 from=:1.4");
        now += std::chrono::microseconds(10);
        // Empty details must leave no space after the kind.
        log.line("event", "");
        std::ifstream before(path);
        // Two short lines stay far below the flush threshold, so the file is still empty here.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(before), {}), "");
        log.flush();
        std::ifstream after(path);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}),
                  "3.000001 call Connect /org/bluez/hci0/dev_AA_BB_CC_DD_EE_01 from=:1.4\n"
                  "3.000011 event\n");
    }
    ::unlink(path);
}

TEST(EventLog, HandsEachLineToItsSinkAtOnce) {
    std::vector<std::string> lines;
    TimePoint now = TimePoint{} + std::chrono::microseconds(2'500'000);
    EventLog log([&](std::string_view line) { lines.emplace_back(line); }, [&] { return now; });
    log.line("call", "StartDiscovery /org/bluez/hci0 from=:1.7");
    EXPECT_EQ(lines, std::vector<std::string>{"2.500000 call StartDiscovery /org/bluez/hci0 "
                                              "from=:1.7"});
    now += std::chrono::microseconds(1);
    log.line("event", "");
    // The sink already had both lines, so this flush must not deliver anything again; the count
    // below stays 2.
    log.flush();
    EXPECT_EQ(lines.back(), "2.500001 event");
    EXPECT_EQ(lines.size(), 2u);
}

TEST(EventLog, RefusesALogItCannotOpen) {
    // O_CREAT makes the file but not its directory, so the open fails.
    EXPECT_THROW(EventLog("/nonexistent-dir/sim.log"), std::system_error);
}

}  // namespace
}  // namespace gustwick::sim
