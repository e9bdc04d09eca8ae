/*
 * Checks the scenario language by feeding text to the parser and comparing the resulting settings,
 * or the message of the ScenarioError, with literal expectations. Word splitting and address
 * checking are tested alone; the other tests go through parse_scenario for a whole text,
 * apply_scenario_line for one line laid over an existing Scenario, or parse_device for the words
 * after the device keyword. No bus and no process is involved, and the tests share no state, so
 * they can run in any order. Several expectations repeat default values from the header, so a
 * default changed there has to be changed here too.
 */
#include "sim/scenario.h"

#include <utility>

#include <gtest/gtest.h>

namespace gustwick::sim {
namespace {

TEST(SplitWords, QuotesGroupCommentsEndEscapesWork) {
    // The blanks before '#' end the last word without adding an empty one, and the quoted name
    // stays one word although it holds a blank.
    EXPECT_EQ(split_words(R"(device AA:BB name "T410i 0815"  # the first)"),
              (std::vector<std::string>{"device", "AA:BB", "name", "T410i 0815"}));
    // Inside the quotes, \" gives a plain quote and '#' is ordinary text. The doubled backslash
    // gives one backslash, so the quote after it is not escaped and closes the word.
    EXPECT_EQ(split_words(R"(fail X "a \"q\" # not a comment\\")"),
              (std::vector<std::string>{"fail", "X", R"(a "q" # not a comment\)"}));
    // An empty pair of quotes is still a word, which lets a later reader tell an empty name from a
    // missing one.
    EXPECT_EQ(split_words(R"(name "")"), (std::vector<std::string>{"name", ""}));
    // '#' needs no blank before it: the word collected so far is kept and the rest of the line
    // dropped.
    EXPECT_EQ(split_words("a#b"), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(split_words("   # only a comment").empty());
    EXPECT_THROW(split_words(R"(name "open)"), ScenarioError);
}

TEST(NormalizedAddress, AcceptsBluetoothAddressesOnly) {
    EXPECT_EQ(normalized_address("aa:bb:cc:dd:ee:0f"), "AA:BB:CC:DD:EE:0F");
    // In turn: one byte short, one byte too many, the wrong separator, a digit that is not
    // hexadecimal, and nothing at all.
    for (const char* bad :
         {"AA:BB:CC:DD:EE", "AA:BB:CC:DD:EE:FF:00", "AA-BB-CC-DD-EE-FF", "AA:BB:CC:DD:EE:FG", ""}) {
        EXPECT_THROW(normalized_address(bad), ScenarioError) << bad;
    }
}

// An empty text sets nothing, so what is compared here are the member initialisers of Scenario and
// its parts.
TEST(ParseScenario, DefaultsDescribeAPoweredAdapterWithoutDevices) {
    const Scenario scenario = parse_scenario("");
    EXPECT_TRUE(scenario.adapter.present);
    EXPECT_TRUE(scenario.adapter.powered);
    EXPECT_FALSE(scenario.adapter.appears_after);
    EXPECT_TRUE(scenario.devices.empty());
    EXPECT_EQ(scenario.stream.rate, 10);
    EXPECT_FALSE(scenario.stream.max_rate);
    EXPECT_EQ(scenario.connect_delay, 0.05);
    EXPECT_EQ(scenario.disconnect_delay, 0);
    EXPECT_FALSE(scenario.already_connected_error);
    EXPECT_FALSE(scenario.drop_link_after);
    EXPECT_FALSE(scenario.gatt_export_delay);
    EXPECT_EQ(scenario.temporary_timeout, 30);
    // BlueZ answers Connect before the services are resolved.
    EXPECT_EQ(scenario.connect_reply, Scenario::ConnectReply::early);
    EXPECT_EQ(scenario.mtu, 247);
    EXPECT_FALSE(scenario.busy_connect_as_5_66);
}

TEST(ParseScenario, ReadsTheExampleScenario) {
    const Scenario scenario = parse_scenario(R"(
adapter present powered      # or: adapter absent | adapter off
device AA:BB:CC:DD:EE:01 name "T410i 0815" interval 0.25
device aa:bb:cc:dd:ee:02 noname rssi -80 random
device AA:BB:CC:DD:EE:03 name "t410i lower" other
stream rate 10 run 5 pause 4
fail Connect org.bluez.Error.Failed "le-connection-abort-by-local" times 1
hang WriteValue 3                 # never answer the 3rd WriteValue
delay StartNotify 0.5 after 1
drop-link after 2.0
disconnect-delay 2.0
connect-delay 0.2
services-delay 0.1
connect-reply resolved
already-connected error
mtu 23
connect-while-connecting 5.66
)");
    EXPECT_TRUE(scenario.adapter.present);
    ASSERT_EQ(scenario.devices.size(), 3u);
    EXPECT_EQ(scenario.devices[0].address, "AA:BB:CC:DD:EE:01");
    // Compared with a string, an empty optional is unequal, so this also proves that a name was
    // read.
    EXPECT_EQ(scenario.devices[0].name, "T410i 0815");
    EXPECT_EQ(scenario.devices[0].interval, 0.25);
    // Written in lower case in the text and stored in upper case.
    EXPECT_EQ(scenario.devices[1].address, "AA:BB:CC:DD:EE:02");
    EXPECT_FALSE(scenario.devices[1].name);
    EXPECT_EQ(scenario.devices[1].rssi, -80);
    EXPECT_TRUE(scenario.devices[1].random_address);
    // This device line gives no interval, so the default holds; the 0.25 of the first device does
    // not carry over.
    EXPECT_EQ(scenario.devices[2].interval, 0.1);
    EXPECT_FALSE(scenario.devices[0].other);
    EXPECT_TRUE(scenario.devices[2].other);

    EXPECT_EQ(scenario.stream.rate, 10);
    EXPECT_EQ(scenario.stream.run, 5);
    EXPECT_EQ(scenario.stream.pause, 4);

    // Rules are kept in the order of their lines. The count is asserted, not just expected,
    // because the lines below index into the vector.
    ASSERT_EQ(scenario.rules.size(), 3u);
    const CallRule& fail = scenario.rules[0];
    EXPECT_EQ(fail.method, "Connect");
    EXPECT_EQ(fail.action, RuleAction::fail);
    EXPECT_EQ(fail.error_name, "org.bluez.Error.Failed");
    EXPECT_EQ(fail.error_text, "le-connection-abort-by-local");
    EXPECT_EQ(fail.times, 1u);
    // Zero stands for an `at` that was not given; calls are numbered from 1, so it cannot be
    // confused with a real call number.
    EXPECT_EQ(fail.at, 0u);
    const CallRule& hang = scenario.rules[1];
    EXPECT_EQ(hang.action, RuleAction::hang);
    EXPECT_EQ(hang.method, "WriteValue");
    // The bare number after the method is a short form of `at 3`.
    EXPECT_EQ(hang.at, 3u);
    const CallRule& delay = scenario.rules[2];
    EXPECT_EQ(delay.action, RuleAction::delay);
    EXPECT_EQ(delay.delay, 0.5);
    // With `after 1` the first StartNotify is handled at once, and from the second on each waits
    // 0.5 s.
    EXPECT_EQ(delay.after, 1u);

    EXPECT_EQ(scenario.drop_link_after, 2.0);
    EXPECT_EQ(scenario.disconnect_delay, 2.0);
    // 0.2 and 0.1 have no exact binary form. Plain equality therefore asks the parser to round the
    // text to the same double the compiler picks for the literal.
    EXPECT_EQ(scenario.connect_delay, 0.2);
    EXPECT_EQ(scenario.services_delay, 0.1);
    EXPECT_EQ(scenario.connect_reply, Scenario::ConnectReply::resolved);
    EXPECT_TRUE(scenario.already_connected_error);
    EXPECT_EQ(scenario.mtu, 23);
    EXPECT_TRUE(scenario.busy_connect_as_5_66);
}

TEST(ParseScenario, ConnectReplyWords) {
    const std::pair<const char*, Scenario::ConnectReply> cases[] = {
        {"connect-reply early", Scenario::ConnectReply::early},
        {"connect-reply resolved", Scenario::ConnectReply::resolved},
        {"connect-reply never", Scenario::ConnectReply::never},
    };
    // Each text is parsed into a new Scenario, so the early case proves only that the word is
    // accepted, since early is the default as well. The text is printed on a mismatch because the
    // enum value alone says little.
    for (const auto& [text, reply] : cases) {
        EXPECT_EQ(parse_scenario(text).connect_reply, reply) << text;
    }
}

// A scenario written on Windows: its lines end in CR LF.
TEST(ParseScenario, LinesMayEndInCarriageReturnAndLineFeed) {
    // Were the CR left on the line, it would stick to the last word, and "20\r" or "23\r" would no
    // longer read as a number.
    const Scenario scenario = parse_scenario(
        "device AA:BB:CC:DD:EE:01 name \"T410i 0815\"\r\n"
        "stream rate 20\r\n"
        "mtu 23\r\n");
    ASSERT_EQ(scenario.devices.size(), 1u);
    EXPECT_EQ(scenario.devices[0].name, "T410i 0815");
    EXPECT_EQ(scenario.stream.rate, 20);
    EXPECT_EQ(scenario.mtu, 23);
}

TEST(ParseScenario, AdapterStates) {
    struct Case {
        const char* line;
        bool present;
        bool powered;
        std::optional<double> appears_after;
    };
    // Presence and power are separate settings. An absent adapter keeps powered true, and
    // appears-after clears present while storing the time, so the adapter comes up powered when it
    // is added.
    for (const Case& c : {
             Case{"adapter present powered", true, true, {}},
             Case{"adapter off", true, false, {}},
             Case{"adapter absent", false, true, {}},
             Case{"adapter appears-after 3.0", false, true, 3.0},
         }) {
        // A new Scenario for each line, since a line changes only what it names and would
        // otherwise inherit from the case before.
        Scenario scenario;
        apply_scenario_line(scenario, c.line);
        EXPECT_EQ(scenario.adapter.present, c.present) << c.line;
        EXPECT_EQ(scenario.adapter.powered, c.powered) << c.line;
        EXPECT_EQ(scenario.adapter.appears_after, c.appears_after) << c.line;
    }
    Scenario named;
    apply_scenario_line(named, R"(adapter present address 00:11:22:33:44:55 name "lab hci")");
    EXPECT_EQ(named.adapter.address, "00:11:22:33:44:55");
    EXPECT_EQ(named.adapter.name, "lab hci");
}

TEST(ParseScenario, StreamOptions) {
    Scenario scenario;
    apply_scenario_line(scenario, "stream rate max count 1000 seq");
    EXPECT_TRUE(scenario.stream.max_rate);
    EXPECT_EQ(scenario.stream.count, 1000u);
    EXPECT_TRUE(scenario.stream.numbered);
    // Applied on top of the line before it. A numeric rate has to clear max_rate as well, or the
    // earlier `rate max` would still be set beside the new rate.
    apply_scenario_line(scenario, "stream rate 50");
    EXPECT_FALSE(scenario.stream.max_rate);
    EXPECT_EQ(scenario.stream.rate, 50);
}

TEST(ParseScenario, EveryRuleMethodIsAccepted) {
    // Walks the list the parser itself offers, so a method added to rule_methods() is tried here
    // without a change to the test.
    for (std::string_view method : rule_methods()) {
        Scenario scenario;
        apply_scenario_line(scenario, "fail " + std::string(method) +
                                          R"( org.bluez.Error.Failed "x" at 2 after 1 times 3)");
        ASSERT_EQ(scenario.rules.size(), 1u);
        EXPECT_EQ(scenario.rules[0].method, method);
        // The three limits are stored as given and not weighed against each other. Together they
        // match call 2 only, the one number with n == 2 and n > 1, so `times 3` could never be
        // used up on one link.
        EXPECT_EQ(scenario.rules[0].at, 2u);
        EXPECT_EQ(scenario.rules[0].after, 1u);
        EXPECT_EQ(scenario.rules[0].times, 3u);
    }
}

TEST(ParseScenario, RulesNameTheMethodsOfTheLanguageGiven) {
    const std::vector<std::string_view> methods = {"writeValue:forCharacteristic:type:"};
    // The colons inside the method name are plain characters to the word splitter. Only the method
    // list differs from the BlueZ overload: the error name and its quoted text are read in the
    // usual way.
    const Scenario scenario = parse_scenario(
        "device AA:BB:CC:DD:EE:01\n"
        "fail writeValue:forCharacteristic:type: CBATTErrorDomain.3 \"No.\" at 2\n",
        methods);
    ASSERT_EQ(scenario.rules.size(), 1u);
    EXPECT_EQ(scenario.rules[0].method, "writeValue:forCharacteristic:type:");
    EXPECT_EQ(scenario.rules[0].error_name, "CBATTErrorDomain.3");
    // BlueZ's methods are not among them, and theirs are not BlueZ's.
    EXPECT_THROW(parse_scenario("fail WriteValue org.bluez.Error.Failed \"x\"\n", methods),
                 ScenarioError);
    EXPECT_THROW(parse_scenario("hang writeValue:forCharacteristic:type:\n"), ScenarioError);
}

TEST(ParseScenario, AbortRulesGattTimingAndTemporaryDevices) {
    const Scenario scenario = parse_scenario(R"(
abort Connect times 2
abort Connect "Software caused connection abort" at 3
gatt-export-delay 0.5
temporary-timeout 2
)");
    ASSERT_EQ(scenario.rules.size(), 2u);
    // `times` directly after Connect is taken as an option and not as the error text, so the text
    // falls back to connect_abort_text. The second rule gives its own text before the option.
    EXPECT_EQ(scenario.rules[0].action, RuleAction::abort);
    EXPECT_EQ(scenario.rules[0].error_text, "le-connection-abort-by-local");
    EXPECT_EQ(scenario.rules[0].times, 2u);
    EXPECT_EQ(scenario.rules[1].error_text, "Software caused connection abort");
    EXPECT_EQ(scenario.rules[1].at, 3u);
    EXPECT_EQ(scenario.gatt_export_delay, 0.5);
    EXPECT_EQ(scenario.temporary_timeout, 2);
}

TEST(ParseScenario, RejectsBadLinesNamingTheProblem) {
    struct Case {
        const char* text;
        const char* message;
    };
    for (const Case& c : {
             Case{"bogus", "line 1: unknown keyword 'bogus'"},
             Case{"\n\nadapter sideways", "line 3: unknown adapter state 'sideways'"},
             Case{"adapter", "missing adapter state"},
             Case{"device AA:BB", "bad address 'AA:BB'"},
             Case{"device AA:BB:CC:DD:EE:01 interval -1", "bad interval '-1'"},
             Case{"device AA:BB:CC:DD:EE:01 interval 0", "interval must be positive"},
             Case{"device AA:BB:CC:DD:EE:01 name", "missing device name"},
             Case{"device AA:BB:CC:DD:EE:01\ndevice aa:bb:cc:dd:ee:01",
                  "line 2: device AA:BB:CC:DD:EE:01 given twice"},
             Case{"stream rate fast", "bad rate 'fast'"},
             Case{"stream rate 0", "rate must be positive"},
             Case{"stream count -3", "bad count '-3'"},
             Case{"fail Pair org.bluez.Error.Failed \"x\"", "unknown method 'Pair'"},
             Case{"fail Connect Failed \"x\"", "is not a D-Bus error name"},
             Case{"fail Connect org.bluez.Error.Failed", "missing error text"},
             Case{"hang WriteValue 3 sometimes", "unknown rule option 'sometimes'"},
             Case{"abort WriteValue", "only Connect can be aborted, not 'WriteValue'"},
             Case{"abort Connect \"x\" soon", "unknown rule option 'soon'"},
             Case{"gatt-export-delay -1", "bad GATT export delay '-1'"},
             Case{"drop-link 2", "drop-link takes 'after S'"},
             Case{"connect-delay soon", "bad connect delay 'soon'"},
             Case{"connect-reply later", "connect-reply takes early, resolved or never"},
             Case{"already-connected maybe", "already-connected takes ok or error"},
             Case{"disconnect-delay 1 2", "unexpected '2'"},
             Case{"mtu 22", "mtu takes 23 to 517, not 22"},
             Case{"mtu 518", "mtu takes 23 to 517, not 518"},
             Case{"mtu big", "bad MTU 'big'"},
             Case{"connect-while-connecting 5.70", "takes 5.66 or 5.82, not '5.70'"},
             Case{"device AA:BB:CC:DD:EE:01 bearers both", "unknown bearers 'both'"},
             Case{"adapter hcix off", "bad adapter 'hcix'"},
             Case{"adapter hci1 absent", "only hci0 can be absent or appear later"},
             Case{"device AA:BB:CC:DD:EE:01 on hci1",
                  "device AA:BB:CC:DD:EE:01 is on hci1, which no adapter line names"},
             Case{"device AA:BB:CC:DD:EE:01 command-flags write,,read", "empty command flag"},
             Case{"device AA:BB:CC:DD:EE:01 command-flags", "missing command flags"},
         }) {
        // The message is needed, which EXPECT_THROW would not hand over. An exception of another
        // type is not caught here, and GoogleTest reports it as a failure of the test.
        try {
            parse_scenario(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const ScenarioError& error) {
            // A substring is enough, so a case can leave out the "line N: " prefix where the
            // number is not the point.
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << c.text << " -> " << error.what();
        }
    }
}

TEST(ParseScenario, FurtherAdaptersInIndexOrder) {
    const Scenario scenario = parse_scenario(
        "adapter hci2 off\nadapter hci1 powered name second\nadapter hci0 off\n"
        "device AA:BB:CC:DD:EE:01 on hci2\n");
    EXPECT_FALSE(scenario.adapter.powered);
    // The lines name hci2, hci1 and hci0 in this order. hci0 goes to scenario.adapter, and the
    // others are sorted by index, so hci1 comes first.
    ASSERT_EQ(scenario.more_adapters.size(), 2u);
    EXPECT_EQ(scenario.more_adapters[0].index, 1u);
    EXPECT_EQ(scenario.more_adapters[0].name, "second");
    EXPECT_TRUE(scenario.more_adapters[0].powered);
    EXPECT_EQ(scenario.more_adapters[1].index, 2u);
    EXPECT_FALSE(scenario.more_adapters[1].powered);
    // No address was given for either, so the defaults must already differ by adapter.
    EXPECT_NE(scenario.more_adapters[0].address, scenario.more_adapters[1].address);
    // This is the index of the adapter, not a position in more_adapters, where hci2 sits at 1.
    EXPECT_EQ(scenario.devices.at(0).adapter, 2u);
}

TEST(ParseDevice, TakesADeviceLineWithoutItsKeyword) {
    const DeviceSettings device = parse_device(R"(aa:bb:cc:dd:ee:09 name "T410i 9" interval 2)");
    EXPECT_EQ(device.address, "AA:BB:CC:DD:EE:09");
    EXPECT_EQ(device.name, "T410i 9");
    EXPECT_EQ(device.interval, 2);
    EXPECT_EQ(device.command_flags, (std::vector<std::string>{"write-without-response", "write"}));
    EXPECT_FALSE(device.bearer_le || device.bearer_bredr);  // as BlueZ before 5.84
    const DeviceSettings dual =
        parse_device("aa:bb:cc:dd:ee:09 bearers dual command-flags write,read");
    // A list given on the line replaces the two default flags instead of adding to them.
    EXPECT_EQ(dual.command_flags, (std::vector<std::string>{"write", "read"}));
    EXPECT_TRUE(dual.bearer_le && dual.bearer_bredr);
    EXPECT_FALSE(parse_device("aa:bb:cc:dd:ee:09 bearers bredr").bearer_le);
    // The first word has to be the address, and `name` is not one.
    EXPECT_THROW(parse_device("name x"), ScenarioError);
}

}  // namespace
}  // namespace gustwick::sim
