/*
 * Runs the host channel against a pipe server within the test, and the line sink against anonymous
 * pipes standing in for standard output. Together the tests follow a message from the sink, partly
 * through a `ChannelWriter`, to the host's end, and check that it arrives whole and in order. They
 * also cover a host that is absent, stalled or restarted, where messages may be lost but the
 * sender goes on.
 */
#include "gustwick/reporting/host_channel.h"

#include <gtest/gtest.h>

#include <io.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gustwick/reporting/channel_writer.h"
#include "gustwick/reporting/messages.h"
#include "gustwick/reporting/sink.h"
#include "tests/fakes/fake_pipe_server.h"

namespace gustwick::reporting {
namespace {

using std::chrono_literals::operator""s;
using testing::PipeServer;
using testing::unique_instance_id;

TEST(ChannelName, IsNamespaceSlashInstanceId) {
    const struct {
        std::string instance_id;
        std::string name;
    } cases[] = {
        {"", "\\\\.\\pipe\\gustwick/"},
        {"4711", "\\\\.\\pipe\\gustwick/4711"},
        {"host/7 b", "\\\\.\\pipe\\gustwick/host/7 b"},
        {"h\xc3\xb6st", "\\\\.\\pipe\\gustwick/h\xc3\xb6st"},
    };
    // The id is appended byte for byte: a slash, a space or a non-ASCII character in it is neither
    // escaped nor converted.
    for (const auto& c : cases) EXPECT_EQ(channel_name(c.instance_id), c.name) << c.instance_id;
}

TEST(HostChannel, EachMessageArrivesAsItsExactBytesInOneRead) {
    const std::string id = unique_instance_id("exact");
    PipeServer host(channel_name(id));
    ASSERT_TRUE(host.created());
    HostChannel channel(id);

    // The first text mixes UTF-8 sequences of two, three and four bytes, so any conversion on the
    // way would change its bytes or its length.
    const std::vector<std::string> sent = {
        messages::found("Str\xc3\xb6mungsmesser \xe6\xb8\xa9\xe5\xba\xa6 \xf0\x9f\x8c\xac"),
        "Velocity:" + std::string(5000, '7'),  // longer than one read of the host
        messages::error(""),
        messages::temperature(21.5f),
    };
    for (const auto& message : sent) channel.post_message(message);

    const auto received = host.wait_for(sent.size(), 10s);
    // Stops the test when messages are missing, since the indexing below would then run past the
    // end.
    ASSERT_EQ(received.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(received[i].size(), sent[i].size()) << i;
        EXPECT_EQ(received[i], sent[i]) << i;
        EXPECT_EQ(received[i].find_first_of("\r\n"), std::string::npos) << i;
    }
    // An empty error text still makes a message, the prefix alone.
    EXPECT_EQ(received[2], "Error:");
    // All the writes went over the connection opened first, with no reconnecting between messages.
    EXPECT_EQ(host.connections(), 1);
}

TEST(HostChannel, SixIdenticalReportsAreSixMessages) {
    const std::string id = unique_instance_id("six");
    PipeServer host(channel_name(id));
    HostChannel channel(id);
    for (int i = 0; i < 6; ++i) channel.post_message(messages::disconnected("T410i 0815"));
    for (int i = 0; i < 6; ++i) channel.post_message(messages::error("link lost"));

    const auto received = host.wait_for(12, 10s);
    // Twelve arrivals show that equal messages in a row are neither merged nor suppressed.
    ASSERT_EQ(received.size(), 12u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(received[i], "Disconnected:T410i 0815");
    for (int i = 6; i < 12; ++i) EXPECT_EQ(received[i], "Error:link lost");
}

TEST(HostChannel, NoArgumentsMeansTheChannelEndingInSlash) {
    PipeServer host(channel_name(""));
    ASSERT_TRUE(host.created());
    HostChannel channel("");
    channel.post_message("Waiting for:T410i");
    EXPECT_EQ(host.wait_for(1, 10s), std::vector<std::string>{"Waiting for:T410i"});
}

TEST(HostChannel, WithoutHostTheSinkKeepsWritingStandardOutput) {
    const std::string id = unique_instance_id("absent");
    // No server is created for this id, so every write to the channel finds nobody.
    HostChannel channel(id);

    // The sink's standard-output line still comes first and complete.
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    // The descriptor takes over the handle, so `_close(fd)` also closes the write end and it must
    // not get a `CloseHandle` of its own.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), 0);
    ASSERT_GE(fd, 0);
    {
        LineSink sink(fd, [&](std::string_view message) { channel.post_message(message); });
        sink.send("Found:T410i");
        sink.send("Error:");
    }
    // With the write end closed, a read from an empty pipe fails instead of blocking the test for
    // ever.
    _close(fd);
    char buffer[64];
    DWORD read = 0;
    // Both lines already lie in the pipe, 12 and 7 bytes, so one read into the 64-byte buffer gets
    // them together.
    ASSERT_TRUE(ReadFile(read_end, buffer, sizeof buffer, &read, nullptr));
    CloseHandle(read_end);
    EXPECT_EQ(std::string(buffer, read), "Found:T410i\nError:\n");
}

TEST(HostChannel, HostThatDoesNotReadNeverHoldsUpTheSinkAndKeepsTheOrder) {
    const std::string id = unique_instance_id("stalled");
    // A host that takes nothing into its 4096-byte pipe for now.
    PipeServer host(channel_name(id), PipeServer::Type::message, {}, 4096, false);
    HostChannel channel(id);
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    // Nobody reads this pipe during the loop, so it asks for 1 MiB: with a small buffer the sink
    // could block on standard output and hide what is tested, the stalled host.
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 1 << 20));
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), 0);
    ASSERT_GE(fd, 0);
    std::vector<std::string> sent;
    std::uint64_t dropped = 0;
    {
        // The writer is built after the channel and before the sink, so the sink goes first at the
        // end of the block and the channel outlives the worker thread that writes to it.
        ChannelWriter writer([&](std::string_view message) { channel.post_message(message); },
                             [&] { channel.interrupt(); }, {64, std::chrono::seconds(10)});
        LineSink sink(fd, [&](std::string_view message) { writer.post(message); });
        // Far more than the pipe and the queue hold: a sink that waited for
        // the host would never finish this loop.
        for (int i = 0; i < 1000; ++i) {
            sent.push_back(messages::velocity(static_cast<float>(i)));
            sink.send(sent.back());
        }
        // Read after the last send, so the count is final.
        dropped = writer.dropped();
        // Must come before the block ends: the writer's destructor gives the up to 64 queued
        // messages 10 seconds to go out, and with the host still stalled it would interrupt the
        // delivery and discard the rest.
        host.resume_reading();
    }
    _close(fd);
    CloseHandle(read_end);
    EXPECT_GT(dropped, 0u);
    // What arrives is every message that was not dropped, each whole and in
    // the order sent.
    const auto received = host.wait_for(1000 - dropped, 10s);
    ASSERT_EQ(received.size(), 1000 - dropped);
    // Matches the arrivals as a subsequence of what was sent. If 0, 1 and 5 arrive, `next` skips 2
    // to 4 as dropped; if 1 came after 5, the search would run to the end and the assertion below
    // would fail.
    std::size_t next = 0;
    for (const auto& message : received) {
        while (next < sent.size() && sent[next] != message) ++next;
        ASSERT_LT(next, sent.size()) << message << " is out of order or not sent";
        ++next;
    }
}

