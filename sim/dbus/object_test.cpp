/*
 * Runs a D-Bus server and a client over a private bus in one thread and checks what the client
 * gets for method calls, property access, introspection, signals, timeouts and cancelled calls.
 * The fixture exports one object whose handlers and getters use fixture fields, so a test can
 * change a field and look at the next reply. A call is queued first; both connections are then
 * dispatched in turn until the reply callback fills an optional or a deadline passes. Tests that
 * need a kept, cancelled or throwing callback drive the connections themselves instead of using
 * the blocking helper.
 */
#include "sim/dbus/object.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "tests/fakes/private_bus.h"

namespace gustwick::sim::dbus {
namespace {

using namespace std::chrono_literals;
using Dict = std::map<std::string, Variant>;

constexpr const char* service = "org.gustwick.Test";
constexpr const char* interface = "org.gustwick.Test1";

// A server exporting one object and a client calling it, both dispatched
// from this thread.
class ObjectTest : public ::testing::Test {
protected:
    // Runs before each test body, so the object is complete when the first request goes out.
    // Handlers that capture this see the fields as they are at dispatch time.
    ObjectTest() {
        server_.request_name(service);
        manager_ = server_.add_object_manager("/");
        // The two names label the input and the output argument; the introspection test looks for
        // both.
        object_.method(interface, "Echo", "s", "s", {"text", "echo"}, [](Call call) {
            call.reply(std::get<0>(std::tuple{call.read<std::string>()}));
        });
        object_.method(interface, "Sender", "", "s", [](Call call) { call.reply(call.sender()); });
        // Stores the call and returns without answering. The request stays open until a test
        // replies through held_ or the client's timeout ends it.
        object_.method(interface, "Later", "", "", [this](Call call) { held_ = call; });
        object_.method(interface, "Refuse", "", "",
                       [](Call) { throw Error("org.bluez.Error.NotReady", "Resource Not Ready"); });
        object_.method(interface, "Crash", "", "",
                       [](Call) -> void { throw std::runtime_error("broken handler"); });
        object_.property<std::int16_t>(interface, "RSSI", [this] { return rssi_; });
        object_.property<std::vector<std::string>>(
            interface, "Flags", [] { return std::vector<std::string>{"notify"}; });
        // The setter throws before it assigns, so a refused set leaves powered_ as it was.
        object_.writable_property<bool>(
            interface, "Powered", [this] { return powered_; },
            [this](bool on) {
                if (refuse_set_) throw Error("org.bluez.Error.Busy", "Operation in progress");
                powered_ = on;
            });
        object_.finish();
    }

    // Dispatches both ends until `done` or 5 s pass.
    bool pump(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Tested before any dispatching, so a condition that already holds returns at once, and
        // tested again after each round.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            bool busy = false;
            while (server_.process()) busy = true;
            while (client_.process()) busy = true;
            // A message handled on one side may have queued work for the other, so the loop sleeps
            // only after a round in which neither had anything to do.
            if (busy) continue;
            // Waits on both sockets together, but for 10 ms at most: the deadline and a call's own
            // timeout must be looked at again even when no data arrives.
            pollfd fds[] = {{server_.fd(), server_.events(), 0},
                            {client_.fd(), client_.events(), 0}};
            ::poll(fds, 2, 10);
        }
        return true;
    }

    // Calls `member` and dispatches until the reply (or error reply) arrives.
    Message call(const std::string& path, const std::string& on, const std::string& member,
                 const std::function<void(Message&)>& arguments = {},
                 std::chrono::milliseconds timeout = 5s) {
        Message request = client_.new_method_call(service, path, on, member);
        if (arguments) arguments(request);
        // Declared before pending, so it outlives the slot whose callback writes to it by
        // reference.
        std::optional<Message> reply;
        Slot pending = client_.call_async(
            request, [&](Message& answer) { reply = answer; }, timeout);
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. If the wait fails, the caller gets an empty Message.
        EXPECT_TRUE(pump([&] { return reply.has_value(); })) << member;
        return reply ? *reply : Message();
    }

