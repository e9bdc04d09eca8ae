/*
 * Turns scenario text into a Scenario. parse_scenario cuts the text into lines, and apply_line
 * sends the three rule words and link-linger to the parsers here and other lines to the BlueZ
 * simulator's sim::apply_scenario_line. The parsers share a cursor, next, that moves past each
 * word as it is read. A fail rule keeps its failure as text in error_name, which failure_of
 * decodes again later, so parse_rule and failure_of must agree on its form.
 */
#include "sim/winrt/scenario.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace gustwick::sim::winrt {

namespace {

// Carries no position: parse_scenario catches the error and puts the line number in front.
[[noreturn]] void fail(const std::string& message) {
    throw ScenarioError(message);
}

// failure_of takes a word's place in this list plus one as the status, so the order matters:
// "protocol-error" at index 1 becomes 2.
const std::vector<std::string_view>& status_words() {
    // GattCommunicationStatus 1, 2 and 3.
    static const std::vector<std::string_view> words = {"unreachable", "protocol-error",
                                                        "access-denied"};
    return words;
}

// Reads the word at next as a decimal number and moves next past it. The whole word must be
// digits, so "3x" and "-1" are refused, as is a number too large for 64 bits; 0 passes.
std::uint64_t count(const std::vector<std::string>& words, std::size_t& next,
                    std::string_view what) {
    if (next == words.size()) fail("missing " + std::string(what));
    const std::string& word = words[next++];
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc{} || end != word.data() + word.size()) {
        fail("bad " + std::string(what) + " '" + word + "'");
    }
    return value;
}

double seconds(const std::vector<std::string>& words, std::size_t& next, std::string_view what) {
    if (next == words.size()) fail("missing " + std::string(what));
    const std::string& word = words[next++];
    double value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // from_chars also accepts "inf" and "nan", and a NaN would slip past the comparison with 0,
    // hence isfinite.
    if (error != std::errc{} || end != word.data() + word.size() || !std::isfinite(value) ||
        value < 0) {
        fail("bad " + std::string(what) + " '" + word + "'");
    }
    return value;
}

// Takes "0x" and one to eight hex digits, which always fit 32 bits. It returns nullopt instead of
// throwing, because parse_rule words its own error and failure_of must not fail on other text.
std::optional<std::uint32_t> hresult_of(std::string_view word) {
    if (word.size() < 3 || word.size() > 10 || word.substr(0, 2) != "0x") return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] =
        std::from_chars(word.data() + 2, word.data() + word.size(), value, 16);
    if (error != std::errc{} || end != word.data() + word.size()) return std::nullopt;
    return value;
}

// The asynchronous GATT methods, whose results carry a GattCommunicationStatus.
bool is_gatt_operation(std::string_view method) {
    // Per-link methods without an asynchronous operation, such as get_Session, are left out, so
    // parse_rule refuses a status failure for them.
    return method == "GetGattServicesWithCacheModeAsync" ||
           method == "GetCharacteristicsForUuidWithCacheModeAsync" ||
           method == "WriteClientCharacteristicConfigurationDescriptorAsync" ||
           method == "WriteValueWithOptionAsync";
}

// Reads the words after the action, which apply_line has already matched as words[0]. The order is
// method, then what the action needs, then options.
sim::CallRule parse_rule(const std::vector<std::string>& words, sim::RuleAction action) {
    sim::CallRule rule;
    rule.action = action;
    std::size_t next = 1;
    if (next == words.size()) fail("missing method");
    rule.method = words[next++];
    const auto& known = rule_methods();
    // The match is exact and case-sensitive, so a misspelt method is an error and not a rule that
    // silently never applies.
    if (std::find(known.begin(), known.end(), rule.method) == known.end()) {
        fail("unknown method '" + rule.method + "'");
    }
    switch (action) {
        case sim::RuleAction::fail: {
            if (next == words.size()) fail("missing failure");
            const std::string& word = words[next++];
            if (word == "status") {
                if (!is_gatt_operation(rule.method)) {
                    fail("a status failure needs a GATT operation, not '" + rule.method + "'");
                }
                if (next == words.size()) fail("missing status");
                const std::string& status = words[next++];
                const auto& known_status = status_words();
                if (std::find(known_status.begin(), known_status.end(), status) ==
                    known_status.end()) {
                    fail("unknown status '" + status + "'");
                }
                // The "status " prefix is how failure_of tells this form from an HRESULT.
                rule.error_name = "status " + status;
            } else {
                const auto hresult = hresult_of(word);
                // The top bit marks an HRESULT as a failure: 0x80004005 passes, while 0x00000001
                // is a success code and is refused.
                if (!hresult || (*hresult & 0x80000000u) == 0) {
                    fail("'" + word + "' is not a failing HRESULT (0x8xxxxxxx) nor 'status'");
                }
                rule.error_name = word;
            }
            break;
        }
        case sim::RuleAction::hang:
            if (!rule.method.ends_with("Async")) {
                fail("only an asynchronous method can hang, not '" + rule.method + "'");
            }
            // The call number may follow directly, as in "hang FromBluetoothAddressAsync 2". A
            // first digit tells it from an option word, which is left for the loop below.
            if (next < words.size() &&
                std::isdigit(static_cast<unsigned char>(words[next].front()))) {
                rule.at = count(words, next, "call number");
            }
            break;
        case sim::RuleAction::delay:
            rule.delay = seconds(words, next, "delay");
            break;
    }
    // Options may come in any order. A repeated one overrides the earlier value, and "at" also
    // overrides a hang's bare number; those not given keep CallRule's defaults.
    while (next < words.size()) {
        const std::string& word = words[next++];
        if (word == "at") {
            rule.at = count(words, next, "call number");
        } else if (word == "after") {
            rule.after = count(words, next, "call count");
        } else if (word == "times") {
            rule.times = count(words, next, "times");
        } else {
            fail("unknown rule option '" + word + "'");
        }
    }
    return rule;
}

