// The state of the simulated Windows Runtime in one process: the scenario,
// the instruments in radio range, the call rules and the event log.
//
// There is one Runtime per process (the DLL's activation factories need a
// shared world); it is created on the first activation and lives until the
// process ends, so that no runtime thread is joined while the loader lock
// is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/call_rules.h"
#include "sim/winrt/dispatcher.h"
#include "sim/winrt/scenario.h"

namespace gustwick::sim::winrt {

// An instrument in radio range.
struct Instrument {
    DeviceSettings settings;
    std::uint64_t address = 0;
    bool connected = false;  // guarded by Runtime::mutex(); connected devices do not advertise
};

// What a rule decided for one call.
struct Decision {
    enum class Outcome { proceed, fail, hang };
    Outcome outcome = Outcome::proceed;
    Failure failure;
    Dispatcher::Clock::duration delay{};
};

class Runtime {
public:
    // The process's runtime; reads the scenario named by the environment
    // variable GUSTWICK_WINRT_SCENARIO (the default scenario without it) and
    // logs to the file GUSTWICK_WINRT_LOG names, if any.
    static Runtime& instance();

    explicit Runtime(Scenario scenario, std::string log_path = {});
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Dispatcher& dispatcher() { return dispatcher_; }
    const Scenario& scenario() const { return scenario_; }
    std::mutex& mutex() { return mutex_; }
    const std::vector<std::shared_ptr<Instrument>>& instruments() const { return instruments_; }
    std::shared_ptr<Instrument> instrument_at(std::uint64_t address) const;

    // Whether the adapter is there and powered now.
    bool adapter_available() const;

    // Numbers the call (in `link_counts` for the per-link methods), logs it
    // and applies the rules.
    Decision decide(std::string_view method, CallCounts* link_counts = nullptr);

    // For tests in process: the rule lines of `scenario_text`, applied from
    // now on after the scenario's own.
    void add_rules(std::string_view scenario_text);

    // One line of the event log: "<seconds> <text>".
    void log(std::string_view text);

private:
    Scenario scenario_;
    std::string log_path_;
    Dispatcher::Clock::time_point started_ = Dispatcher::Clock::now();
    std::mutex mutex_;  // instruments' state, counts, rules
    std::mutex log_mutex_;
    std::vector<std::shared_ptr<Instrument>> instruments_;
    CallCounts counts_;
    CallRules rules_;
    std::vector<CallRules> added_rules_;
    Dispatcher dispatcher_{scenario_.event_threads};  // last: its threads go first
};

// The 48-bit address of "AA:BB:CC:DD:EE:FF".
std::uint64_t address_value(std::string_view text);

// UTF-16 text of UTF-8 text.
std::wstring wide(std::string_view utf8);

}  // namespace gustwick::sim::winrt
