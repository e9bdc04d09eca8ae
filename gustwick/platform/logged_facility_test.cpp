/*
 * Checks the log lines that LoggedFacility writes around BLE operations. The tests act on the
 * wrapper, which hands the calls to a fake facility; failures, durations and a stop are set on
 * that fake beforehand. lines() then fetches what was logged without time, level and measured
 * duration, and the whole list is compared, so a missing, extra or misplaced line fails the test
 * too.
 */
#include "gustwick/platform/logged_facility.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "tests/fakes/fake_ble.h"
#include "tests/fakes/log_capture.h"

namespace gustwick::platform {
namespace {

using namespace std::chrono_literals;
using Op = FakeBle::Operation;

// The facility under the log, the log on at info into a pipe.
class LoggedFacilityTest : public ::testing::Test {
protected:
    LoggedFacilityTest() { EXPECT_TRUE(log_.opened()); }
    // The messages of the lines written so far, without time and level.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        static const std::regex form(R"(\d+\.\d{3} info ble: (.*))");
        for (const std::string& line : log_.lines()) {
            std::smatch match;
            // A line of another form fails here, and its empty match adds an empty string, so the
            // list comparison fails as well. "1.234 info ble: stop scan: done in 0 ms" becomes
            // "stop scan: done in T".
            EXPECT_TRUE(std::regex_match(line, match, form)) << line;
            // Real time passes too little to count: the durations read 0 ms.
            out.push_back(std::regex_replace(match[1].str(), std::regex(R"(in \d+ ms)"), "in T"));
        }
        return out;
    }

    test_support::LogCapture log_;
    FakeBle ble;
    // Keeps a reference to ble, which therefore has to be declared first.
    LoggedFacility logged{ble};
    const DeviceHandle instrument{"T410i 0815", "dev-1"};
};

TEST_F(LoggedFacilityTest, EachOperationWithItsOutcome) {
    // The 2 picks the second write: the first one below succeeds, the second throws.
    ble.fail(Op::write, "org.bluez.Error.Failed: Not connected", 2);
    auto scan = logged.start_scan([](const auto&, const auto&) {});
    scan->stop();
    auto link = logged.connect(instrument);
    int notified = 0;
    link->enable_notifications("fff2", [&notified](std::string_view, ByteView) { ++notified; });
    ble.notify(ble.now() + 10ms, {1, 2, 3});
    // Spans the notification due in 10 ms, so the handler has run when the pause returns. Neither
    // of them has a line in the expected list.
    logged.pause(20ms);
    EXPECT_EQ(notified, 1);  // the handler reaches the facility untouched
    const std::uint8_t frame[] = {1, 2, 3, 4};
    link->write("fff1", frame);
    EXPECT_THROW(link->write("fff1", frame), BleFailure);
    // Dropping the link without close() is logged as a release.
    link.reset();
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  "start scan: done in T",
                  "stop scan: done in T",
                  "connect dev-1 (T410i 0815): done in T",
                  "enable notifications fff2: done in T",
                  "write 4 bytes to fff1: done in T",
                  "write 4 bytes to fff1: failed in T: org.bluez.Error.Failed: Not connected",
                  "release link dev-1: done in T",
              }));
}

TEST_F(LoggedFacilityTest, StoppedOperationAndReleasedScan) {
    // The stop falls halfway through the connect, at 500 of 1000 ms, so the call ends with Stopped
    // and not with a BleFailure.
    ble.takes(Op::connect, 1000ms);
    ble.stop_at(500ms);
    {
        // Goes out of scope without stop(), hence "release scan" and not "stop scan".
        auto scan = logged.start_scan([](const auto&, const auto&) {});
    }
    EXPECT_THROW(logged.connect(instrument), Stopped);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "start scan: done in T",
                           "release scan: done in T",
                           "connect dev-1 (T410i 0815): stopped in T",
                       }));
}

TEST_F(LoggedFacilityTest, FailedConnectAndClose) {
    ble.fail(Op::connect, "org.bluez.Error.Failed: le-connection-abort-by-local");
    ble.fail(Op::close, "org.bluez.Error.Failed: busy");
    // Only this first connect fails; it yields no link, so no release is logged for it.
    EXPECT_THROW(logged.connect(instrument), BleFailure);
    auto link = logged.connect(instrument);
    EXPECT_THROW(link->close(), BleFailure);
    link.reset();  // closed already: no release
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "connect dev-1 (T410i 0815): failed in T: org.bluez.Error.Failed: "
                           "le-connection-abort-by-local",
                           "connect dev-1 (T410i 0815): done in T",
                           "close link dev-1: failed in T: org.bluez.Error.Failed: busy",
                       }));
}

}  // namespace
}  // namespace gustwick::platform