void apply_line(Scenario& scenario, std::string_view line) {
    const std::vector<std::string> words = sim::split_words(line);
    if (words.empty()) return;
    if (words[0] == "fail") {
        scenario.rules.push_back(parse_rule(words, sim::RuleAction::fail));
    } else if (words[0] == "hang") {
        scenario.rules.push_back(parse_rule(words, sim::RuleAction::hang));
    } else if (words[0] == "delay") {
        scenario.rules.push_back(parse_rule(words, sim::RuleAction::delay));
    } else if (words[0] == "link-linger") {
        std::size_t next = 1;
        scenario.link_linger = seconds(words, next, "link linger");
        if (next != words.size()) fail("unexpected '" + words[next] + "'");
    } else {
        // The shared parser gets the line itself, not the words split here.
        sim::apply_scenario_line(scenario.common, line);
    }
}

}  // namespace

const std::vector<std::string_view>& rule_methods() {
    // Only names in this list can appear in a rule. A new GATT method also needs an entry in
    // numbered_per_link and, if its result carries a status, in is_gatt_operation.
    static const std::vector<std::string_view> methods = {
        // the classes' activation factories, the watcher's activation
        "ActivationFactory.BluetoothLEAdvertisementWatcher",
        "ActivationFactory.BluetoothLEDevice",
        "ActivationFactory.Buffer",
        "ActivateInstance",
        "put_ScanningMode",
        "add_Received",
        "add_Stopped",
        "Start",
        "Stop",
        // BluetoothLEDevice's statics, the buffer factory
        "FromBluetoothAddressAsync",
        "Create",
        // GATT, numbered per link
        "GetGattServicesWithCacheModeAsync",
        "get_Session",
        "GetCharacteristicsForUuidWithCacheModeAsync",
        "get_CharacteristicProperties",
        "add_ValueChanged",
        "WriteClientCharacteristicConfigurationDescriptorAsync",
        "WriteValueWithOptionAsync",
    };
    return methods;
}

bool numbered_per_link(std::string_view method) {
    return method == "GetGattServicesWithCacheModeAsync" || method == "get_Session" ||
           method == "GetCharacteristicsForUuidWithCacheModeAsync" ||
           method == "get_CharacteristicProperties" || method == "add_ValueChanged" ||
           method == "WriteClientCharacteristicConfigurationDescriptorAsync" ||
           method == "WriteValueWithOptionAsync";
}

// Expects error_name as parse_rule wrote it. "status access-denied" is found at index 2 and gives
// status 3; "0x8007001F" gives an HRESULT. Text of neither form leaves hresult unset and status 0.
Failure failure_of(const sim::CallRule& rule) {
    Failure failure;
    if (rule.error_name.starts_with("status ")) {
        const std::string_view word = std::string_view(rule.error_name).substr(7);
        const auto& words = status_words();
        failure.status =
            static_cast<std::int32_t>(std::find(words.begin(), words.end(), word) - words.begin()) +
            1;
    } else if (const auto hresult = hresult_of(rule.error_name)) {
        // HRESULTs are signed, so a failing one becomes negative: 0x8007001F is -2147024865.
        failure.hresult = static_cast<std::int32_t>(*hresult);
    }
    return failure;
}

Scenario parse_scenario(std::string_view text) {
    Scenario scenario;
    std::size_t number = 0;
    while (!text.empty()) {
        // Blank lines count too, so the reported number matches the line in the text.
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without this, the last word of a line in CRLF text would end in a carriage return.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // On a last line without a newline, end is npos and end + 1 would wrap to 0, removing
        // nothing and looping for ever.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        try {
            apply_line(scenario, line);
        } catch (const ScenarioError& error) {
            fail("line " + std::to_string(number) + ": " + error.what());
        }
    }
    return scenario;
}

Scenario default_scenario() {
    Scenario scenario;
    scenario.common.devices.push_back(sim::parse_device("AA:BB:CC:DD:EE:01 name \"T410i 0815\""));
    return scenario;
}

}  // namespace gustwick::sim::winrt