TEST(LineSinkOnWindows, HostThatClosedStandardOutputIsToldOnceAndTheChannelGoesOn) {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), 0);
    ASSERT_GE(fd, 0);
    // Closed before the first send, so already the first write to standard output fails.
    CloseHandle(read_end);  // the host is gone
    std::vector<std::string> posted;
    int closed = 0;
    {
        LineSink sink(
            fd, [&](std::string_view message) { posted.emplace_back(message); },
            [&closed] { ++closed; });
        sink.send("Error:x");
        EXPECT_EQ(closed, 1);
        // The second send neither reports the closed output again nor keeps the message from the
        // channel callback.
        sink.send("Error:y");
        EXPECT_EQ(closed, 1);
    }
    _close(fd);
    EXPECT_EQ(posted, (std::vector<std::string>{"Error:x", "Error:y"}));
}

TEST(HostChannel, HostThatStartsLateOrRestartsGetsTheMessagesFromThenOn) {
    const std::string id = unique_instance_id("restart");
    HostChannel channel(id);
    channel.post_message("Waiting for:T410i");  // nobody there: lost

    // The channel was built before this server; the next write opens the pipe, with no call to
    // reconnect.
    auto first = std::make_unique<PipeServer>(channel_name(id));
    channel.post_message("Found:T410i");
    channel.post_message("Connected:T410i");
    EXPECT_EQ(first->wait_for(2, 10s),
              (std::vector<std::string>{"Found:T410i", "Connected:T410i"}));

    first.reset();                         // the host goes away mid-run
    channel.post_message("Velocity:1.0");  // finds the pipe gone: lost
    PipeServer second(channel_name(id));   // the host is back
    channel.post_message("Velocity:2.0");
    channel.post_message("Velocity:3.0");
    // The new host gets only what was written after its start: "Velocity:1.0" is not kept and sent
    // again.
    EXPECT_EQ(second.wait_for(2, 10s), (std::vector<std::string>{"Velocity:2.0", "Velocity:3.0"}));
}

}  // namespace
}  // namespace gustwick::reporting
