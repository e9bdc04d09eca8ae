/*
 * Turns scenario text into a Scenario by giving the shared parser a dialect: the methods that
 * rules may name, a reader for failure words, a rule check and a handler for the Windows keywords.
 * The shared parser's result goes into `common`, while the keyword handler writes the Windows
 * settings straight into the same Scenario. A fail rule's failure is validated during parsing but
 * kept as text in error_name. failure_of later decodes that text with the same status table and
 * HRESULT reader, so read_failure and failure_of must change together.
 */
#include "sim/winrt/scenario.h"

#include <algorithm>
#include <charconv>

namespace gustwick::sim::winrt {

namespace {

[[noreturn]] void fail(const std::string& message) {
    throw ScenarioError(message);
}

// The order is the encoding: failure_of takes the index plus one as the status, so
// "protocol-error" at index 1 becomes 2.
const std::vector<std::string_view>& status_words() {
    // GattCommunicationStatus 1, 2 and 3.
    static const std::vector<std::string_view> words = {"unreachable", "protocol-error",
                                                        "access-denied"};
    return words;
}

std::optional<std::uint32_t> hresult_of(std::string_view word) {
    // "0x" and one to eight digits, so the value always fits 32 bits; a bare "0x" is refused.
    if (word.size() < 3 || word.size() > 10 || word.substr(0, 2) != "0x") return std::nullopt;
    std::uint32_t value = 0;
    // from_chars takes no "0x" prefix in base 16, hence the start two characters in.
    const auto [end, error] =
        std::from_chars(word.data() + 2, word.data() + word.size(), value, 16);
    // The end check refuses trailing characters: "0x80q" would otherwise read as 0x80.
    if (error != std::errc{} || end != word.data() + word.size()) return std::nullopt;
    return value;
}

// The asynchronous GATT methods, whose results carry a GattCommunicationStatus.
bool is_gatt_operation(std::string_view method) {
    return method == "GetGattServicesWithCacheModeAsync" ||
           method == "GetCharacteristicsForUuidWithCacheModeAsync" ||
           method == "WriteClientCharacteristicConfigurationDescriptorAsync" ||
           method == "WriteValueWithOptionAsync";
}

// A fail rule's failure: an HRESULT, or a GATT status word.
void read_failure(sim::ScenarioWords& words, sim::CallRule& rule) {
    const std::string& word = words.take("failure");
    if (word == "status") {
        // Reads rule.method, so the method must be in the rule before its failure is read.
        if (!is_gatt_operation(rule.method)) {
            fail("a status failure needs a GATT operation, not '" + rule.method + "'");
        }
        const std::string& status = words.take("status");
        const auto& known_status = status_words();
        if (std::find(known_status.begin(), known_status.end(), status) == known_status.end()) {
            fail("unknown status '" + status + "'");
        }
        // failure_of recognises this form by the "status " prefix and cuts off exactly those seven
        // characters.
        rule.error_name = "status " + status;
        return;
    }
    const bool returns = word == "returns";
    const std::string& code = returns ? words.take("HRESULT") : word;
    const auto hresult = hresult_of(code);
    // The top bit of an HRESULT marks failure: 0x800710DF passes, 0x1 does not.
    if (!hresult || (*hresult & 0x80000000u) == 0) {
        fail("'" + code + "' is not a failing HRESULT (0x8xxxxxxx)" +
             (returns ? "" : " nor 'status'"));
    }
    rule.error_name = returns ? "returns " + code : code;
}

void check_rule(const sim::CallRule& rule) {
    // A hang is an operation that never completes, and only the Async methods give an operation.
    if (rule.action == sim::RuleAction::hang && !rule.method.ends_with("Async")) {
        fail("only an asynchronous method can hang, not '" + rule.method + "'");
    }
}

// One of `choices`, returned as its index.
std::size_t choice(sim::ScenarioWords& words, std::string_view keyword,
                   const std::vector<std::string_view>& choices) {
    const std::string& word = words.take(std::string(keyword) + " setting");
    const auto found = std::find(choices.begin(), choices.end(), word);
    if (found == choices.end()) {
        std::string list;
        // Joins the choices for the message: two give "a or b", three give "a, b or c".
        for (std::size_t i = 0; i < choices.size(); ++i) {
            list += (i == 0                    ? ""
                     : i + 1 == choices.size() ? " or "
                                               : ", ") +
                    std::string(choices[i]);
        }
        fail(std::string(keyword) + " takes " + list + ", not '" + word + "'");
    }
    return static_cast<std::size_t>(found - choices.begin());
}

// The keywords of the Windows Runtime's own behaviour.
bool windows_keyword(Scenario& scenario, std::string_view keyword, sim::ScenarioWords& words) {
    // False means the keyword is not one of these, and then no word has been taken from `words`.
    if (keyword == "link-linger") {
        scenario.link_linger = words.seconds("link linger");
    } else if (keyword == "reconnect-delay") {
        scenario.reconnect_delay = words.seconds("reconnect delay");
    } else if (keyword == "radio-off") {
        // The index is cast directly, so the choices must stay in the order of RadioOff's
        // enumerators.
        scenario.radio_off = static_cast<RadioOff>(
            choice(words, keyword, {"windows10", "windows11", "windows11-silent"}));
    } else if (keyword == "name-in") {
        scenario.name_in_scan_response =
            choice(words, keyword, {"advertisement", "scan-response"}) == 1;
    } else if (keyword == "event-threads") {
        const std::uint64_t threads = words.count("event threads");
        // Checked on the 64-bit count, before the cast to unsigned could cut a huge value down
        // into the range.
        if (threads < 1 || threads > 16) fail("event-threads takes 1 to 16");
        scenario.event_threads = static_cast<unsigned>(threads);
    } else if (keyword == "late-handler") {
        // Compared with 0, unlike its neighbours, because the first choice is the one that means
        // true.
        scenario.late_handler_at_once = choice(words, keyword, {"at-once", "posted"}) == 0;
    } else if (keyword == "cancel") {
        scenario.cancel_ignored = choice(words, keyword, {"prompt", "ignored"}) == 1;
    } else if (keyword == "close-while-started") {
        scenario.close_refused_while_started = choice(words, keyword, {"ok", "refused"}) == 1;
    } else {
        return false;
    }
    return true;
}

}  // namespace

const std::vector<std::string_view>& rule_methods() {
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
    // The four GATT operations and the three synchronous GATT calls; keep this in step with the
    // last group in rule_methods.
    return method == "GetGattServicesWithCacheModeAsync" || method == "get_Session" ||
           method == "GetCharacteristicsForUuidWithCacheModeAsync" ||
           method == "get_CharacteristicProperties" || method == "add_ValueChanged" ||
           method == "WriteClientCharacteristicConfigurationDescriptorAsync" ||
           method == "WriteValueWithOptionAsync";
}

Failure failure_of(const sim::CallRule& rule) {
    Failure failure;
    if (rule.error_name.starts_with("status ")) {
        const std::string_view word = std::string_view(rule.error_name).substr(7);
        const auto& words = status_words();
        // Relies on read_failure having admitted only known words. "access-denied" is at index 2
        // and gives 3.
        failure.status =
            static_cast<std::int32_t>(std::find(words.begin(), words.end(), word) - words.begin()) +
            1;
    } else {
        failure.returned = rule.error_name.starts_with("returns ");
        // Skips the eight characters of "returns "; without that prefix the whole text is the
        // code.
        const auto code = std::string_view(rule.error_name).substr(failure.returned ? 8 : 0);
        // Text that holds no code leaves hresult unset and status at 0.
        if (const auto hresult = hresult_of(code)) {
            // HRESULT is a signed type, so a failing code turns negative here: 0x800710DF becomes
            // -2147020577.
            failure.hresult = static_cast<std::int32_t>(*hresult);
        }
    }
    return failure;
}

Scenario parse_scenario(std::string_view text) {
    Scenario scenario;
    sim::ScenarioDialect dialect;
    dialect.methods = rule_methods();
    dialect.failure = read_failure;
    dialect.check = check_rule;
    // Captures the local scenario by reference, which holds because the dialect is used only
    // within this function.
    dialect.keyword = [&scenario](std::string_view keyword, sim::ScenarioWords& words) {
        return windows_keyword(scenario, keyword, words);
    };
    // Assigns `common` alone, so the Windows settings that the keyword handler stored during this
    // call are kept.
    scenario.common = sim::parse_scenario(text, dialect);
    return scenario;
}

Scenario default_scenario() {
    Scenario scenario;
    // Only the device is added; every Windows setting keeps its default from the struct.
    scenario.common.devices.push_back(sim::parse_device("AA:BB:CC:DD:EE:01 name \"T410i 0815\""));
    return scenario;
}

}  // namespace gustwick::sim::winrt
