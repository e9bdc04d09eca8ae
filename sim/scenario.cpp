/*
 * Turns scenario text into settings for the simulator, one line at a time. parse_scenario cuts the
 * text into lines, split_words breaks a line into words, and apply_scenario_line picks a handler
 * by the first word, which reads the rest in order through a ScenarioWords cursor. Lines act on
 * one shared Scenario in the order given: a later setting replaces an earlier one, while devices
 * and rules pile up. A dialect can add keywords, swap the known methods and change how failures
 * are written. Bad input is reported as a ScenarioError, and errors within a line gain its number
 * in parse_scenario.
 */
#include "sim/scenario.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace gustwick::sim {

namespace {

[[noreturn]] void fail(const std::string& message) {
    throw ScenarioError(message);
}

using Words = ScenarioWords;

// "hciN" as N.
unsigned adapter_index(const std::string& word) {
    unsigned index = 0;
    const char* begin = word.data() + 3;
    const char* end = word.data() + word.size();
    // Needs at least one digit after hci and nothing behind the digits: "hci12" gives 12, while
    // "hci" and "hci1x" are refused. The limit of 99 also keeps the address derived in
    // adapter_of_line within one octet.
    if (!word.starts_with("hci") || begin == end || std::from_chars(begin, end, index).ptr != end ||
        index > 99) {
        fail("bad adapter '" + word + "' (hci0 to hci99)");
    }
    return index;
}

// The adapter an `adapter` line describes: hci0 unless it names another.
AdapterSettings& adapter_of_line(Words& words, Scenario& scenario) {
    // peek leaves the word in place, so in "adapter powered" the state is still there for
    // parse_adapter to read. No state word starts with hci, so the two can't be confused.
    if (words.done() || !words.peek().starts_with("hci")) {
        return scenario.adapter;
    }
    const unsigned index = adapter_index(words.take("adapter"));
    if (index == 0) {
        return scenario.adapter;
    }
    auto& more = scenario.more_adapters;
    auto it = std::find_if(more.begin(), more.end(),
                           [&](const AdapterSettings& a) { return a.index == index; });
    if (it == more.end()) {
        AdapterSettings added;
        added.index = index;
        // An address of its own: 00:1A:7D:DA:71:13 plus its index.
        const std::string last = "0123456789ABCDEF";
        // The last octet as two hex digits: hci13 gives 0x13 + 13 = 0x20, so the address ends in
        // 20. With an index of at most 99 the sum stays within 0x76. substr keeps the first five
        // octets and their colons.
        const unsigned octet = 0x13 + index;
        added.address = added.address.substr(0, 15) + last[(octet >> 4) & 0xf] + last[octet & 0xf];
        // Inserted before the first larger index, which keeps the list sorted whatever the order
        // of the lines.
        it = more.insert(std::find_if(more.begin(), more.end(),
                                      [&](const AdapterSettings& a) { return a.index > index; }),
                         added);
    }
    return *it;
}

// Applies the words from left to right, so the last of two conflicting states wins: "appears-after
// 5 off" ends up present, unpowered and without an appearance time. At least one word is required.
void parse_adapter(Words& words, AdapterSettings& adapter) {
    if (words.done()) {
        fail("missing adapter state");
    }
    while (!words.done()) {
        const std::string& word = words.take("adapter state");
        if (word == "present") {
            adapter.present = true;
            adapter.appears_after.reset();
        } else if (word == "powered") {
            adapter.powered = true;
        } else if (word == "off") {
            adapter.present = true;
            adapter.appears_after.reset();
            adapter.powered = false;
        } else if (word == "absent") {
            adapter.present = false;
            adapter.appears_after.reset();
        } else if (word == "appears-after") {
            adapter.present = false;
            adapter.powered = true;
            adapter.appears_after = words.seconds("appearance time");
        } else if (word == "address") {
            adapter.address = normalized_address(words.take("adapter address"));
        } else if (word == "name") {
            adapter.name = words.take("adapter name");
        } else if (word == "no-rssi") {
            adapter.reports_rssi = false;
        } else {
            fail("unknown adapter state '" + word + "'");
        }
    }
}

// Reads the address, then options in any order until the words run out, so callers need no check
// for leftovers. It knows nothing of other devices or adapters; apply_scenario_line and
// parse_scenario check a device against those.
DeviceSettings parse_device_words(Words& words) {
    DeviceSettings device;
    device.address = normalized_address(words.take("device address"));
    while (!words.done()) {
        const std::string& word = words.take("device option");
        if (word == "name") {
            device.name = words.take("device name");
        } else if (word == "noname") {
            device.name.reset();
        } else if (word == "interval") {
            device.interval = words.seconds("interval");
            if (device.interval <= 0) {
                fail("interval must be positive");
            }
        } else if (word == "rssi") {
            device.rssi = words.integer("rssi");
            if (device.rssi < -120 || device.rssi > 10) {
                fail("rssi out of range");
            }
        } else if (word == "random") {
            device.random_address = true;
        } else if (word == "public") {
            device.random_address = false;
        } else if (word == "other") {
            device.other = true;
        } else if (word == "command-flags") {
            device.command_flags.clear();
            const std::string& list = words.take("command flags");
            std::size_t start = 0;
            // Splits at commas. The <= gives an empty last part a round of its own, so "a," and an
            // empty list fail: for "a,b" start goes 0, 2, 4 and stops past the size of 3, while
            // for "a," it reaches 2, equal to the size, and finds nothing there.
            while (start <= list.size()) {
                const std::size_t comma = std::min(list.find(',', start), list.size());
                if (comma == start) {
                    fail("empty command flag in '" + list + "'");
                }
                device.command_flags.push_back(list.substr(start, comma - start));
                start = comma + 1;
            }
        } else if (word == "on") {
            // Checks the form of the name only. Whether the adapter exists is settled in
            // parse_scenario after the last line, so a device may come before its adapter.
            device.adapter = adapter_index(words.take("adapter"));
        } else if (word == "bearers") {
            const std::string& bearers = words.take("bearers");
            if (bearers != "none" && bearers != "le" && bearers != "bredr" && bearers != "dual") {
                fail("unknown bearers '" + bearers + "'");
            }
            // Both flags are set each time, so "none" clears them and a later bearers option fully
            // replaces an earlier one.
            device.bearer_le = bearers == "le" || bearers == "dual";
            device.bearer_bredr = bearers == "bredr" || bearers == "dual";
        } else {
            fail("unknown device option '" + word + "'");
        }
    }
    return device;
}

void parse_stream(Words& words, StreamSettings& stream) {
    while (!words.done()) {
        const std::string& word = words.take("stream option");
        if (word == "rate") {
            // max has to be spotted before seconds sees it, since it isn't a number. Both forms
            // set max_rate, so whichever rate comes last decides.
            if (!words.done() && words.peek() == "max") {
                words.take("rate");
                stream.max_rate = true;
            } else {
                stream.rate = words.seconds("rate");
                stream.max_rate = false;
                if (stream.rate <= 0) {
                    fail("rate must be positive");
                }
            }
        } else if (word == "run") {
            stream.run = words.seconds("run time");
        } else if (word == "pause") {
            stream.pause = words.seconds("pause time");
        } else if (word == "count") {
            stream.count = words.count("count");
        } else if (word == "seq") {
            stream.numbered = true;
        } else {
            fail("unknown stream option '" + word + "'");
        }
    }
}

// Checks the name against the dialect's list, so a misspelt method fails here and does not become
// a rule for a call that is unknown.
std::string rule_method(Words& words, const std::vector<std::string_view>& known) {
    const std::string& method = words.take("method");
    if (std::find(known.begin(), known.end(), method) == known.end()) {
        fail("unknown method '" + method + "'");
    }
    return method;
}

// Reads the selectors in any order; a repeated one overwrites the earlier value. It consumes the
// rest of the line, so words particular to an action must be read before it.
void parse_rule_selectors(Words& words, CallRule& rule) {
    while (!words.done()) {
        const std::string& word = words.take("rule option");
        if (word == "at") {
            rule.at = words.count("call number");
        } else if (word == "after") {
            rule.after = words.count("call count");
        } else if (word == "times") {
            rule.times = words.count("times");
        } else {
            fail("unknown rule option '" + word + "'");
        }
    }
}

// D-Bus error names have at least two parts joined by a dot, so "org.bluez.Error.Failed" passes
// and "Failed" does not. The text is required and is a single word, so one with spaces needs
// quotes.
void dbus_failure(Words& words, CallRule& rule) {
    rule.error_name = words.take("error name");
    if (rule.error_name.find('.') == std::string::npos) {
        fail("error name '" + rule.error_name + "' is not a D-Bus error name");
    }
    rule.error_text = words.take("error text");
}

// Reads a rule in fixed order: method, the words of the action, then the selectors. "fail Connect
// org.bluez.Error.Failed busy times 2" gives the error name, the text "busy" and times 2.
CallRule parse_rule(Words& words, RuleAction action, const ScenarioDialect& dialect) {
    CallRule rule;
    rule.action = action;
    rule.method = rule_method(words, dialect.methods);
    switch (action) {
        case RuleAction::fail:
            // A dialect's own reader takes the place of the D-Bus name and text; it has to leave
            // the selectors unread for parse_rule_selectors.
            if (dialect.failure) {
                dialect.failure(words, rule);
            } else {
                dbus_failure(words, rule);
            }
            break;
        case RuleAction::hang:
            // A leading digit is short for at: "hang Connect 2" means the same as "hang Connect at
            // 2". The selector words start with letters, so they are left for later.
            if (!words.done() && std::isdigit(static_cast<unsigned char>(words.peek()[0]))) {
                rule.at = words.count("call number");
            }
            break;
        case RuleAction::delay:
            rule.delay = words.seconds("delay");
            break;
        case RuleAction::abort:
            if (rule.method != "Connect") {
                fail("only Connect can be aborted, not '" + rule.method + "'");
            }
            rule.error_text = connect_abort_text;
            // The text is optional: a selector as the next word leaves the default in place, and
            // any other word is taken as the text.
            if (!words.done() && words.peek() != "at" && words.peek() != "after" &&
                words.peek() != "times") {
                rule.error_text = words.take("abort text");
            }
            break;
    }
    parse_rule_selectors(words, rule);
    // Runs last, so the dialect sees the rule with its selectors filled in.
    if (dialect.check) dialect.check(rule);
    return rule;
}

}  // namespace

