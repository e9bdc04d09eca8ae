// The instrument's GATT objects on a private bus: notification sessions as
// BlueZ keeps them, seen by two clients.
#include "sim/gatt.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <span>
#include <sstream>

#include "tests/fakes/private_bus.h"

namespace gustwick::sim {
namespace {

using namespace std::chrono_literals;
using Options = std::map<std::string, dbus::Variant>;

// The object paths and the log lines the tests look for are built on this path; notify_path has to
// stay this path plus /service000a/char000d.
constexpr const char* device_path = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";
constexpr const char* notify_path = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01/service000a/char000d";
constexpr const char* characteristic = "org.bluez.GattCharacteristic1";

// Keeps StartNotify sessions per peer, as the device does.
struct Sessions final : GattHandler {
    void write_value(Characteristic, std::shared_ptr<Reply<>> reply,
                     std::vector<std::uint8_t>) override {
        reply->ok();
    }
    void read_value(Characteristic, std::shared_ptr<ValueReply> reply) override {
        reply->fail(dbus::Error("org.bluez.Error.NotPermitted", "Read not permitted"));
    }
    void start_notify(Characteristic, std::shared_ptr<Reply<>> reply,
                      const std::string& sender) override {
        // While a test holds starts, the call stays unanswered and set_sessions() is not reached,
        // so the objects know of a call under way but of no session.
        if (hold_starts) {
            held_start = reply;  // its subscription is still being written
            return;
        }
        // A set, so a second StartNotify from the same sender leaves the count as it is: one
        // session per peer.
        peers.insert(sender);
        objects->set_sessions(peers.size());
        reply->ok();
    }
    void stop_notify(Characteristic, std::shared_ptr<Reply<>> reply,
                     const std::string& sender) override {
        // erase() returns 0 for a sender that holds no session, and the count the objects know is
        // left alone.
        if (peers.erase(sender) == 0) {
            reply->fail(dbus::Error("org.bluez.Error.Failed", "No notify session started"));
            return;
        }
        objects->set_sessions(peers.size());
        reply->ok();
    }
    std::set<std::string> peers;
    // Filled in by the fixture's constructor, because the objects take this handler by reference
    // and so are built after it.
    GattObjects* objects = nullptr;
    bool hold_starts = false;
    std::shared_ptr<Reply<>> held_start;
};

// A client of the simulated BlueZ that counts the Value signals it hears.
struct Client {
    explicit Client(const platform::bluez::testing::PrivateBus& bus)
        : connection(bus.connect()),
          match(connection.add_match(
              std::string("type='signal',interface='org.freedesktop.DBus.Properties',"
                          "member='PropertiesChanged',path='") +
                  notify_path + "'",
              [this](dbus::Message& message) {
                  std::string interface;
                  Options changed;
                  message >> interface >> changed;
                  // PropertiesChanged also reports Notifying, which must not count as a
                  // notification.
                  if (changed.contains("Value")) {
                      ++values;
                      last_value = changed.at("Value").get<std::vector<std::uint8_t>>();
                  }
              })) {}
    dbus::Connection connection;
    // Declared after the connection it is registered on, so it is destroyed first. Its callback
    // holds this, so a Client must stay where it was built.
    dbus::Slot match;
    int values = 0;
    std::vector<std::uint8_t> last_value;
};

// Runs the simulated BlueZ and both clients on one thread over a private bus. Nothing moves on the
// bus or in the descriptor watches unless a test calls pump(), directly or through call(), so a
// test decides when a signal arrives or a closed socket is noticed by its watch.
class GattTest : public ::testing::Test {
protected:
    GattTest() {
        server.request_name("org.bluez");
        handler.objects = &objects;
    }
    // This body runs before the log member is destroyed; POSIX lets a file be removed while it is
    // open.
    ~GattTest() override { std::remove(log_path.c_str()); }

