// gustwick [instance_id [match_string]]
//
// Bridges a Bluetooth LE instrument to the host application that started
// it: every event becomes one message on standard output (and, on Windows,
// on the host's channel). Runs until it is ended from outside.
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "gustwick/gustwick.h"
#include "gustwick/platform/platform_facility.h"

#ifdef _WIN32
#include "gustwick/reporting/host_channel.h"
#endif

namespace {

constexpr int standard_output = 1;

int run(int argc, const char* const* argv) {
    gustwick::SharedState state = gustwick::start_up(argc, argv);
#ifdef _WIN32
    // Start-up step 4: the host channel lives until the process ends.
    std::optional<gustwick::reporting::HostChannel> channel;
    if (state.is_windows) channel.emplace(state.instance_id);
    gustwick::reporting::LineSink sink(standard_output, [&channel](std::string_view message) {
        if (channel) channel->post_message(message);
    });
#else
    gustwick::reporting::LineSink sink(standard_output);
#endif
    const std::unique_ptr<gustwick::platform::BleFacility> facility =
        gustwick::platform::make_platform_facility();
    gustwick::waiting::WaitingReports reports(sink, state.match_string);
    gustwick::DeviceCycle cycle(state, sink, *facility, reports);
    cycle.main();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "gustwick: stopped by an unexpected failure: %s\n", failure.what());
    } catch (...) {
        std::fprintf(stderr, "gustwick: stopped by an unexpected failure\n");
    }
    return 1;
}