// Hands out the next word and moves on. The reference points into words_, so it must not outlive
// this object; the argument only names the missing item in the error.
const std::string& ScenarioWords::take(std::string_view what) {
    if (done()) {
        fail("missing " + std::string(what));
    }
    return words_[next_++];
}

// from_chars stops at the first character it can't use, so comparing end with the end of the word
// refuses "5s". It also accepts "inf" and "nan", which is why the value must be finite. Zero
// passes; callers that can't use it check for themselves.
double ScenarioWords::seconds(std::string_view what) {
    const std::string& word = take(what);
    double value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc{} || end != word.data() + word.size() || !std::isfinite(value) ||
        value < 0) {
        fail("bad " + std::string(what) + " '" + word + "'");
    }
    return value;
}

// Parsing into an unsigned type makes from_chars refuse a minus sign, and a number beyond 64 bits
// comes back as an error instead of wrapping round. Zero is accepted.
std::uint64_t ScenarioWords::count(std::string_view what) {
    const std::string& word = take(what);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc{} || end != word.data() + word.size()) {
        fail("bad " + std::string(what) + " '" + word + "'");
    }
    return value;
}

int ScenarioWords::integer(std::string_view what) {
    const std::string& word = take(what);
    int value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc{} || end != word.data() + word.size()) {
        fail("bad " + std::string(what) + " '" + word + "'");
    }
    return value;
}