    // Lasts the whole duration even when nothing is left to do, which is what lets a test conclude
    // that no further signal came.
    void pump(std::chrono::milliseconds duration) {
        const auto until = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < until) {
            bool busy = false;
            for (dbus::Connection* c : {&server, &first.connection, &second.connection}) {
                while (c->process()) busy = true;
            }
            // Handling one connection's messages can queue work for another, so poll() is reached
            // only after a round in which all three were idle.
            if (busy) continue;
            // The three connections take indexes 0 to 2 and add_to() appends the watched
            // descriptors from index 3 on; subspan(3) below must change along with this list.
            std::vector<pollfd> fds = {{server.fd(), server.events(), 0},
                                       {first.connection.fd(), first.connection.events(), 0},
                                       {second.connection.fd(), second.connection.events(), 0}};
            watches.add_to(fds);
            ::poll(fds.data(), fds.size(), 5);
            watches.dispatch(std::span<const pollfd>(fds).subspan(3));
        }
    }

    // Calls `method` on char000d from `client`; the error's name and text,
    // or "ok" with the reply kept in `reply`.
    std::string call(Client& client, const std::string& method,
                     std::optional<dbus::Message>* reply = nullptr) {
        // The server answers from this same thread, so a blocking call would wait for a reply that
        // nobody could send. The call is asynchronous and pump() serves both ends.
        dbus::Message request =
            client.connection.new_method_call("org.bluez", notify_path, characteristic, method);
        if (method == "AcquireNotify") request << Options{};
        std::optional<dbus::Message> answer;
        dbus::Slot pending = client.connection.call_async(
            request, [&](dbus::Message& m) { answer = m; }, 5s);
        // 500 rounds of 10 ms make 5 s, the same as the call's own timeout.
        for (int i = 0; i < 500 && !answer; ++i) pump(10ms);
        if (!answer) return "no answer";
        if (answer->is_error()) return answer->error().text();
        if (reply != nullptr) *reply = answer;
        return "ok";
    }

    // Gives an empty descriptor when the call fails, with the failure already recorded; callers
    // that go on to use the socket can check it with ASSERT_TRUE.
    dbus::UnixFd acquire(Client& client) {
        std::optional<dbus::Message> reply;
        EXPECT_EQ(call(client, "AcquireNotify", &reply), "ok");
        dbus::UnixFd fd;
        std::uint16_t mtu = 0;
        if (reply) *reply >> fd >> mtu;
        EXPECT_EQ(mtu, 23);
        return fd;
    }

