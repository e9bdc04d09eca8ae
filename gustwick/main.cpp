// gustwick [instance_id [match_string]]
// gustwick --help | --version
//
// Bridges a Bluetooth LE instrument to the host application that started
// it: every event becomes one message on standard output (and, on Windows,
// on the host's channel). Runs until it is ended from outside: then it
// releases the instrument and exits (see gustwick/stopping).
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gustwick/command_line.h"
#include "gustwick/gustwick.h"
#include "gustwick/logging/log.h"
#include "gustwick/platform/logged_facility.h"
#include "gustwick/platform/platform_facility.h"
#include "gustwick/reporting/standard_streams.h"
#include "gustwick/stopping/stop_request.h"
#include "gustwick/version.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "gustwick/reporting/channel_writer.h"
#include "gustwick/reporting/host_channel.h"
#endif

namespace {

constexpr int standard_output = 1;

namespace logging = gustwick::logging;
namespace stopping = gustwick::stopping;

// Runs the device cycle until the host stops the program; returns the exit
// status for that stop.
// `no_output`: the host gave no standard output (hold_standard_streams).
int run(int argc, const char* const* argv, bool no_output) {
    logging::configure_from_environment();
    // From here on the host's ways of ending the program only raise `stop`.
    stopping::StopRequest stop;
    const stopping::StopSignals signals(stop);

    gustwick::SharedState state = gustwick::start_up(argc, argv);
    logging::info("gustwick", [&] {
        return "started: version " GUSTWICK_VERSION ", instance id '" + state.instance_id +
               "', name prefix '" + state.match_string + "'";
    });
    // The host closed standard output: it is gone, and so we stop.
    const auto output_closed = [&stop] {
        if (stop.request(stopping::closed_output_cause())) {
            logging::info("gustwick", [] { return std::string("standard output was closed"); });
        }
    };
#ifdef _WIN32
    // On Windows the host channel is opened before anything is reported and
    // lives until the process ends.
    // Its writes go through a thread of their own: a host that does not read
    // its pipe costs messages on the channel, never the device cycle.
    // Standard output stays synchronous, the host's back-pressure.
    std::optional<gustwick::reporting::HostChannel> channel;
    std::optional<gustwick::reporting::ChannelWriter> channel_writer;
    if (state.is_windows) {
        channel.emplace(state.instance_id);
        channel_writer.emplace(
            [&channel](std::string_view message) { channel->post_message(message); },
            [&channel] { channel->interrupt(); });
    }
    // A host that reads the channel often gives no standard output at all:
    // the messages go to the channel alone.
    const bool channel_alone = no_output && state.is_windows && !state.instance_id.empty();
    gustwick::reporting::LineSink sink(
        channel_alone ? -1 : standard_output,
        [&channel_writer](std::string_view message) {
            if (channel_writer) channel_writer->post(message);
        },
        output_closed, &stop);
    if (no_output && !channel_alone) output_closed();
#else
    gustwick::reporting::LineSink sink(standard_output, {}, output_closed, &stop);
    // Nobody hears a standard output that was closed at start.
    if (no_output) output_closed();
#endif
    const std::unique_ptr<gustwick::platform::BleFacility> facility =
        gustwick::platform::make_platform_facility(&stop);
    // With the log off the cycle talks to the facility itself.
    std::optional<gustwick::platform::LoggedFacility> logged;
    if (logging::enabled(logging::Level::info)) logged.emplace(*facility);
    gustwick::platform::BleFacility& ble =
        logged ? static_cast<gustwick::platform::BleFacility&>(*logged) : *facility;

    gustwick::waiting::WaitingReports reports(sink, state.match_string);
    gustwick::DeviceCycle cycle(state, sink, ble, reports);
    try {
        cycle.main();
    } catch (const gustwick::platform::Stopped&) {
        const int status = stopping::exit_status(stop.cause());
        logging::info("gustwick", [&] {
            return "stopped (cause " + std::to_string(stop.cause()) + "), exit status " +
                   std::to_string(status) + "; " + std::to_string(logging::dropped()) +
                   " log lines dropped";
        });
        return status;
    }
}

// The arguments as UTF-8. On Windows argv is in the ANSI code page, which
// cannot carry every instance id or name prefix; the wide command line can.
std::vector<std::string> utf8_arguments(int argc, char** argv) {
#ifdef _WIN32
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide != nullptr) {
        std::vector<std::string> arguments;
        for (int i = 0; i < count; ++i) {
            const int size =
                ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
            std::string text(size > 0 ? static_cast<std::size_t>(size) : 1U, '\0');
            ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
            text.resize(text.size() - 1);  // the converted terminator
            arguments.push_back(std::move(text));
        }
        ::LocalFree(wide);
        return arguments;
    }
#endif
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: no descriptor of the program's own may take 0, 1 or 2.
    const bool no_output = gustwick::reporting::hold_standard_streams();
    try {
        const std::vector<std::string> arguments = utf8_arguments(argc, argv);
        std::vector<const char*> pointers;
        for (const auto& argument : arguments) pointers.push_back(argument.c_str());
        if (const auto answer = gustwick::command_line_answer(static_cast<int>(pointers.size()),
                                                              pointers.data(), GUSTWICK_VERSION)) {
            std::fputs(answer->c_str(), stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        return run(static_cast<int>(pointers.size()), pointers.data(), no_output);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "gustwick: stopped by an unexpected failure: %s\n", failure.what());
    } catch (...) {
        std::fprintf(stderr, "gustwick: stopped by an unexpected failure\n");
    }
    return 1;
}
