/*
 * Runs the command-line function on argument lists given without the program name and checks which
 * lists get a text and how it begins. A table covers near misses such as other case, a trailing
 * "=" or a second argument, and a separate test checks the layout of the help text.
 */
#include "gustwick/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace gustwick {
namespace {

// Takes the list by value because it puts the program name in front. An empty list therefore
// arrives as argc 1.
std::optional<std::string> answer(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "gustwick");
    return command_line_answer(static_cast<int>(arguments.size()), arguments.data(),
                               "1.2.3+gabc1234");
}

TEST(CommandLineTest, HelpAndVersionAnswerOnlyAsTheSoleArgument) {
    struct Case {
        std::vector<const char*> arguments;
        const char* answer_begins;  // nullptr: the program runs
    };
    const Case cases[] = {
        {{"--help"}, "Usage: gustwick [instance_id [match_string]]\n"},
        {{"--version"}, "gustwick 1.2.3+gabc1234\n"},
        {{}, nullptr},
        {{"host-7"}, nullptr},
        {{""}, nullptr},
        {{"--help", "T410i"}, nullptr},      // an instance id and a prefix
        {{"host-7", "--help"}, nullptr},     // a prefix
        {{"host-7", "--version"}, nullptr},  // a prefix
        {{"--version", "x", "y"}, nullptr},
        {{"-h"}, nullptr},
        {{"-V"}, nullptr},
        {{"--HELP"}, nullptr},
        {{"--help="}, nullptr},
        {{"--versions"}, nullptr},
        {{" --help"}, nullptr},
    };
    for (const Case& c : cases) {
        std::string shown;
        // The quotes keep an empty argument or a leading space visible in a failure message.
        for (const char* argument : c.arguments) shown += std::string("'") + argument + "' ";
        const auto got = answer(c.arguments);
        if (c.answer_begins == nullptr) {
            // The streamed *got is evaluated only when the check fails, which is when it holds a
            // value.
            EXPECT_FALSE(got) << shown << "-> " << *got;
        } else {
            ASSERT_TRUE(got) << shown;
            EXPECT_TRUE(got->starts_with(c.answer_begins)) << shown << "-> " << *got;
        }
    }
    // The table compares beginnings, so this checks that nothing follows the version line.
    EXPECT_EQ(answer({"--version"}), "gustwick 1.2.3+gabc1234\n");
}

TEST(CommandLineTest, HelpNamesEveryMessageKindAndTheManual) {
    const std::string help = answer({"--help"}).value();
    for (const char* kind : {"Waiting for:", "Found:", "Connected:", "Temperature:", "Velocity:",
                             "Disconnected:", "Error:"}) {
        // The leading newline and indent demand an entry of its own; a mention within a sentence
        // would not count.
        EXPECT_NE(help.find(std::string("\n  ") + kind), std::string::npos) << kind;
    }
    EXPECT_NE(help.find("man gustwick"), std::string::npos);
    EXPECT_TRUE(help.ends_with(".\n"));
}

}  // namespace
}  // namespace gustwick
