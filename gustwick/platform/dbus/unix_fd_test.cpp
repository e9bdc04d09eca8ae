/*
 * Checks who owns a descriptor as it is moved, sent in a reply and read back. The tests use real
 * sockets and, for messages, a private bus, so that closing and duplicating are seen in the
 * kernel's own answers and not just in the wrapper's state.
 */
#include "gustwick/platform/dbus/unix_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "sim/dbus/object.h"
#include "tests/fakes/private_bus.h"

namespace gustwick::platform::dbus {
namespace {

using namespace std::chrono_literals;

// A connected pair of datagram sockets, as BlueZ hands out for a
// notification session.
std::pair<UnixFd, UnixFd> socket_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    return {UnixFd(fds[0]), UnixFd(fds[1])};
}

bool is_open(int fd) {
    // F_GETFD changes nothing and fails for a number that is not an open descriptor.
    return ::fcntl(fd, F_GETFD) >= 0;
}

TEST(UnixFdTest, OwnsItsDescriptorAndHandsItOverOnMove) {
    auto [a, b] = socket_pair();
    const int raw = a.get();
    UnixFd moved(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(moved.get(), raw);
    UnixFd target;
    target = std::move(moved);
    EXPECT_TRUE(is_open(raw));
    target.reset();
    EXPECT_FALSE(is_open(raw));
    EXPECT_FALSE(target);
}

// A descriptor in a reply travels over a real bus: the reader gets a
// close-on-exec copy of its own that outlives the message.
TEST(UnixFdTest, TravelsInAReplyAndOutlivesTheMessage) {
    platform::bluez::testing::PrivateBus bus;
    Connection server = bus.connect();
    Connection client = bus.connect();
    server.request_name("org.gustwick.Test");
    auto [ours, theirs] = socket_pair();
    sim::dbus::Object object(server, "/test");
    // The reply signature "hq" is a descriptor followed by a uint16, matching the two values given
    // to call.reply().
    object.method("org.gustwick.Test1", "Acquire", "", "hq",
                  [&theirs](sim::dbus::Call call) { call.reply(theirs, std::uint16_t{23}); });
    object.finish();

    Message request =
        client.new_method_call("org.gustwick.Test", "/test", "org.gustwick.Test1", "Acquire");
    std::optional<Message> reply;
    Slot pending = client.call_async(
        request, [&](Message& answer) { reply = answer; }, 5s);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Server and client share this thread, so the loop has to drive both. It drains the pending
    // work, then sleeps in poll() for at most 10 ms before it looks at the deadline again.
    while (!reply && std::chrono::steady_clock::now() < deadline) {
        while (server.process() || client.process()) {
        }
        pollfd fds[] = {{server.fd(), server.events(), 0}, {client.fd(), client.events(), 0}};
        ::poll(fds, 2, 10);
    }
    ASSERT_TRUE(reply.has_value());
    ASSERT_FALSE(reply->is_error()) << reply->error().text();
    UnixFd received;
    std::uint16_t mtu = 0;
    *reply >> received >> mtu;
    EXPECT_EQ(mtu, 23);
    ASSERT_TRUE(received);
    EXPECT_NE(received.get(), theirs.get());
    EXPECT_EQ(::fcntl(received.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    reply.reset();  // the message's own descriptor goes with it
    // With this end closed too, `received` is the last descriptor for that socket, so the exchange
    // below works only if it is a true duplicate.
    theirs.reset();

    const std::uint8_t datagram[] = {0x01, 0x02, 0x03};
    ASSERT_EQ(::send(ours.get(), datagram, sizeof datagram, 0), 3);
    std::uint8_t buffer[8];
    EXPECT_EQ(::recv(received.get(), buffer, sizeof buffer, MSG_DONTWAIT), 3);
    // Closing the copy is the only close left: the other end sees the end.
    received.reset();
    // A result of 0 means the peer is gone. Were another copy still open, MSG_DONTWAIT would make
    // this fail with -1 instead of waiting.
    EXPECT_EQ(::recv(ours.get(), buffer, sizeof buffer, MSG_DONTWAIT), 0);
}

TEST(UnixFdTest, ReadingAnotherTypeIsAnError) {
    platform::bluez::testing::PrivateBus bus;
    Connection connection = bus.connect();
    Message message = connection.new_signal("/test", "org.gustwick.Test", "Values");
    message << std::uint32_t{3};
    // sd-bus reads only sealed messages, and sending would normally do the sealing. This one is
    // never sent, so it is sealed by hand.
    ASSERT_GE(sd_bus_message_seal(message.raw(), 1, 0), 0);
    message.rewind();
    UnixFd fd;
    // The body holds a "u" where "h" is asked for, so the read fails before anything is duplicated
    // and `fd` stays empty.
    EXPECT_THROW(message >> fd, Error);
    EXPECT_FALSE(fd);
}

}  // namespace
}  // namespace gustwick::platform::dbus
