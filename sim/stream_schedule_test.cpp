/*
 * Checks due times in virtual time: every time point is computed from t0 and handed to the
 * schedule, so nothing sleeps. The rate, run and count cases go through a helper that handles each
 * reading exactly when it is due. The other cases call advance() themselves, to be late or to
 * report a reading as unsent.
 */
#include "sim/stream_schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace gustwick::sim {
namespace {

using std::chrono::milliseconds;

const TimePoint t0 = TimePoint{} + std::chrono::hours(2);

// Milliseconds after t0 of the first `n` due times, taking each when due.
std::vector<long> due_times(const StreamSettings& settings, std::size_t n) {
    StreamSchedule schedule(settings, t0);
    std::vector<long> times;
    while (times.size() < n) {
        const auto next = schedule.next();
        // A count below `n` ends the list early: asked for ten times with a count of 3, the helper
        // returns three.
        if (!next) {
            break;
        }
        times.push_back(std::chrono::duration_cast<milliseconds>(*next - t0).count());
        schedule.advance(*next, true);
    }
    return times;
}

TEST(StreamSchedule, FixedRateStartsAtOnce) {
    StreamSettings settings;
    settings.rate = 10;
    EXPECT_EQ(due_times(settings, 4), (std::vector<long>{0, 100, 200, 300}));
}

TEST(StreamSchedule, RunsAndPausesRepeat) {
    StreamSettings settings;
    settings.rate = 10;
    settings.run = 0.5;
    settings.pause = 0.3;
    // The end of a run is not part of it: the reading due at 500 moves to 500 + 300 = 800. That
    // run ends at 1300, so 1200 is followed by 1600.
    EXPECT_EQ(due_times(settings, 12),
              (std::vector<long>{0, 100, 200, 300, 400, 800, 900, 1000, 1100, 1200, 1600, 1700}));
}

TEST(StreamSchedule, CountEndsTheStream) {
    StreamSettings settings;
    settings.rate = 100;
    settings.count = 3;
    EXPECT_EQ(due_times(settings, 10), (std::vector<long>{0, 10, 20}));
}

TEST(StreamSchedule, ReadingsNobodyHeardDoNotCount) {
    StreamSettings settings;
    settings.rate = 10;
    settings.count = 2;
    StreamSchedule schedule(settings, t0);
    // An unheard reading still uses up its due time, so two calls lead to 200 ms while sent() is
    // only 1 of 2.
    schedule.advance(t0, false);
    schedule.advance(t0 + milliseconds(100), true);
    ASSERT_TRUE(schedule.next());
    EXPECT_EQ(*schedule.next(), t0 + milliseconds(200));
    schedule.advance(t0 + milliseconds(200), true);
    EXPECT_FALSE(schedule.next());
    EXPECT_EQ(schedule.sent(), 2u);
}

TEST(StreamSchedule, MaximumRateIsDueWheneverTheLastOneWasHandled) {
    StreamSettings settings;
    settings.max_rate = true;
    settings.run = 1;
    settings.pause = 2;
    StreamSchedule schedule(settings, t0);
    EXPECT_EQ(schedule.next(), t0);
    schedule.advance(t0 + milliseconds(3), true);
    EXPECT_EQ(schedule.next(), t0 + milliseconds(3));
    schedule.advance(t0 + milliseconds(999), true);
    EXPECT_EQ(schedule.next(), t0 + milliseconds(999));
    // Past the run's end: silent until the pause is over.
    schedule.advance(t0 + milliseconds(1000), true);
    EXPECT_EQ(schedule.next(), t0 + milliseconds(3000));
    // A stall longer than a whole cycle lands in the current run.
    schedule.advance(t0 + milliseconds(6500), true);
    // The run before ended at 4000; the loop steps to the one from 6000 to 7000 and keeps 6500,
    // which lies inside it.
    EXPECT_EQ(schedule.next(), t0 + milliseconds(6500));
}

}  // namespace
}  // namespace gustwick::sim
