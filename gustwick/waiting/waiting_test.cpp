/*
 * Checks which tickers a pass creates, starts and cancels, and what their action sends. Most tests
 * inject a factory whose tickers only record calls, so no thread runs and the test fires the
 * action itself. The last test uses real RepeatTimers to show that messages stop after a failure.
 */
#include "gustwick/waiting/waiting.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace gustwick::waiting {
namespace {

struct RecordingSink final : reporting::Sink {
    // A real ticker sends from its own thread while the test reads, so both sides lock, and
    // taken() hands out a copy.
    std::mutex mutex;
    std::vector<std::string> messages;
    void send(std::string_view message) override {
        const std::lock_guard lock(mutex);
        messages.emplace_back(message);
    }
    std::vector<std::string> taken() {
        const std::lock_guard lock(mutex);
        return messages;
    }
};

// A ticker that records what the waiting reports do with it.
struct TickerRecord {
    std::chrono::milliseconds interval{};
    std::function<void()> action;
    bool started = false;
    int cancels = 0;
};

class RecordedTicker final : public Ticker {
public:
    explicit RecordedTicker(TickerRecord& record) : record_(record) {}
    void start() override { record_.started = true; }
    void cancel() override { ++record_.cancels; }

private:
    // The record belongs to the fixture, not the ticker, so it can still be inspected after
    // pass_start() has replaced the ticker.
    TickerRecord& record_;
};

class WaitingReportsTest : public ::testing::Test {
protected:
    RecordingSink sink;
    std::string match_string = "T410i";
    // Held by pointer so that a record stays in place when the vector grows; the tickers keep
    // references to them.
    std::vector<std::unique_ptr<TickerRecord>> tickers;
    // Declared last: it keeps references to sink and match_string, and its factory fills tickers.
    WaitingReports reports{
        sink, match_string,
        [this](std::chrono::milliseconds interval, std::function<void()> action) {
            tickers.push_back(std::make_unique<TickerRecord>());
            tickers.back()->interval = interval;
            tickers.back()->action = std::move(action);
            return std::make_unique<RecordedTicker>(*tickers.back());
        }};
};

TEST_F(WaitingReportsTest, PassStartMakesAStartedHalfSecondTickerThatSendsTheWaitingMessage) {
    reports.pass_start();
    ASSERT_EQ(tickers.size(), 1U);
    EXPECT_TRUE(tickers[0]->started);
    EXPECT_EQ(tickers[0]->interval, std::chrono::milliseconds(500));
    tickers[0]->action();
    // WaitingReports refers to the caller's string instead of copying it, so the change shows in
    // the next message.
    match_string = "";  // the action reads the prefix as it is now
    tickers[0]->action();
    EXPECT_EQ(sink.messages, (std::vector<std::string>{"Waiting for:T410i", "Waiting for:"}));
}

TEST_F(WaitingReportsTest, MatchCancelsTheTicker) {
    reports.pass_start();
    reports.match();
    EXPECT_EQ(tickers[0]->cancels, 1);
    EXPECT_FALSE(reports.error_state());
}

TEST_F(WaitingReportsTest, AfterAFailurePassesAreSilentUntilACleanEnd) {
    reports.pass_start();
    reports.failure();
    EXPECT_EQ(tickers[0]->cancels, 1);
    EXPECT_TRUE(reports.error_state());

    // Failed passes keep creating tickers that never start; match and failure cancel them.
    reports.pass_start();
    EXPECT_FALSE(tickers[1]->started);
    reports.failure();
    EXPECT_EQ(tickers[1]->cancels, 1);
    reports.pass_start();
    EXPECT_FALSE(tickers[2]->started);
    // A match in a silent pass cancels its ticker but does not lift the error state; only
    // clean_end() does, so the fourth pass is the first to start again.
    reports.match();
    EXPECT_EQ(tickers[2]->cancels, 1);
    reports.clean_end();
    EXPECT_FALSE(reports.error_state());

    reports.pass_start();
    EXPECT_TRUE(tickers[3]->started);
    // Recorded tickers never fire by themselves, so starting one sends nothing.
    EXPECT_TRUE(sink.messages.empty());
}

TEST_F(WaitingReportsTest, RealTickerSendsUntilCancelled) {
    // No factory is given, so the default one makes real timers with the 500 ms interval.
    WaitingReports real(sink, match_string);
    real.pass_start();
    while (sink.taken().empty()) std::this_thread::yield();
    real.match();
    // The join means the first ticker can add nothing later, so the second message comes from the
    // new one.
    real.pass_start();  // replaces (and joins) the cancelled ticker
    while (sink.taken().size() < 2) std::this_thread::yield();
    real.failure();
    const std::size_t after_failure = sink.taken().size();
    real.pass_start();  // silent pass: created, not started
    // Longer than one 500 ms interval: a ticker left running, or started in the silent pass, would
    // have sent by now and changed the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    real.match();
    const auto messages = sink.taken();
    EXPECT_EQ(messages.size(), after_failure);
    ASSERT_GE(messages.size(), 2U);
    for (const auto& message : messages) EXPECT_EQ(message, "Waiting for:T410i");
}

}  // namespace
}  // namespace gustwick::waiting
