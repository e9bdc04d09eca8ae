/*
 * Loads the scenario, turns its devices into instruments and settles for each call whether it
 * proceeds, fails or hangs. The shared Runtime is built on first use, while tests construct their
 * own. A call passes through decide, which numbers it and matches the rules under one mutex, then
 * logs it under another, so file access does not hold up the state. A scenario that cannot be read
 * or parsed is replaced by the default one, and the problem goes to the log.
 */
#include "sim/winrt/runtime.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <windows.h>

namespace gustwick::sim::winrt {

namespace {

std::string environment(const wchar_t* name) {
    // This size counts the terminator, the length returned by the second call does not: "abc"
    // gives 4, then 3. An unset variable gives 0 and so an empty string.
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
    value.resize(length);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(length),
                                          nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(length), utf8.data(), bytes,
                        nullptr, nullptr);
    return utf8;
}

// Problems go out through `problem` because there is no Runtime to log them yet.
Scenario scenario_from_environment(std::string& problem) {
    const std::string path = environment(L"GUSTWICK_WINRT_SCENARIO");
    if (path.empty()) return default_scenario();
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        problem = "cannot read scenario " + path;
        return default_scenario();
    }
    std::stringstream text;
    text << file.rdbuf();
    try {
        return parse_scenario(text.str());
    } catch (const ScenarioError& error) {
        problem = "scenario " + path + ": " + error.what();
        return default_scenario();
    }
}

}  // namespace

Runtime& Runtime::instance() {
    // The static is a pointer, so no destructor runs at exit. Its initialisation happens once even
    // if two threads arrive together.
    static Runtime* runtime = [] {
        std::string problem;
        Scenario scenario = scenario_from_environment(problem);
        auto* created = new Runtime(std::move(scenario), environment(L"GUSTWICK_WINRT_LOG"));
        if (!problem.empty()) created->log("internal-error " + problem);
        return created;
    }();
    return *runtime;
}

// The rules and the dispatcher are built from scenario_, so scenario_ must stay declared before
// them.
Runtime::Runtime(Scenario scenario, std::string log_path)
    : scenario_(std::move(scenario)),
      log_path_(std::move(log_path)),
      rules_(scenario_.common.rules) {
    for (const DeviceSettings& device : scenario_.common.devices) {
        auto instrument = std::make_shared<Instrument>();
        instrument->settings = device;
        instrument->address = address_value(device.address);
        instruments_.push_back(std::move(instrument));
    }
    log("event ready");
}

std::shared_ptr<Instrument> Runtime::instrument_at(std::uint64_t address) const {
    for (const auto& instrument : instruments_) {
        if (instrument->address == address) return instrument;
    }
    return nullptr;
}

bool Runtime::adapter_available() const {
    const AdapterSettings& adapter = scenario_.common.adapter;
    if (adapter.present) return adapter.powered;
    if (!adapter.appears_after) return false;
    // An absent adapter with appears_after 2 is unavailable for the first 2 s and available from
    // then on; `powered` is not looked at in this case.
    return Dispatcher::Clock::now() >= started_ + sim::seconds(*adapter.appears_after);
}

Decision Runtime::decide(std::string_view method, CallCounts* link_counts) {
    std::unique_lock lock(mutex_);
    CallCounts& counts = link_counts && numbered_per_link(method) ? *link_counts : counts_;
    const std::uint64_t number = counts.next(method);
    CallDecision decided = rules_.decide(method, number);
    // Added rules are asked only while the outcome is still to proceed, so the scenario's own win.
    // Delays add up: 0.1 s and 0.2 s make 0.3 s.
    for (CallRules& added : added_rules_) {
        if (decided.outcome != CallDecision::Outcome::proceed) break;
        const auto delay = decided.delay;
        decided = added.decide(method, number);
        decided.delay += delay;
    }
    Decision decision;
    decision.delay = decided.delay;
    std::string line = "call " + std::string(method) + " " + std::to_string(number);
    switch (decided.outcome) {
        case CallDecision::Outcome::proceed:
            break;
        case CallDecision::Outcome::fail: {
            decision.outcome = Decision::Outcome::fail;
            // failure_of takes a rule, so one is made up that carries just the error name.
            sim::CallRule rule;
            rule.error_name = decided.error_name;
            decision.failure = failure_of(rule);
            line += " fail " + decided.error_name;
            break;
        }
        case CallDecision::Outcome::hang:
            decision.outcome = Decision::Outcome::hang;
            line += " hang";
            break;
    }
    lock.unlock();
    log(line);
    return decision;
}

void Runtime::add_rules(std::string_view scenario_text) {
    // Parsed before locking, so a text that does not parse throws with the rules unchanged.
    CallRules added(parse_scenario(scenario_text).common.rules);
    std::lock_guard lock(mutex_);
    added_rules_.push_back(std::move(added));
}

void Runtime::log(std::string_view text) {
    if (log_path_.empty()) return;
    std::lock_guard lock(log_mutex_);
    // Read under the lock, so times never decrease down the file. Opening and closing per line
    // leaves earlier lines on disk if the process dies.
    const double at = std::chrono::duration<double>(Dispatcher::Clock::now() - started_).count();
    if (std::FILE* file = std::fopen(log_path_.c_str(), "ab")) {
        std::fprintf(file, "%.6f %.*s\n", at, static_cast<int>(text.size()), text.data());
        std::fclose(file);
    }
}

std::uint64_t address_value(std::string_view text) {
    std::uint64_t value = 0;
    // Characters that are not hex digits are skipped, so "AA:01" gives 0xAA01.
    for (char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit >= 0) value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return value;
}

std::wstring wide(std::string_view utf8) {
    // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here.
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, text.data(), length);
    return text;
}

}  // namespace gustwick::sim::winrt
