/*
 * Exercises an Instrument on a hand-advanced TimerQueue, so seconds of streaming are checked
 * without real waiting. The fixture plays the link: its Io callbacks read `listening` and record
 * notifications, stream starts and catch-up requests in members that the tests inspect. A test
 * calls make() first, feeds writes through on_write(), then moves time with run_for(). Log
 * expectations read back the temporary file that the EventLog writes.
 */
#include "sim/instrument.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <fstream>
#include <limits>

namespace gustwick::sim {
namespace {

using std::chrono::milliseconds;

// A fresh file under /tmp, removed with the object.
struct TempFile {
    // mkstemp() creates the file and overwrites the X's in `path` with its unique name. Only the
    // name is needed afterwards, so the descriptor is closed at once.
    TempFile() { ::close(::mkstemp(path)); }
    ~TempFile() { ::unlink(path); }
    char path[64] = "/tmp/gustwick-instrument-log-XXXXXX";
};

class InstrumentTest : public ::testing::Test {
protected:
    // Must run before anything touches `instrument`, which is empty until then. The callbacks
    // capture the fixture and `longest` defaults to no limit, so payloads stay whole unless a test
    // passes a smaller value.
    Instrument& make(StreamSettings settings,
                     std::size_t longest = std::numeric_limits<std::size_t>::max()) {
        Instrument::Io io;
        io.listening = [this] { return listening; };
        io.notify = [this](const Bytes& bytes) { sent.push_back(bytes); };
        // Holds `resume` instead of running it, so a test decides when the listeners have caught
        // up.
        io.catch_up = [this](std::function<void()> resume) {
            ++catch_ups;
            pending_resume = std::move(resume);
        };
        io.stream_started = [this] { ++starts; };
        instrument.emplace(timers, log, "/dev_X/char000d", settings, std::move(io), longest);
        return *instrument;
    }

    void write_start_sequence() {
        for (const Bytes& write : start_sequence()) {
            instrument->on_write(write);
        }
    }

    // Steps from one due time to the next instead of jumping to `end`, so a callback that reads
    // the clock sees its own due time. Asking for next_due() again each round also picks up timers
    // armed by the callbacks themselves. A timer due exactly at `end` still runs.
    void run_for(Duration span) {
        const TimePoint end = timers.now() + span;
        while (timers.next_due() && *timers.next_due() <= end) {
            timers.advance_to(*timers.next_due());
        }
        timers.advance_to(end);
    }

