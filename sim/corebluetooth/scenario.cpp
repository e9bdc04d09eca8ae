/*
 * Turns scenario text into a Scenario by running the simulator's shared parser with a dialect: the
 * selectors that rules may name, and a callback for macOS's own keywords. The callback writes
 * straight into the Scenario under construction, while the shared part is stored once the parser
 * returns. Bad words throw ScenarioError, so a caller never receives a half-filled Scenario.
 */
#include "sim/corebluetooth/scenario.h"

#include <charconv>

namespace gustwick::sim::corebluetooth {

const std::vector<std::string_view>& rule_selectors() {
    static const std::vector<std::string_view> selectors = {
        "connectPeripheral:options:",
        "cancelPeripheralConnection:",
        "discoverServices:",
        "discoverCharacteristics:forService:",
        "setNotifyValue:forCharacteristic:",
        "writeValue:forCharacteristic:type:",
    };
    return selectors;
}

namespace {

[[noreturn]] void fail(const std::string& message) {
    throw ScenarioError(message);
}

// There is no word for `allowed`: it is what a scenario without this line gets. Only the two timed
// states read a duration, so "prompt" alone is an error.
void read_authorization(Scenario& scenario, ScenarioWords& words) {
    const std::string& word = words.take("authorization");
    if (word == "denied") {
        scenario.permission = Scenario::Permission::denied;
    } else if (word == "restricted") {
        scenario.permission = Scenario::Permission::restricted;
    } else if (word == "unauthorized-at-start") {
        scenario.permission = Scenario::Permission::unauthorized_at_start;
        scenario.permission_seconds = words.seconds("unauthorized-at-start");
    } else if (word == "prompt") {
        scenario.permission = Scenario::Permission::prompt;
        scenario.permission_seconds = words.seconds("prompt");
    } else {
        fail("authorization takes denied, restricted, unauthorized-at-start or prompt, not '" +
             word + "'");
    }
}

// Fills a local RadioLoss first, so scenario.radio_loss changes only when the whole phrase was
// read. "after 2" keeps the default off_for of 1; "after 1.5 for 3" sets it to 3. power-off and
// reset share the one slot, so the later line wins.
void read_radio_loss(Scenario& scenario, ScenarioWords& words, bool reset) {
    Scenario::RadioLoss loss;
    loss.reset = reset;
    if (words.take("after") != "after") fail("expected 'after'");
    loss.after = words.seconds("after");
    if (!words.done()) {
        if (words.take("for") != "for") fail("expected 'for'");
        loss.off_for = words.seconds("for");
    }
    scenario.radio_loss = loss;
}

void read_macos(Scenario& scenario, ScenarioWords& words) {
    const std::string& version = words.take("macOS version");
    unsigned major = 0;
    unsigned minor = 0;
    const char* end = version.data() + version.size();
    auto [dot, error] = std::from_chars(version.data(), end, major);
    // For "12.1" the first number stops at the dot and the second must reach the end. "12" has no
    // dot, "12." no second number and "12.1.3" has text left over; all three fall through to
    // fail().
    if (error == std::errc{} && dot != end && *dot == '.') {
        auto [last, minor_error] = std::from_chars(dot + 1, end, minor);
        if (minor_error == std::errc{} && last == end) {
            scenario.macos_major = major;
            scenario.macos_minor = minor;
            return;
        }
    }
    fail("macos takes MAJOR.MINOR, not '" + version + "'");
}

// A keyword of macOS's own: reads the rest of the line; false for a keyword
// it does not know.
bool macos_keyword(Scenario& scenario, std::string_view keyword, ScenarioWords& words) {
    if (keyword == "authorization") {
        read_authorization(scenario, words);
    } else if (keyword == "power-off" || keyword == "reset") {
        read_radio_loss(scenario, words, keyword == "reset");
    } else if (keyword == "write-queue") {
        scenario.write_queue = words.count("write-queue");
    } else if (keyword == "change-services") {
        if (words.take("after") != "after") fail("expected 'after'");
        scenario.change_services_after = words.seconds("change-services");
    } else if (keyword == "cancel-pending") {
        if (words.take("cancel-pending") != "also-disconnects") fail("expected 'also-disconnects'");
        scenario.cancel_pending_also_disconnects = true;
    } else if (keyword == "cancel") {
        if (words.take("cancel") != "silent") fail("expected 'silent'");
        scenario.cancel_silent = true;
    } else if (keyword == "gap-name") {
        // The address is taken in a statement of its own because an assignment evaluates its right
        // side first, which would read the name before the address. Normalizing lets a lower-case
        // address match the upper-case key.
        const std::string address = normalized_address(words.take("address"));
        scenario.gap_names[address] = words.take("name");
    } else if (keyword == "macos") {
        read_macos(scenario, words);
    } else {
        return false;
    }
    // One check for all keywords: "authorization denied now" gets this far and is refused for its
    // extra word.
    words.expect_end();
    return true;
}

}  // namespace

Scenario parse_scenario(std::string_view text) {
    Scenario scenario;
    ScenarioDialect dialect;
    dialect.methods = rule_selectors();
    dialect.keyword = [&scenario](std::string_view keyword, ScenarioWords& words) {
        return macos_keyword(scenario, keyword, words);
    };
    scenario.common = sim::parse_scenario(text, dialect);
    return scenario;
}

}  // namespace gustwick::sim::corebluetooth
