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
#include <sstream>

#include "tests/fakes/private_bus.h"

namespace gustwick::sim {
namespace {

using namespace std::chrono_literals;
using Options = std::map<std::string, dbus::Variant>;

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
        peers.insert(sender);
        objects->set_sessions(peers.size());
        reply->ok();
    }
    void stop_notify(Characteristic, std::shared_ptr<Reply<>> reply,
                     const std::string& sender) override {
        if (peers.erase(sender) == 0) {
            reply->fail(dbus::Error("org.bluez.Error.Failed", "No notify session started"));
            return;
        }
        objects->set_sessions(peers.size());
        reply->ok();
    }
    std::set<std::string> peers;
    GattObjects* objects = nullptr;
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
                  if (changed.contains("Value")) ++values;
              })) {}
    dbus::Connection connection;
    dbus::Slot match;
    int values = 0;
};

class GattTest : public ::testing::Test {
protected:
    GattTest() {
        server.request_name("org.bluez");
        handler.objects = &objects;
    }
    ~GattTest() override { std::remove(log_path.c_str()); }

    void pump(std::chrono::milliseconds duration) {
        const auto until = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < until) {
            bool busy = false;
            for (dbus::Connection* c : {&server, &first.connection, &second.connection}) {
                while (c->process()) busy = true;
            }
            if (busy) continue;
            pollfd fds[] = {{server.fd(), server.events(), 0},
                            {first.connection.fd(), first.connection.events(), 0},
                            {second.connection.fd(), second.connection.events(), 0}};
            ::poll(fds, 3, 5);
        }
    }

    // Calls `method` on char000d from `client`; the error's name and text,
    // or "ok" with the reply kept in `reply`.
    std::string call(Client& client, const std::string& method,
                     std::optional<dbus::Message>* reply = nullptr) {
        dbus::Message request =
            client.connection.new_method_call("org.bluez", notify_path, characteristic, method);
        if (method == "AcquireNotify") request << Options{};
        std::optional<dbus::Message> answer;
        dbus::Slot pending = client.connection.call_async(
            request, [&](dbus::Message& m) { answer = m; }, 5s);
        for (int i = 0; i < 500 && !answer; ++i) pump(10ms);
        if (!answer) return "no answer";
        if (answer->is_error()) return answer->error().text();
        if (reply != nullptr) *reply = answer;
        return "ok";
    }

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
        log.flush();
        std::ifstream in(log_path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    platform::bluez::testing::PrivateBus bus;
    dbus::Connection server = bus.connect();
    std::string log_path =
        ::testing::TempDir() + "gatt_test_" + std::to_string(::getpid()) + ".log";
    EventLog log{log_path};
    Sessions handler;
    GattObjects objects{server, log, device_path, handler};
    Client first{bus};
    Client second{bus};
};

// recv() on a non-blocking socket: the datagram's size, 0 at its end, -1
// when nothing is there.
ssize_t receive(const dbus::UnixFd& fd) {
    std::uint8_t buffer[64];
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
    EXPECT_EQ(receive(socket), -1);
    EXPECT_EQ(first.values + second.values, 0);  // no signals for it

    socket.reset();  // the client releases it
    objects.notify({0x04});
    EXPECT_FALSE(objects.notifying());
    EXPECT_EQ(call(second, "StartNotify"), "ok");
    const std::string text = log_text();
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

}  // namespace
}  // namespace gustwick::sim