    // The flush comes first because the file is read through a separate stream, which cannot see
    // lines still buffered in the log.
    std::string log_text() {
        log.flush();
        std::ifstream in(log_file_.path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Values of the velocity readings among the notifications sent.
    std::vector<float> velocities() const {
        std::vector<float> values;
        for (const Bytes& bytes : sent) {
            std::size_t at = 0;
            // A whole velocity payload has a 4-byte count and the 8 letters of the name before the
            // float, hence offset 12. The first piece of a velocity frame is also 20 bytes long,
            // but its byte 4 belongs to the length field and is 0, so it is skipped.
            if (bytes.size() == 20 && bytes[4] == 'V') {
                at = 12;
            } else if (bytes.size() == 8) {
                // The second piece of a velocity frame: 8 header bytes, 4 count bytes and 8
                // letters fill the first 20, so the float opens this one.
                at = 0;
            } else {
                continue;
            }
            std::uint32_t bits = 0;
            // The float is little-endian, so the loop starts at its highest byte and shifts down
            // to the lowest.
            for (int i = 3; i >= 0; --i) {
                bits = (bits << 8) | bytes[at + static_cast<std::size_t>(i)];
            }
            values.push_back(std::bit_cast<float>(bits));
        }
        return values;
    }

    // Declaration order matters from here: `log` opens the path of `log_file_` and takes its time
    // from `timers`. `instrument` comes last, so it is destroyed before the timers, log and
    // recording members it uses.
    TempFile log_file_;
    TimerQueue timers{TimePoint{} + std::chrono::hours(3)};
    EventLog log{log_file_.path, [this] { return timers.now(); }};
    bool listening = true;
    std::vector<Bytes> sent;
    int catch_ups = 0;
    int starts = 0;
    std::function<void()> pending_resume;
    std::optional<Instrument> instrument;
};

TEST_F(InstrumentTest, StreamsAtTheRateOnceTheStartSequenceIsComplete) {
    StreamSettings settings;
    settings.rate = 10;
    make(settings);
    run_for(milliseconds(500));
    EXPECT_TRUE(sent.empty());

    write_start_sequence();
    EXPECT_TRUE(instrument->streaming());
    EXPECT_EQ(starts, 1);
    // Stopping at 950 ms keeps the end of the span clear of the reading due at 1000 ms.
    run_for(milliseconds(950));
    // Readings at 0, 100 .. 900 ms; every second pair comes in two pieces.
    EXPECT_EQ(instrument->readings_sent(), 10u);
    std::vector<std::size_t> sizes;
    for (const Bytes& bytes : sent) {
        sizes.push_back(bytes.size());
    }
    // Four readings make six notifications: 23, 20, then 20 + 11 and 20 + 8. Ten readings are two
    // such rounds plus one whole pair, 14 notifications in all.
    EXPECT_EQ(sizes,
              (std::vector<std::size_t>{23, 20, 20, 11, 20, 8, 23, 20, 20, 11, 20, 8, 23, 20}));
    EXPECT_NE(log_text().find(" event stream-start /dev_X/char000d\n"), std::string::npos);
}

TEST_F(InstrumentTest, AtMtu23NoNotificationIsLongerThan20Bytes) {
    StreamSettings settings;
    settings.rate = 10;
    make(settings, 20);
    write_start_sequence();
    run_for(milliseconds(350));
    // The temperature payload (23 bytes) goes out as 20 + 3.
    std::vector<std::size_t> sizes;
    for (const Bytes& bytes : sent) {
        sizes.push_back(bytes.size());
    }
    // Readings at 0, 100, 200 and 300 ms. Only the first needs the extra cut, since a velocity
    // payload is exactly 20 bytes and frame pieces are no longer than that.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 3, 20, 20, 11, 20, 8}));
    EXPECT_EQ(instrument->readings_sent(), 4u);
}

TEST_F(InstrumentTest, AWrongWriteMeansNoStream) {
    make(StreamSettings{});
    const auto& writes = start_sequence();
    instrument->on_write(writes[0]);
    // The third write arrives where the second is due. The failure is final: the correct
    // continuation sent afterwards must not revive the sequence. The log counts writes from 1,
    // hence write=2.
    instrument->on_write(writes[2]);
    instrument->on_write(writes[1]);
    instrument->on_write(writes[2]);
    instrument->on_write(writes[3]);
    instrument->on_write(writes[4]);
    run_for(std::chrono::seconds(2));
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(instrument->streaming());
    EXPECT_NE(log_text().find(" event bad-start-sequence /dev_X/char000d write=2 got=" +
                              hex(writes[2]) + " want=" + hex(writes[1]) + "\n"),
              std::string::npos);
}

TEST_F(InstrumentTest, ReadingsNobodyListensToAreNotSentOrCounted) {
    StreamSettings settings;
    settings.rate = 10;
    settings.count = 2;
    make(settings);
    listening = false;
    write_start_sequence();
    run_for(milliseconds(1000));
    EXPECT_TRUE(sent.empty());
    listening = true;
    run_for(milliseconds(1000));
    // The first reading heard is the stream's first: temperature, whole.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].size(), 23u);
    EXPECT_EQ(sent[1].size(), 20u);
    // If unheard readings counted, the limit of 2 would have been used up during the silent first
    // second.
    EXPECT_FALSE(instrument->streaming());
    EXPECT_NE(log_text().find(" event stream-end /dev_X/char000d readings=2\n"), std::string::npos);
}

TEST_F(InstrumentTest, StopAndStartStreamOnRequest) {
    StreamSettings settings;
    settings.rate = 10;
    make(settings);
    write_start_sequence();
    run_for(milliseconds(150));
    EXPECT_EQ(instrument->readings_sent(), 2u);
    instrument->stop_stream();
    run_for(std::chrono::seconds(1));
    EXPECT_EQ(instrument->readings_sent(), 2u);
    // Restarting needs no new start sequence. The new stream sends its first reading at once, and
    // readings_sent() carries on from 2 rather than from zero.
    instrument->start_stream();
    EXPECT_EQ(starts, 2);
    run_for(milliseconds(50));
    EXPECT_EQ(instrument->readings_sent(), 3u);
}

TEST_F(InstrumentTest, RunsAndPausesFollowTheSettings) {
    StreamSettings settings;
    settings.rate = 10;
    settings.run = 0.3;
    settings.pause = 0.5;
    make(settings);
    write_start_sequence();
    // A 0.3 s run holds the readings at 0, 100 and 200 ms. The next run begins after the 0.5 s
    // pause, at 800 ms, so 750 ms still shows three and 850 ms shows four.
    run_for(milliseconds(750));
    EXPECT_EQ(instrument->readings_sent(), 3u);
    run_for(milliseconds(100));
    EXPECT_EQ(instrument->readings_sent(), 4u);
}

TEST_F(InstrumentTest, MaximumRateWaitsForListenersEveryWindow) {
    StreamSettings settings;
    settings.max_rate = true;
    settings.numbered = true;
    settings.count = 100;
    make(settings);
    write_start_sequence();
    run_for(milliseconds(10));
    EXPECT_EQ(catch_ups, 1);
    // The window closes at the first reading that reaches it.
    EXPECT_GE(sent.size(), Instrument::catch_up_window);
    // The window counts notifications, and a reading in pieces adds two at once, so it can
    // overshoot by one.
    EXPECT_LE(sent.size(), Instrument::catch_up_window + 1);
    const std::size_t before = sent.size();
    run_for(milliseconds(10));
    EXPECT_EQ(sent.size(), before);

    while (pending_resume) {
        // Taken out and cleared before the call, because resuming may store the next request in
        // the same member. The explicit null is needed since a moved-from std::function has no
        // specified state, and the loop ends on an empty one.
        auto resume = std::move(pending_resume);
        pending_resume = nullptr;
        resume();
        run_for(milliseconds(1));
    }
    EXPECT_EQ(instrument->readings_sent(), 100u);
    const std::vector<float> values = velocities();
    // Half of the 100 readings are velocities, numbered 1 to 50. A reading lost or repeated where
    // one window meets the next would break the run.
    ASSERT_EQ(values.size(), 50u);
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(values[i], static_cast<float>(i + 1));
    }
}

TEST_F(InstrumentTest, ALateCatchUpDoesNotRestartAStoppedStream) {
    StreamSettings settings;
    settings.max_rate = true;
    make(settings);
    write_start_sequence();
    run_for(milliseconds(1));
    ASSERT_TRUE(pending_resume);
    instrument->stop_stream();
    const std::size_t before = sent.size();
    // The callback was handed out before the stop, so it must find the stream ended and do
    // nothing.
    pending_resume();
    run_for(milliseconds(10));
    EXPECT_EQ(sent.size(), before);
    EXPECT_FALSE(instrument->streaming());
}

}  // namespace
}  // namespace gustwick::sim