    // The order of these members matters: the bus comes before its connections, and object_ needs
    // server_ to exist. Destruction runs the other way round, so a kept call and the object go
    // before the connections, and the bus goes last.
    platform::bluez::testing::PrivateBus bus_;
    Connection server_ = bus_.connect();
    Connection client_ = bus_.connect();
    Slot manager_;
    Object object_{server_, "/org/gustwick/thing"};
    std::optional<Call> held_;
    std::int16_t rssi_ = -60;
    bool powered_ = false;
    bool refuse_set_ = false;
};

TEST_F(ObjectTest, MethodsAnswerWithResultsAndSeeTheirSender) {
    Message echo =
        call(object_.path(), interface, "Echo", [](Message& m) { m << std::string("hello"); });
    ASSERT_FALSE(echo.is_error());
    EXPECT_EQ(echo.read<std::string>(), "hello");

    Message sender = call(object_.path(), interface, "Sender");
    EXPECT_EQ(sender.read<std::string>(), client_.unique_name());
}

TEST_F(ObjectTest, ACallKeptByItsHandlerIsAnsweredLaterOnce) {
    Message request = client_.new_method_call(service, object_.path(), interface, "Later");
    std::optional<Message> reply;
    Slot pending = client_.call_async(
        request, [&](Message& answer) { reply = answer; }, 5s);
    // Waits for the handler, not for a reply: keeping a call must not answer it.
    ASSERT_TRUE(pump([&] { return held_.has_value(); }));
    EXPECT_FALSE(reply.has_value());
    // Copies share the answered state. The first answer, given through the copy, returns true; the
    // second, through held_, returns false.
    Call copy = *held_;
    EXPECT_TRUE(copy.fail(Error("org.bluez.Error.Failed", "Operation aborted")));
    EXPECT_FALSE(held_->reply());  // answered already, by the copy
    ASSERT_TRUE(pump([&] { return reply.has_value(); }));
    ASSERT_TRUE(reply->is_error());
    EXPECT_EQ(reply->error().text(), "org.bluez.Error.Failed: Operation aborted");
}

TEST_F(ObjectTest, WhatAHandlerThrowsBecomesTheErrorReply) {
    struct Case {
        const char* member;
        const char* text;
    };
    // An Error keeps its own name and text, while a plain exception gets the general Failed name
    // with what() as its text.
    for (const Case& entry : {Case{"Refuse", "org.bluez.Error.NotReady: Resource Not Ready"},
                              Case{"Crash", "org.freedesktop.DBus.Error.Failed: broken handler"}}) {
        Message reply = call(object_.path(), interface, entry.member);
        ASSERT_TRUE(reply.is_error()) << entry.member;
        EXPECT_EQ(reply.error().text(), entry.text);
    }
    // Arguments of the wrong signature never reach the handler.
    Message wrong = call(object_.path(), interface, "Echo", [](Message& m) { m << true; });
    // The body has signature b where Echo declares s.
    ASSERT_TRUE(wrong.is_error());
    EXPECT_EQ(wrong.error().name(), "org.freedesktop.DBus.Error.InvalidArgs");
}

TEST_F(ObjectTest, PropertiesAndManagedObjectsReadTheGettersNow) {
    // Assigned after the object was finished, so reading -42 instead of the initial -60 shows that
    // no value was stored at registration.
    rssi_ = -42;
    Message get = call(object_.path(), "org.freedesktop.DBus.Properties", "Get",
                       [](Message& m) { m << std::string(interface) << std::string("RSSI"); });
    EXPECT_EQ(get.read<Variant>().get<std::int16_t>(), -42);

    // Asked at the root path, where the fixture put the object manager, not at the object's own
    // path.
    Message managed = call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
    // Nested as path, then interface, then property name, then value.
    const auto objects = managed.read<std::map<ObjectPath, std::map<std::string, Dict>>>();
    const Dict& properties = objects.at(ObjectPath(object_.path())).at(interface);
    EXPECT_EQ(properties.at("RSSI").get<std::int16_t>(), -42);
    EXPECT_EQ(properties.at("Flags").get<std::vector<std::string>>(),
              std::vector<std::string>{"notify"});
}

TEST_F(ObjectTest, PropertiesSetReachesOnlyAWritablePropertyWithItsType) {
    struct Case {
        const char* what;
        const char* property;
        Variant value;
        bool refuse;
        const char* error;  // nullptr: the set succeeds
        bool powered_after;
    };
    // The cases depend on their order, since powered_ carries over. The first makes it true, the
    // three failures must leave it true, and the last makes it false, so a refusal does not block
    // a later set.
    const std::vector<Case> cases{
        {"writable", "Powered", Variant(true), false, nullptr, true},
        {"setter refuses", "Powered", Variant(false), true, "org.bluez.Error.Busy", true},
        {"wrong type", "Powered", Variant(std::string("off")), false,
         "org.freedesktop.DBus.Error.InvalidArgs", true},
        {"read-only", "RSSI", Variant(std::int16_t{-1}), false,
         "org.freedesktop.DBus.Error.PropertyReadOnly", true},
        {"writable again", "Powered", Variant(false), false, nullptr, false},
    };
    for (const Case& entry : cases) {
        // Assigned for every case, so the refusal ends with the case that asked for it.
        refuse_set_ = entry.refuse;
        Message set =
            call(object_.path(), "org.freedesktop.DBus.Properties", "Set", [&](Message& m) {
                m << std::string(interface) << std::string(entry.property) << entry.value;
            });
        if (entry.error == nullptr) {
            EXPECT_FALSE(set.is_error()) << entry.what << ": " << set.error().text();
        } else {
            ASSERT_TRUE(set.is_error()) << entry.what;
            EXPECT_EQ(set.error().name(), entry.error) << entry.what;
        }
        EXPECT_EQ(powered_, entry.powered_after) << entry.what;
        // Reads the value back over the bus as well, so the field and what a client sees are both
        // checked, after failures too.
        Message get =
            call(object_.path(), "org.freedesktop.DBus.Properties", "Get",
                 [](Message& m) { m << std::string(interface) << std::string("Powered"); });
        EXPECT_EQ(get.read<Variant>().get<bool>(), entry.powered_after) << entry.what;
    }
    // The read-only case tried to write -1.
    EXPECT_EQ(rssi_, -60);
}

TEST_F(ObjectTest, IntrospectNamesTheArgumentsAndPromisesPropertyChanges) {
    Message reply = call(object_.path(), "org.freedesktop.DBus.Introspectable", "Introspect");
    const std::string xml = reply.read<std::string>();
    // Looks for fragments instead of comparing the whole text, so the order of the elements is
    // left open.
    for (const char* expected : {R"(<arg type="s" name="text" direction="in"/>)",
                                 R"(<arg type="s" name="echo" direction="out"/>)",
                                 R"(<arg type="s" direction="out"/>)",  // Sender: no names
                                 R"(<property name="Powered" type="b" access="readwrite">)",
                                 R"(<property name="RSSI" type="n" access="read">)"}) {
        EXPECT_NE(xml.find(expected), std::string::npos) << expected << "\n" << xml;
    }
    // Their owner emits PropertiesChanged: no annotation says otherwise.
    EXPECT_EQ(xml.find("EmitsChangedSignal"), std::string::npos) << xml;
}

TEST_F(ObjectTest, InterfacesAddedCarriesTheCurrentProperties) {
    std::optional<Message> added;
    // The match is in place before the signal is emitted; a signal sent earlier would not be
    // delivered to this client.
    Slot match = client_.add_match(
        "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
        [&](Message& signal) { added = signal; });
    // Only the interface name is passed. The property values in the signal come from the getters,
    // hence the initial -60 below.
    server_.emit_interfaces_added(object_.path(), {interface});
    ASSERT_TRUE(pump([&] { return added.has_value(); }));
    EXPECT_EQ(added->read<ObjectPath>(), object_.path());
    // Reading continues after the path taken above, so the two reads must stay in this order.
    const auto interfaces = added->read<std::map<std::string, Dict>>();
    EXPECT_EQ(interfaces.at(interface).at("RSSI").get<std::int16_t>(), -60);
}

TEST_F(ObjectTest, AnUnansweredCallTimesOutAsAnErrorReply) {
    // Later never answers, so the 100 ms limit ends the call, well within the 5 s that the helper
    // waits for a reply.
    Message reply = call(object_.path(), interface, "Later", {}, 100ms);
    ASSERT_TRUE(reply.is_error());
    EXPECT_EQ(reply.error().name(), "org.freedesktop.DBus.Error.NoReply");
}

TEST_F(ObjectTest, ACancelledCallNeverRunsItsHandler) {
    bool ran = false;
    Message request = client_.new_method_call(service, object_.path(), interface, "Echo");
    request << std::string("x");
    Slot pending = client_.call_async(
        request, [&](Message&) { ran = true; }, 5s);
    // Dropped before anything is dispatched. What must not run is the client's reply callback; the
    // test does not check whether Echo itself runs on the server.
    pending.reset();
    bool echoed = false;
    Message second = client_.new_method_call(service, object_.path(), interface, "Echo");
    second << std::string("y");
    // The second call acts as a fence: it follows the first on the same connection, so once its
    // reply is in, a reply to the first would have been seen too.
    Slot next = client_.call_async(
        second, [&](Message&) { echoed = true; }, 5s);
    ASSERT_TRUE(pump([&] { return echoed; }));
    EXPECT_FALSE(ran);
}

TEST_F(ObjectTest, AnExceptionFromAMatchHandlerComesOutOfProcess) {
    Slot match = client_.add_match("type='signal',interface='org.gustwick.Test1'",
                                   [](Message&) { throw std::runtime_error("listener failed"); });
    Message signal = server_.new_signal(object_.path(), interface, "Ping");
    server_.send(signal);
    // The loop below dispatches only the client, so the signal has to leave the server here.
    server_.flush();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool thrown = false;
    // Written out instead of using pump, because the exception must be caught around the client's
    // process(), where it surfaces.
    while (!thrown && std::chrono::steady_clock::now() < deadline) {
        try {
            if (!client_.process()) {
                pollfd fd{client_.fd(), client_.events(), 0};
                ::poll(&fd, 1, 10);
            }
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "listener failed");
            thrown = true;
        }
    }
    EXPECT_TRUE(thrown);
}

}  // namespace
}  // namespace gustwick::sim::dbus
