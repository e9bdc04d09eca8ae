/*
 * Tests the parser without touching the disk: the fixture's parse() supplies a read_file that
 * looks paths up in a map. Tests put file contents into `files` first, then check the resulting
 * CommandLine or the error text.
 */
#include "sim/command_line.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace gustwick::sim {
namespace {

class CommandLineTest : public ::testing::Test {
protected:
    CommandLine parse(std::vector<std::string_view> args) {
        return parse_command_line(args, [this](const std::string& path) {
            const auto it = files.find(path);
            if (it == files.end()) {
                // Fails with the same type and text as read_text_file(), so the test of a missing
                // file sees what a user would.
                throw CommandLineError("cannot read " + path);
            }
            return it->second;
        });
    }

    std::map<std::string, std::string> files;
};

TEST_F(CommandLineTest, WithoutArgumentsOneNamedInstrumentIsInRange) {
    const CommandLine line = parse({});
    ASSERT_EQ(line.scenario.devices.size(), 1u);
    EXPECT_EQ(line.scenario.devices[0].address, "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(line.scenario.devices[0].name, "T410i 0815");
    EXPECT_EQ(line.log_path, "");
    EXPECT_EQ(line.bus_address, "");
}

TEST_F(CommandLineTest, FlagsApplyAfterTheScenarioFile) {
    // The file sets a rate of 5 so that the test can show --rate max replacing it.
    files["s.txt"] = "device AA:BB:CC:DD:EE:07 noname\nstream rate 5\n";
    // --set stands before --scenario on purpose: its line must still be applied after the file.
    const CommandLine line = parse({"--set", "disconnect-delay 2", "--scenario", "s.txt", "--rate",
                                    "max", "--device", R"(aa:bb:cc:dd:ee:08 name "T410i 8")",
                                    "--log", "/tmp/l", "--address", "unix:path=/tmp/b"});
    // The file's device comes first and the one from --device is added to it, not put in its
    // place.
    ASSERT_EQ(line.scenario.devices.size(), 2u);
    EXPECT_EQ(line.scenario.devices[0].address, "AA:BB:CC:DD:EE:07");
    EXPECT_EQ(line.scenario.devices[1].name, "T410i 8");
    EXPECT_TRUE(line.scenario.stream.max_rate);
    EXPECT_EQ(line.scenario.disconnect_delay, 2);
    EXPECT_EQ(line.log_path, "/tmp/l");
    EXPECT_EQ(line.bus_address, "unix:path=/tmp/b");
}

TEST_F(CommandLineTest, AScenarioFileWithoutDevicesHasNone) {
    files["empty.txt"] = "adapter off\n";
    // Giving a scenario file is enough to suppress the default instrument, so a simulator with
    // nothing in range can be set up.
    EXPECT_TRUE(parse({"--scenario", "empty.txt"}).scenario.devices.empty());
}

TEST_F(CommandLineTest, HelpStopsParsing) {
    // --bogus would throw if parsing went on after --help.
    EXPECT_TRUE(parse({"--help", "--bogus"}).help);
}

TEST_F(CommandLineTest, ErrorsNameTheirCause) {
    files["bad.txt"] = "device AA:BB:CC:DD:EE:01\nbogus\n";
    struct Case {
        std::vector<std::string_view> args;
        const char* message;
    };
    // The unknown option appears with and without a value, as both must give the same message. The
    // faulty rate shows the scenario line built from the flag, not the flag itself.
    for (const Case& c : {
             Case{{"--log"}, "missing value for --log"},
             Case{{"--colour", "red"}, "unknown option '--colour'"},
             Case{{"--colour"}, "unknown option '--colour'"},
             Case{{"stray"}, "unexpected argument 'stray'"},
             Case{{"--scenario", "nowhere.txt"}, "cannot read nowhere.txt"},
             Case{{"--scenario", "bad.txt"}, "bad.txt: line 2: unknown keyword 'bogus'"},
             Case{{"--rate", "fast"}, "'stream rate fast': bad rate 'fast'"},
             Case{{"--device", "AA:BB"}, "bad address 'AA:BB'"},
         }) {
        try {
            parse(c.args);
            // Reached only if parse() accepted the arguments; without it, a case that throws
            // nothing would pass unnoticed.
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const CommandLineError& error) {
            // Looks for a part of the text, since some messages have more around it: the error for
            // "AA:BB" begins with the quoted device line.
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace gustwick::sim