void ScenarioWords::expect_end() const {
    if (!done()) {
        fail("unexpected '" + words_[next_] + "'");
    }
}

// Built once, on first use. The views point at string literals, which live as long as the program;
// a name added here has to last as long.
const std::vector<std::string_view>& rule_methods() {
    static const std::vector<std::string_view> methods = {
        "StartDiscovery", "StopDiscovery", "SetDiscoveryFilter", "RemoveDevice",
        "Connect",        "Disconnect",    "StartNotify",        "StopNotify",
        "WriteValue",     "ReadValue",     "AcquireNotify",
    };
    return methods;
}

// Cuts a line into words at white space. Outside quotes # starts a comment, even in the middle of
// a word: "a#b" gives just a. Quotes keep spaces and # and can make an empty word; they are
// removed, so later code can't tell a quoted word from a plain one.
std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == '#') {
            break;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        std::string word;
        if (c == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                // Inside quotes a backslash takes the next character as it is, so a quote or a
                // backslash can be written. One at the very end of the line has nothing to take
                // and is added as a plain character, which leaves the quote unterminated.
                if (line[i] == '\\' && i + 1 < line.size()) {
                    word += line[i + 1];
                    i += 2;
                } else if (line[i] == '"') {
                    ++i;
                    closed = true;
                    break;
                } else {
                    word += line[i++];
                }
            }
            if (!closed) {
                fail("unterminated quote");
            }
        } else {
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])) &&
                   line[i] != '#') {
                word += line[i++];
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

// Accepts six hex pairs joined by colons, 17 characters, and returns them in upper case. With one
// spelling per address, apply_scenario_line can find duplicates by plain comparison.
std::string normalized_address(std::string_view text) {
    std::string address(text);
    bool valid = address.size() == 17;
    for (std::size_t i = 0; valid && i < address.size(); ++i) {
        // Colons belong at 2, 5, 8, 11 and 14, the positions that leave 2 when divided by 3.
        if (i % 3 == 2) {
            valid = address[i] == ':';
        } else {
            valid = std::isxdigit(static_cast<unsigned char>(address[i])) != 0;
            address[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(address[i])));
        }
    }
    if (!valid) {
        fail("bad address '" + std::string(text) + "'");
    }
    return address;
}

