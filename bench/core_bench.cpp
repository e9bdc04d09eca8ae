// The per-notification work of the program: decoding a reading, formatting
// its message, and writing the line.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cstdint>
#include <string>

#include "gustwick/device/decoder.h"
#include "gustwick/logging/log.h"
#include "gustwick/reporting/messages.h"
#include "gustwick/reporting/sink.h"
#include "gustwick/reporting/value_text.h"
#include "gustwick/stopping/stop_gate.h"

namespace {

using gustwick::device::decode_notification;
using gustwick::device::Reading;
namespace messages = gustwick::reporting::messages;

// The last 20-byte piece of a velocity frame: the value 23.4, 01 00, CRC.
std::array<std::uint8_t, 8> velocity_piece() {
    const auto bits = std::bit_cast<std::uint32_t>(23.4f);
    return {static_cast<std::uint8_t>(bits),
            static_cast<std::uint8_t>(bits >> 8),
            static_cast<std::uint8_t>(bits >> 16),
            static_cast<std::uint8_t>(bits >> 24),
            0x01,
            0x00,
            0x5A,
            0xA5};
}

void BM_DecodeAndFormatVelocity(benchmark::State& state) {
    const auto notification = velocity_piece();
    for (auto _ : state) {
        benchmark::DoNotOptimize(notification.data());
        const std::optional<Reading> reading = decode_notification(notification);
        std::string message = messages::velocity(reading->value);
        benchmark::DoNotOptimize(message.data());
    }
}
BENCHMARK(BM_DecodeAndFormatVelocity);

void BM_ValueText(benchmark::State& state, float reading) {
    char text[gustwick::reporting::max_value_text_size];
    for (auto _ : state) {
        benchmark::DoNotOptimize(reading);
        benchmark::DoNotOptimize(gustwick::reporting::write_value_text(reading, text));
        benchmark::ClobberMemory();
    }
}
BENCHMARK_CAPTURE(BM_ValueText, 21.5, 21.5f);
BENCHMARK_CAPTURE(BM_ValueText, 23.4, 23.4f);
BENCHMARK_CAPTURE(BM_ValueText, -0.0123, -0.0123f);
BENCHMARK_CAPTURE(BM_ValueText, 3.4e38, 3.4e38f);

void BM_LineSinkSendToDevNull(benchmark::State& state) {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    {
        gustwick::reporting::LineSink sink(fd);
        const std::string message = messages::velocity(23.4f);
        for (auto _ : state) {
            sink.send(message);
        }
    }
    ::close(fd);
}
BENCHMARK(BM_LineSinkSendToDevNull);

// A log call while the log is off (the default): what each log line on the
// notification path and around every operation costs then.
void BM_LogCallWhileOff(benchmark::State& state) {
    gustwick::logging::configure(gustwick::logging::Level::off);
    const std::string path = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01/service000a/char000d";
    for (auto _ : state) {
        gustwick::logging::debug("bluez", [&] { return "signal on " + path + " ignored"; });
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LogCallWhileOff);

// The stop check that the BlueZ bus makes before each message it dispatches,
// with no stop requested.
void BM_StopCheckNothingRequested(benchmark::State& state) {
    gustwick::stopping::StopRequest stop;
    gustwick::stopping::StopGate gate(&stop);
    for (auto _ : state) {
        if (gate.must_end()) gate.check();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_StopCheckNothingRequested);

}  // namespace