    std::string log_text() {
        // The file is read back through a stream of its own, so lines still buffered in the log
        // would be missed.
        log.flush();
        std::ifstream in(log_path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The order matters: objects borrows server, log, handler and watches, so it comes after them
    // and is destroyed before them.
    platform::bluez::testing::PrivateBus bus;
    dbus::Connection server = bus.connect();
    // The process id keeps test processes running at the same time from sharing a log file.
    std::string log_path =
        ::testing::TempDir() + "gatt_test_" + std::to_string(::getpid()) + ".log";
    EventLog log{log_path};
    Sessions handler;
    DescriptorWatches watches;
    GattObjects objects{server, log, device_path, handler, 23, watches};
    Client first{bus};
    Client second{bus};
};

// recv() on a non-blocking socket: the datagram's size, 0 at its end, -1
// when nothing is there.
ssize_t receive(const dbus::UnixFd& fd) {
    // Larger than any datagram here, at most 20 bytes at MTU 23; a SOCK_SEQPACKET read into a
    // smaller buffer would lose the rest and report a shorter size.
    std::uint8_t buffer[600];
    return ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
}

TEST_F(GattTest, EachStartNotifySessionGetsItsOwnSignal) {
    EXPECT_EQ(call(first, "StartNotify"), "ok");
    EXPECT_EQ(call(second, "StartNotify"), "ok");
    objects.notify({0x01});
    pump(100ms);
    // BlueZ runs its notify callback once per session: two signals each.
    EXPECT_EQ(first.values, 2);
    EXPECT_EQ(second.values, 2);
    EXPECT_EQ(call(first, "AcquireNotify"), "org.bluez.Error.InProgress: In Progress");
    EXPECT_EQ(call(second, "StopNotify"), "ok");
    objects.notify({0x02});
    pump(100ms);
    // One session is left, so one signal is added to the two from before: 3.
    EXPECT_EQ(first.values, 3);
}

TEST_F(GattTest, AnAcquiredSessionIsTheOnlyOneAndEndsWithItsSocket) {
    dbus::UnixFd socket = acquire(first);
    ASSERT_TRUE(socket);
    EXPECT_TRUE(objects.notifying());  // the instrument has a listener
    EXPECT_EQ(call(second, "StartNotify"), "org.bluez.Error.NotPermitted: Notify acquired");
    EXPECT_EQ(call(second, "AcquireNotify"), "org.bluez.Error.NotPermitted: Notify acquired");
    objects.notify({0x01, 0x02});
    objects.notify({0x03});
    pump(100ms);
    EXPECT_EQ(receive(socket), 2);
    EXPECT_EQ(receive(socket), 1);
    // -1 rather than 0: exactly two datagrams came and the session is still open.
    EXPECT_EQ(receive(socket), -1);
    EXPECT_EQ(first.values + second.values, 0);  // no signals for it

    socket.reset();  // the client releases it
    // No pump() has run since the close, so the hang-up watch has not fired; notify() itself has
    // to find the client gone and end the session.
    objects.notify({0x04});
    EXPECT_FALSE(objects.notifying());
    EXPECT_EQ(call(second, "StartNotify"), "ok");
    const std::string text = log_text();
    // Looked up as fragments, since what precedes them and the caller's bus name after "from=:"
    // differ from run to run.
    for (const char* line :
         {" call AcquireNotify /org/bluez/hci0/dev_AA_BB_CC_DD_EE_01/service000a/char000d from=:",
          " reply AcquireNotify /org/bluez/hci0/dev_AA_BB_CC_DD_EE_01/service000a/char000d\n",
          " error StartNotify /org/bluez/hci0/dev_AA_BB_CC_DD_EE_01/service000a/char000d "
          "org.bluez.Error.NotPermitted \"Notify acquired\"\n",
          " changed /org/bluez/hci0/dev_AA_BB_CC_DD_EE_01/service000a/char000d "
          "org.bluez.GattCharacteristic1 NotifyAcquired=false\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

TEST_F(GattTest, AnyonesStopNotifyOrTheLinkGoingEndsTheAcquiredSession) {
    struct Case {
        const char* name;
        std::function<void()> end;
    };
    // Sessions::stop_notify would refuse the second client, as peers is empty here; an "ok"
    // therefore means the acquired session was ended without the handler's refusal. Each case must
    // really end its session, or the next acquire() would be refused.
    const Case cases[] = {
        {"another client's StopNotify", [&] { EXPECT_EQ(call(second, "StopNotify"), "ok"); }},
        {"the link goes", [&] { objects.end_acquired(); }},
    };
    for (const Case& c : cases) {
        dbus::UnixFd socket = acquire(first);
        c.end();
        EXPECT_EQ(receive(socket), 0) << c.name;  // the end of the socket
        EXPECT_FALSE(objects.notifying()) << c.name;
    }
}

TEST_F(GattTest, NoNotificationIsLongerThanTheMtuAllows) {
    // At MTU 23 a notification carries 20 bytes: the ATT layer cuts the rest.
    Bytes long_value(25);
    for (std::size_t i = 0; i < long_value.size(); ++i)
        long_value[i] = static_cast<std::uint8_t>(i);
    // 23 - 3 = 20, so the bytes 0x00 to 0x13 remain and 0x14 to 0x18 are cut.
    const Bytes first_20(long_value.begin(), long_value.begin() + 20);

    EXPECT_EQ(call(first, "StartNotify"), "ok");
    objects.notify(long_value);
    pump(100ms);
    EXPECT_EQ(first.last_value, first_20);
    EXPECT_EQ(call(first, "StopNotify"), "ok");

    dbus::UnixFd socket = acquire(second);
    // Sizes 25, 20 and 1 cover a value over the limit, one exactly at it and one below; they must
    // arrive as 20, 20 and 1, each in a datagram of its own.
    objects.notify(long_value);
    objects.notify(first_20);
    objects.notify({0x07});
    EXPECT_EQ(receive(socket), 20);
    EXPECT_EQ(receive(socket), 20);
    EXPECT_EQ(receive(socket), 1);
    // The newline straight after 13 shows that the log holds the shortened value, not the one
    // passed in.
    EXPECT_NE(log_text().find(" notify " + std::string(notify_path) + " " +
                              "000102030405060708090a0b0c0d0e0f10111213\n"),
              std::string::npos);
}

// BlueZ counts a StartNotify session from the call on, before its CCC write
// is done and Notifying turns true: AcquireNotify answers InProgress then.
TEST_F(GattTest, AcquireNotifyIsRefusedWhileAnotherStartNotifyIsUnderWay) {
    handler.hold_starts = true;
    // Sent by hand because call() would wait for an answer that comes only after the test releases
    // held_start.
    dbus::Message request =
        first.connection.new_method_call("org.bluez", notify_path, characteristic, "StartNotify");
    std::optional<dbus::Message> started;
    dbus::Slot pending = first.connection.call_async(
        request, [&](dbus::Message& m) { started = m; }, 5s);
    for (int i = 0; i < 500 && !handler.held_start; ++i) pump(10ms);
    ASSERT_TRUE(handler.held_start);
    EXPECT_FALSE(objects.notifying());

    EXPECT_EQ(call(second, "AcquireNotify"), "org.bluez.Error.InProgress: In Progress");

    // The subscription fails: no session is left, and the socket is handed out.
    handler.held_start->fail(dbus::Error("org.bluez.Error.Failed", "subscription failed"));
    // Lets go of the test's own reference, so that the finished call is not kept alive here.
    handler.held_start.reset();
    for (int i = 0; i < 500 && !started; ++i) pump(10ms);
    ASSERT_TRUE(started);
    EXPECT_TRUE(started->is_error());
    dbus::UnixFd socket = acquire(second);
    EXPECT_TRUE(socket);
}

// BlueZ watches the socket: a client closing its end ends the session
// at once, with no notification or call needed to notice it.
TEST_F(GattTest, AClosedSocketEndsTheAcquiredSessionAtOnce) {
    dbus::UnixFd socket = acquire(first);
    ASSERT_TRUE(socket);
    socket.reset();
    // Only the hang-up watch can end the session here, and it is pump() that polls and dispatches
    // it.
    pump(100ms);
    EXPECT_FALSE(objects.notifying());
    EXPECT_NE(log_text().find(" NotifyAcquired=false\n"), std::string::npos);
}

// BlueZ's sendmsg() on the non-blocking socket fails when it is full: the
// notification is lost and the next one is tried at once.
TEST_F(GattTest, AFullSocketDropsTheNotificationAtOnce) {
    dbus::UnixFd socket = acquire(first);
    ASSERT_TRUE(socket);
    constexpr int sent = 2000;  // far more than the socket holds
    int tried = 0;
    const auto start = std::chrono::steady_clock::now();
    // Nothing reads the socket meanwhile. Were notify() to wait for room, the 3 s limit would end
    // the loop with tried below 2000.
    while (tried < sent && std::chrono::steady_clock::now() - start < 3s) {
        objects.notify({static_cast<std::uint8_t>(tried)});
        ++tried;
    }
    EXPECT_EQ(tried, sent) << "notifications waited for room";

    bool writable = false;
    objects.when_writable([&] { writable = true; });
    // The socket is still full, so the callback has to be kept; it runs from pump() after the
    // reads below have made room.
    EXPECT_FALSE(writable);
    int received = 0;
    while (receive(socket) == 1) ++received;
    pump(50ms);
    EXPECT_TRUE(writable);

    const std::string text = log_text();
    int dropped = 0;
    for (auto at = text.find(" event notify-dropped "); at != std::string::npos;
         at = text.find(" event notify-dropped ", at + 1)) {
        ++dropped;
    }
    EXPECT_GT(dropped, 0);
    // Each notification is either received or logged as dropped: if 300 were read, 1700 lines must
    // be in the log.
    EXPECT_EQ(received + dropped, tried);
}

}  // namespace
}  // namespace gustwick::sim
