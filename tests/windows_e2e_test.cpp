// gustwick.exe end to end under wine, with a host of the test's own: wine
// has no Bluetooth classes, so every pass fails at the start of its scan,
// and the program must report that to both its outputs and keep cycling.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "gustwick/platform/hostlane/hostlane.h"
#include "tests/fakes/fake_pipe_server.h"
#include "tests/windows_process.h"

namespace {

using std::chrono_literals::operator""s;
using gustwick::testing::lines_of;
using gustwick::testing::PipeServer;
using gustwick::testing::unique_instance_id;
using gustwick::testing::wide;

struct Gustwick : gustwick::testing::Gustwick {
    explicit Gustwick(const std::wstring& arguments, std::size_t read_lines = 0,
                      bool invalid_output = false);
};

std::string channel_of(std::string_view instance_id) {
    return std::string(hostlane::namespace_text) + "/" + std::string(instance_id);
}

std::wstring program_path() {
    return gustwick::testing::windows_path(GUSTWICK_EXE);
}

Gustwick::Gustwick(const std::wstring& arguments, std::size_t read_lines, bool invalid_output)
    : gustwick::testing::Gustwick(program_path(), arguments, read_lines, invalid_output) {}

bool says_unavailable(const std::string& message) {
    return message.starts_with("Error:Bluetooth LE is unavailable") &&
           message.find("0x80040154") != std::string::npos;
}

TEST(WindowsEndToEnd, HostAndStandardOutputGetTheFailureReportsAndTheCycleGoesOn) {
    const std::string id = unique_instance_id("e2e");
    PipeServer host(channel_of(id));
    ASSERT_TRUE(host.created());
    Gustwick gustwick(wide(id));
    ASSERT_TRUE(gustwick.started());

    // Two passes: the first reports its search and fails; the second
    // follows a failure, so it searches silently and fails again.
    const auto messages = host.wait_for(13, 60s);
    ASSERT_GE(messages.size(), 13u) << lines_of(messages);
    EXPECT_EQ(messages[0], "Waiting for:T410i");
    EXPECT_TRUE(says_unavailable(messages[1])) << messages[1];
    for (std::size_t i = 1; i < 13; ++i) EXPECT_EQ(messages[i], messages[1]) << i;

    const std::vector<std::string> first(messages.begin(), messages.begin() + 13);
    const std::string output = gustwick.wait_for_lines(13, 30s);
    EXPECT_EQ(output.substr(0, lines_of(first).size()), lines_of(first));
}

TEST(WindowsEndToEnd, WithoutArgumentsTheChannelIsTheNamespaceAndASlash) {
    PipeServer host(channel_of(""));
    ASSERT_TRUE(host.created());
    Gustwick gustwick(L"");
    ASSERT_TRUE(gustwick.started());
    const auto messages = host.wait_for(2, 60s);
    ASSERT_GE(messages.size(), 2u) << lines_of(messages);
    EXPECT_EQ(messages[0], "Waiting for:T410i");
    EXPECT_TRUE(says_unavailable(messages[1])) << messages[1];
}

TEST(WindowsEndToEnd, NonAsciiArgumentsReachTheChannelNameAndMessagesAsUtf8) {
    // "Küche-" + id and the prefix "Thermomètre", whatever the ANSI code page.
    const std::string id =
        "K\xC3\xBC"
        "che-" +
        unique_instance_id("utf8");
    const std::string prefix = "Thermom\xC3\xA8tre";
    PipeServer host(channel_of(id));
    ASSERT_TRUE(host.created());
    Gustwick gustwick(wide(id) + L" " + wide(prefix));
    ASSERT_TRUE(gustwick.started());
    const auto messages = host.wait_for(1, 60s);
    ASSERT_GE(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Waiting for:" + prefix);
    const std::string output = gustwick.wait_for_lines(1, 30s);
    EXPECT_TRUE(output.starts_with("Waiting for:" + prefix + "\n")) << output;
}

TEST(WindowsEndToEnd, WithoutHostItRunsAndAHostThatComesLaterIsServed) {
    const std::string id = unique_instance_id("late");
    Gustwick gustwick(wide(id) + L" \"\"");  // an empty prefix is taken as given
    ASSERT_TRUE(gustwick.started());
    const std::string output = gustwick.wait_for_lines(2, 60s);
    EXPECT_TRUE(output.starts_with("Waiting for:\n")) << output;
    EXPECT_NE(output.find("\nError:Bluetooth LE is unavailable"), std::string::npos) << output;

    PipeServer host(channel_of(id));
    const auto messages = host.wait_for(2, 60s);
    ASSERT_GE(messages.size(), 2u) << lines_of(messages);
    for (const auto& message : messages) EXPECT_TRUE(says_unavailable(message)) << message;
}

TEST(WindowsEndToEnd, HostThatClosesStandardOutputEndsTheProgram) {
    // The host reads two lines, then closes its end of the pipe; the next
    // line finds no reader, and the program stops by itself with status 0.
    Gustwick gustwick(wide(unique_instance_id("gone")), 2);
    ASSERT_TRUE(gustwick.started());
    const std::string output = gustwick.wait_for_lines(2, 60s);
    EXPECT_TRUE(output.starts_with("Waiting for:T410i\n")) << output;
    EXPECT_EQ(gustwick.wait_for_exit(30s), std::optional<DWORD>(0));
}

// A host that reads only the channel and gives no standard output at all:
// every message still reaches the channel, and the program goes on.
TEST(WindowsEndToEnd, WithoutStandardOutputEveryMessageReachesTheChannel) {
    const std::string id = unique_instance_id("no-output");
    PipeServer host(channel_of(id));
    ASSERT_TRUE(host.created());
    Gustwick gustwick(wide(id), 0, true);
    ASSERT_TRUE(gustwick.started());
    const auto messages = host.wait_for(13, 60s);
    ASSERT_GE(messages.size(), 13u) << lines_of(messages);
    EXPECT_EQ(messages[0], "Waiting for:T410i");
    for (std::size_t i = 1; i < 13; ++i) EXPECT_TRUE(says_unavailable(messages[i])) << i;
    EXPECT_EQ(gustwick.wait_for_exit(std::chrono::milliseconds(0)), std::nullopt);
    // Nothing came through the pipe: the child really had no standard output.
    EXPECT_EQ(gustwick.lines(), std::vector<std::string>{});
}

// Without an instance id the channel names no host instance: with no
// standard output either, nobody hears the program, so it stops by itself
// with status 0, even while a server holds the channel of no id.
TEST(WindowsEndToEnd, WithoutStandardOutputAndInstanceIdItEnds) {
    PipeServer host(channel_of(""));
    ASSERT_TRUE(host.created());
    Gustwick gustwick(L"", 0, true);
    ASSERT_TRUE(gustwick.started());
    EXPECT_EQ(gustwick.wait_for_exit(30s), std::optional<DWORD>(0));
}

}  // namespace
