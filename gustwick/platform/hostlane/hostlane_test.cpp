/*
 * Runs the pipe client against a PipeServer on real Windows named pipes. Each client test has a
 * channel name of its own and varies when client and server appear, vanish or stall; it then
 * compares what write() returned with what the server received. Waits for the server's messages
 * are limited to 10 s, so a lost message fails the test instead of hanging it.
 */
#include "gustwick/platform/hostlane/hostlane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/fake_pipe_server.h"

namespace {

using std::chrono_literals::operator""s;
using gustwick::testing::PipeServer;
using gustwick::testing::unique_instance_id;

std::string name_for(std::string_view what) {
    return std::string(hostlane::namespace_text) + "/" + unique_instance_id(what);
}

TEST(Hostlane, NamespaceTextIsThePipeNamespace) {
    EXPECT_EQ(hostlane::namespace_text, "\\\\.\\pipe\\gustwick");
}

TEST(HostlaneClient, WriteReportsWhetherTheHostGotTheMessage) {
    const std::string name = name_for("result");
    hostlane::Client client(name);
    EXPECT_FALSE(client.is_open());
    // Nothing is kept for later: the host below receives "one" and "two", but not this message.
    EXPECT_FALSE(client.write("lost"));

    PipeServer host(name);
    EXPECT_TRUE(client.write("one"));
    EXPECT_TRUE(client.is_open());
    EXPECT_TRUE(client.write("two"));
    EXPECT_EQ(host.wait_for(2, 10s), (std::vector<std::string>{"one", "two"}));

    host.close();
    // The first attempt finds the pipe broken and closes it; the second finds no pipe to open, so
    // the write fails and is_open() turns false.
    EXPECT_FALSE(client.write("after the host left"));
    EXPECT_FALSE(client.is_open());
    EXPECT_FALSE(client.write("still nobody"));
}

TEST(HostlaneClient, MessageThatFindsThePipeBrokenGoesToTheHostThatIsBack) {
    const std::string name = name_for("back");
    hostlane::Client client(name);
    auto first = std::make_unique<PipeServer>(name);
    ASSERT_TRUE(client.write("one"));
    ASSERT_EQ(first->wait_for(1, 10s).size(), 1u);

    first.reset();            // the host restarts: its old pipe is gone...
    PipeServer second(name);  // ...and it listens again before the next write
    EXPECT_TRUE(client.write("two"));
    EXPECT_EQ(second.wait_for(1, 10s), std::vector<std::string>{"two"});
    // The repeated write opened a single new connection.
    EXPECT_EQ(second.connections(), 1);
}

TEST(HostlaneClient, CancelEndsAWriteThatWaitsForAHostThatDoesNotRead) {
    const std::string name = name_for("full");
    PipeServer host(name, PipeServer::Type::message, {}, 4096, false);
    hostlane::Client client(name);
    std::atomic<int> written{0};
    std::atomic<bool> returned{false};
    std::thread writer([&] {
        while (client.write(std::string(100, 'v'))) ++written;
        returned = true;
    });
    // The pipe fills up and a write waits.
    for (int i = 0; i < 500 && !returned; ++i) Sleep(10);
    // Reached after about 5 s (500 times 10 ms) if the writer is still blocked, or earlier if a
    // write failed, which this line reports.
    EXPECT_FALSE(returned);
    client.cancel();
    writer.join();
    EXPECT_TRUE(returned);
    // Shows that the pipe did accept messages first, so the writer was held up by a full pipe and
    // not by a missing one.
    EXPECT_GT(written.load(), 0);
    // The cancel event is manual-reset and nothing resets it, so later writes fail too.
    EXPECT_FALSE(client.write("after the cancel"));
}

TEST(HostlaneClient, BusyPipeIsNotWaitedForAndTriedAgainOnTheNextWrite) {
    const std::string name = name_for("busy");
    // A client that waited for the busy pipe would wait 20 s here.
    constexpr auto default_timeout = std::chrono::milliseconds(20000);
    PipeServer host(name, PipeServer::Type::message, default_timeout);
    auto first = std::make_unique<hostlane::Client>(name);
    ASSERT_TRUE(first->write("first"));
    ASSERT_EQ(host.wait_for(1, 10s).size(), 1u);

    // The time covers two attempts to open, one in the constructor and one in write(), which
    // together must stay under 2 s.
    const auto start = std::chrono::steady_clock::now();
    hostlane::Client second(name);  // the only pipe instance is taken
    EXPECT_FALSE(second.is_open());
    EXPECT_FALSE(second.write("refused"));
    // Refused at once, not after waiting for the pipe: well inside the
    // pipe's default timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, default_timeout / 10);

    first.reset();
    // The server takes a moment to accept again after the disconnect.
    bool sent = false;
    // Repeating is harmless: a refused write delivers nothing, so "second" arrives once. The limit
    // is 200 tries, 10 ms apart.
    for (int attempt = 0; attempt < 200 && !sent; ++attempt) {
        sent = second.write("second");
        if (!sent) Sleep(10);
    }
    EXPECT_TRUE(sent);
    EXPECT_EQ(host.wait_for(2, 10s), (std::vector<std::string>{"first", "second"}));
}

TEST(HostlaneClient, ByteTypePipeStillReceivesTheBytes) {
    const std::string name = name_for("bytes");
    PipeServer host(name, PipeServer::Type::byte);
    hostlane::Client client(name);
    EXPECT_TRUE(client.write("Temperature:21.5"));
    const auto received = host.wait_for(1, 10s);
    // Must stop the test here, since front() on an empty vector is undefined.
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front(), "Temperature:21.5");
}

}  // namespace