ScenarioDialect bluez_dialect() {
    ScenarioDialect dialect;
    dialect.methods = rule_methods();
    return dialect;
}

void apply_scenario_line(Scenario& scenario, std::string_view line) {
    apply_scenario_line(scenario, line, bluez_dialect());
}

void apply_scenario_line(Scenario& scenario, std::string_view line,
                         const std::vector<std::string_view>& methods) {
    ScenarioDialect dialect;
    dialect.methods = methods;
    apply_scenario_line(scenario, line, dialect);
}

// Applies one line to the scenario; a blank or comment-only line has no words and changes nothing.
// Most settings are written as they are read, so a line that fails may have changed some already.
// parse_scenario drops its whole scenario in that case.
void apply_scenario_line(Scenario& scenario, std::string_view line,
                         const ScenarioDialect& dialect) {
    Words words(split_words(line));
    if (words.done()) {
        return;
    }
    const std::string keyword = words.take("keyword");
    // The dialect is asked first and can therefore replace a built-in keyword. If it returns false
    // it must not have read any words, as the built-in handler goes on with the same cursor; if it
    // returns true, expect_end still checks what it left.
    if (dialect.keyword && dialect.keyword(keyword, words)) {
        // the dialect's own
    } else if (keyword == "adapter") {
        AdapterSettings& adapter = adapter_of_line(words, scenario);
        parse_adapter(words, adapter);
        // Looks at the result of the whole line, so "adapter hci1 absent present" is accepted.
        if (adapter.index != 0 && (!adapter.present || adapter.appears_after)) {
            fail("only hci0 can be absent or appear later");
        }
    } else if (keyword == "device") {
        DeviceSettings device = parse_device_words(words);
        // Both addresses are normalized, so a repeat in other letter case is found too. The device
        // joins the list only after this check.
        for (const DeviceSettings& known : scenario.devices) {
            if (known.address == device.address) {
                fail("device " + device.address + " given twice");
            }
        }
        scenario.devices.push_back(std::move(device));
    } else if (keyword == "stream") {
        parse_stream(words, scenario.stream);
    } else if (keyword == "fail") {
        scenario.rules.push_back(parse_rule(words, RuleAction::fail, dialect));
    } else if (keyword == "hang") {
        scenario.rules.push_back(parse_rule(words, RuleAction::hang, dialect));
    } else if (keyword == "delay") {
        scenario.rules.push_back(parse_rule(words, RuleAction::delay, dialect));
    } else if (keyword == "abort") {
        scenario.rules.push_back(parse_rule(words, RuleAction::abort, dialect));
    } else if (keyword == "connect-delay") {
        scenario.connect_delay = words.seconds("connect delay");
    } else if (keyword == "services-delay") {
        scenario.services_delay = words.seconds("services delay");
    } else if (keyword == "disconnect-delay") {
        scenario.disconnect_delay = words.seconds("disconnect delay");
    } else if (keyword == "gatt-export-delay") {
        scenario.gatt_export_delay = words.seconds("GATT export delay");
    } else if (keyword == "temporary-timeout") {
        scenario.temporary_timeout = words.seconds("temporary timeout");
    } else if (keyword == "connect-reply") {
        const std::string& when = words.take("connect reply time");
        if (when == "early") {
            scenario.connect_reply = Scenario::ConnectReply::early;
        } else if (when == "resolved") {
            scenario.connect_reply = Scenario::ConnectReply::resolved;
        } else if (when == "never") {
            scenario.connect_reply = Scenario::ConnectReply::never;
        } else {
            fail("connect-reply takes early, resolved or never, not '" + when + "'");
        }
    } else if (keyword == "already-connected") {
        const std::string& answer = words.take("already-connected answer");
        if (answer != "ok" && answer != "error") {
            fail("already-connected takes ok or error, not '" + answer + "'");
        }
        scenario.already_connected_error = answer == "error";
    } else if (keyword == "connected-signal") {
        const std::string& answer = words.take("connected-signal setting");
        if (answer != "on" && answer != "off") {
            fail("connected-signal takes on or off, not '" + answer + "'");
        }
        scenario.connected_signalled = answer == "on";
    } else if (keyword == "connect-while-connecting") {
        const std::string& version = words.take("BlueZ version");
        if (version != "5.66" && version != "5.82") {
            fail("connect-while-connecting takes 5.66 or 5.82, not '" + version + "'");
        }
        scenario.busy_connect_as_5_66 = version == "5.66";
    } else if (keyword == "drop-link") {
        const std::string& word = words.take("'after'");
        if (word != "after") {
            fail("drop-link takes 'after S', not '" + word + "'");
        }
        scenario.drop_link_after = words.seconds("drop time");
    } else if (keyword == "mtu") {
        const int mtu = words.integer("MTU");
        // Checked as an int, before the cast to 16 bits could cut a large number down to one in
        // range.
        if (mtu < minimum_mtu || mtu > maximum_mtu) {
            fail("mtu takes " + std::to_string(minimum_mtu) + " to " + std::to_string(maximum_mtu) +
                 ", not " + std::to_string(mtu));
        }
        scenario.mtu = static_cast<std::uint16_t>(mtu);
    } else {
        fail("unknown keyword '" + keyword + "'");
    }
    // Keywords with a fixed number of values get here with any surplus words unread, such as the 7
    // in "connect-delay 1 7".
    words.expect_end();
}

