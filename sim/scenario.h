// What a simulator run looks like: the adapter, the instruments in radio
// range, how they stream, and which method calls misbehave.
//
// The scenario language is line based; README.md documents it in full.
// Words are separated by blanks, "double quotes" group words (a backslash
// escapes the next character), and '#' outside quotes starts a comment.
// Times are in seconds.
//
//   adapter [hciN] present powered | adapter [hciN] off | adapter absent |
//       adapter appears-after S [address A] [name "N"] [no-rssi]
//       (hci0 unless named; another adapter is present, never absent)
//   device AA:BB:CC:DD:EE:01 [name "T410i 0815" | noname] [interval S]
//       [rssi N] [public | random] [other] [command-flags F[,F]...]
//       [bearers none | le | bredr | dual] [on hciN]
//   stream [rate R | rate max] [run S] [pause S] [count N] [seq]
//   fail METHOD ERROR-NAME "TEXT" [at K] [after N] [times N]
//   hang METHOD [K] [at K] [after N] [times N]
//   delay METHOD S [at K] [after N] [times N]
//   abort Connect ["TEXT"] [at K] [after N] [times N]
//   connect-delay S | services-delay S | disconnect-delay S
//   gatt-export-delay S | temporary-timeout S
//   connect-reply early | connect-reply resolved | connect-reply never
//   already-connected ok | already-connected error
//   connected-signal on | connected-signal off
//   connect-while-connecting 5.66 | connect-while-connecting 5.82
//   drop-link after S
//   mtu N
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace gustwick::sim {

struct AdapterSettings {
    unsigned index = 0;  // hciN
    bool present = true;
    bool powered = true;
    // Absent at start, then added (powered) after this many seconds.
    std::optional<double> appears_after;
    std::string address = "00:1A:7D:DA:71:13";
    std::string name = "gustwick-sim";
    // false: the controller reports RSSI 127 ("not available"), and the
    // kernel drops every such report while the scan has an RSSI threshold.
    bool reports_rssi = true;
};

struct DeviceSettings {
    std::string address;              // upper case, colon separated
    std::optional<std::string> name;  // absent: the device advertises no name
    double interval = 0.1;            // seconds between advertisements
    int rssi = -60;                   // centre of the reported RSSI
    bool random_address = false;
    // Not an instrument (a headset, say): no GATT objects of ours, no stream.
    bool other = false;
    // The Flags of the command characteristic (FFF1).
    std::vector<std::string> command_flags{"write-without-response", "write"};
    // The bearer interfaces of its Device1 object (BlueZ 5.84 and later:
    // org.bluez.Bearer.LE1, org.bluez.Bearer.BREDR1); none, as older BlueZ.
    bool bearer_le = false;
    bool bearer_bredr = false;
    // The adapter that sees it: hciN.
    unsigned adapter = 0;
};

struct StreamSettings {
    double rate = 10;         // readings per second
    bool max_rate = false;    // as fast as the listeners take them
    double run = 0;           // seconds of streaming per cycle; 0: no pauses
    double pause = 0;         // seconds of silence after each run
    std::uint64_t count = 0;  // readings per stream; 0: no limit
    bool numbered = false;    // values carry the reading pair's number
};

enum class RuleAction { fail, hang, delay, abort };

// A call rule applies to the calls of `method` whose number n (1-based, per
// link for the characteristic methods, per run otherwise) satisfies
// n > after and, when `at` is set, n == at; it applies at most `times`
// times (0: no limit).
struct CallRule {
    std::string method;
    RuleAction action = RuleAction::fail;
    std::string error_name;  // fail
    std::string error_text;  // fail; abort: the text of the failed Connect
    double delay = 0;        // delay: seconds before the call is handled
    std::uint64_t at = 0;
    std::uint64_t after = 0;
    std::uint64_t times = 0;
};

// The ATT MTU: the least a link has, and what the instrument and BlueZ
// agree on when nothing else is said.
inline constexpr std::uint16_t minimum_mtu = 23;
inline constexpr std::uint16_t default_mtu = 247;
inline constexpr std::uint16_t maximum_mtu = 517;

struct Scenario {
    AdapterSettings adapter;  // hci0
    // Further adapters (hci1, hci2, ...), always present, in index order.
    std::vector<AdapterSettings> more_adapters;
    std::vector<DeviceSettings> devices;
    StreamSettings stream;
    std::vector<CallRule> rules;
    double connect_delay = 0.05;  // Connect until Connected
    double services_delay = 0;    // Connected until the GATT objects appear
    double disconnect_delay = 0;  // Disconnect until the link is down
    // When Connect is answered. BlueZ answers an LE Connect once the link
    // and ATT are up, before the services are resolved (early); resolved:
    // only after ServicesResolved; never: the link comes up and the
    // services resolve, but the call is dropped unanswered, as BlueZ drops
    // it when a BR/EDR attempt on a dual-mode adapter fell back to LE.
    enum class ConnectReply { early, resolved, never };
    ConnectReply connect_reply = ConnectReply::early;
    bool already_connected_error = false;  // Connect while connected fails
    // Connect while another Connect is pending: BlueZ 5.82 answers
    // InProgress "In Progress" (dev->connect), 5.66 Failed "Operation
    // already in progress" (device_connect_le: EALREADY).
    bool busy_connect_as_5_66 = false;
    // false: Device1.Connected is never signalled true for a link that is
    // up (BlueZ 5.66 and 5.82 when the ATT connection is handled before the
    // kernel's Device Connected event).
    bool connected_signalled = true;
    std::optional<double> drop_link_after;  // link lost this long after a stream starts
    // The GATT objects appear this long after ServicesResolved instead of
    // before it (a device whose objects are not cached yet).
    std::optional<double> gatt_export_delay;
    // A device never connected goes away this long after it was last seen.
    double temporary_timeout = 30;
    // The ATT MTU of every link: BlueZ asks for 517, the instrument takes
    // 247. A notification carries at most mtu - 3 bytes.
    std::uint16_t mtu = default_mtu;
};

// The text of an aborted Connect from BlueZ 5.62 on; 5.53 to 5.61 say
// "Software caused connection abort".
inline constexpr const char* connect_abort_text = "le-connection-abort-by-local";

class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The methods that call rules may name: BlueZ's.
const std::vector<std::string_view>& rule_methods();

// Splits a line into words: blanks separate, double quotes group, '#'
// starts a comment. Throws ScenarioError on an unterminated quote.
std::vector<std::string> split_words(std::string_view line);

// "aa:bb:cc:dd:ee:ff" in upper case; throws ScenarioError when `text` is
// not a Bluetooth address.
std::string normalized_address(std::string_view text);

// The words of one line, read front to back; each reader throws
// ScenarioError naming what is missing or bad.
class ScenarioWords {
public:
    explicit ScenarioWords(std::vector<std::string> words) : words_(std::move(words)) {}

    bool done() const { return next_ == words_.size(); }
    const std::string& peek() const { return words_[next_]; }
    const std::string& take(std::string_view what);
    double seconds(std::string_view what);  // finite, not negative
    std::uint64_t count(std::string_view what);
    int integer(std::string_view what);
    void expect_end() const;

private:
    std::vector<std::string> words_;
    std::size_t next_ = 0;
};

// What a simulator of another platform says differently: the methods its
// rules name, how its fail rules give their failure, and keywords of its
// own. Everything else means what it means for BlueZ.
struct ScenarioDialect {
    std::vector<std::string_view> methods;
    // Reads a fail rule's failure (the words after the method) into
    // `rule`; empty: a D-Bus error name and its text.
    std::function<void(ScenarioWords& words, CallRule& rule)> failure;
    // Checks a rule once read (which methods may hang, say); may be empty.
    std::function<void(const CallRule& rule)> check;
    // A keyword of its own: reads the rest of the line and returns true, or
    // returns false for a keyword it does not know. May be empty.
    std::function<bool(std::string_view keyword, ScenarioWords& words)> keyword;
};

// BlueZ's dialect: its methods, D-Bus error names.
ScenarioDialect bluez_dialect();

// Applies one line; blank and comment lines change nothing. Throws
// ScenarioError naming the offending word.
void apply_scenario_line(Scenario& scenario, std::string_view line);
// The same for a simulator whose rules name the methods `methods` (another
// platform's API).
void apply_scenario_line(Scenario& scenario, std::string_view line,
                         const std::vector<std::string_view>& methods);
void apply_scenario_line(Scenario& scenario, std::string_view line, const ScenarioDialect& dialect);

// A whole scenario text (lines may end in CR LF); errors carry "line N: ".
Scenario parse_scenario(std::string_view text);
Scenario parse_scenario(std::string_view text, const std::vector<std::string_view>& methods);
Scenario parse_scenario(std::string_view text, const ScenarioDialect& dialect);

// A `device` line's words after the keyword, as the control interface's
// AddDevice takes them.
DeviceSettings parse_device(std::string_view device_line);

}  // namespace gustwick::sim