Scenario parse_scenario(std::string_view text) {
    return parse_scenario(text, bluez_dialect());
}

Scenario parse_scenario(std::string_view text, const std::vector<std::string_view>& methods) {
    ScenarioDialect dialect;
    dialect.methods = methods;
    return parse_scenario(text, dialect);
}

// Numbers lines from 1 and counts blank and comment lines too, so the number in an error matches
// the text. The first bad line ends the parse.
Scenario parse_scenario(std::string_view text, const ScenarioDialect& dialect) {
    Scenario scenario;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // Drops the line and its newline. The last line may have no newline, and then end is npos:
        // end + 1 would wrap to 0, nothing would be removed and the loop would not finish.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        try {
            apply_scenario_line(scenario, line, dialect);
        } catch (const ScenarioError& error) {
            fail("line " + std::to_string(number) + ": " + error.what());
        }
    }
    // Has to wait until all lines are read and the list of adapters is complete, so this error
    // carries no line number. hci0 needs no adapter line, as the scenario holds it from the start.
    for (const DeviceSettings& device : scenario.devices) {
        const auto& more = scenario.more_adapters;
        if (device.adapter != 0 &&
            std::none_of(more.begin(), more.end(),
                         [&](const AdapterSettings& a) { return a.index == device.adapter; })) {
            fail("device " + device.address + " is on hci" + std::to_string(device.adapter) +
                 ", which no adapter line names");
        }
    }
    return scenario;
}

// Takes what follows the device keyword, starting with the address. The device isn't compared with
// others and its adapter isn't looked up.
DeviceSettings parse_device(std::string_view device_line) {
    Words words(split_words(device_line));
    return parse_device_words(words);
}

}  // namespace gustwick::sim
