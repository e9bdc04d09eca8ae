// One connection to a D-Bus bus, and the slots that keep a subscription, a
// pending call or an exported object alive on it.
//
// No thread of its own: messages are dispatched, and handlers run, only
// inside process(), on the thread that calls it. Poll fd() for events() with
// poll_timeout() between calls. An exception thrown by a handler never
// enters sd-bus: it is kept and rethrown from the process() that ran it.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gustwick/platform/dbus/message.h"

namespace gustwick::platform::dbus {

using MessageHandler = std::function<void(Message&)>;

// Keeps what it was returned for (a match, a pending call, an object's
// interface) registered while it lives; unregisters it when destroyed.
class Slot {
public:
    Slot();
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // Takes over a slot sd-bus handed out without a callback of ours (an
    // object's vtable).
    static Slot adopt(sd_bus_slot* slot);

    void reset();
    explicit operator bool() const { return slot_ != nullptr; }

    // Internal: what a callback slot hands to sd-bus as its userdata.
    struct Callback;

private:
    friend class Connection;
    Slot(sd_bus_slot* slot, std::unique_ptr<Callback> callback);
    explicit Slot(sd_bus_slot* slot);

    sd_bus_slot* slot_ = nullptr;
    std::unique_ptr<Callback> callback_;  // released after the slot that refers to it
};

class Connection {
public:
    using Milliseconds = std::chrono::milliseconds;

    // The system bus (DBUS_SYSTEM_BUS_ADDRESS when set).
    static Connection system();
    // The address system() tries: DBUS_SYSTEM_BUS_ADDRESS when set, else
    // sd-bus's default.
    static std::string system_address();
    // A bus by its address, as a client that says Hello.
    static Connection at_address(const std::string& address);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sd_bus* raw() const;
    // Our unique name on the bus (":1.42").
    std::string unique_name() const;
    // Bounds the calls sd-bus makes on our behalf and blocking calls made
    // without a timeout of their own (AddMatch, RequestName).
    void set_default_timeout(Milliseconds timeout);

    Message new_method_call(const std::string& destination, const std::string& path,
                            const std::string& interface, const std::string& member);
    Message new_signal(const std::string& path, const std::string& interface,
                       const std::string& member);
    void send(Message& message);
    // Waits for the reply without dispatching anything else; Error when
    // the call fails or times out.
    Message call(Message& message, Milliseconds timeout);
    // Runs `handler` from process() with the reply, an error reply or a
    // timeout (as an error reply); destroying the slot cancels the call.
    [[nodiscard]] Slot call_async(Message& message, MessageHandler handler, Milliseconds timeout);
    // Runs `handler` for every message matching `rule`.
    [[nodiscard]] Slot add_match(const std::string& rule, MessageHandler handler);
    // org.freedesktop.DBus.ObjectManager for the objects at and below `path`.
    [[nodiscard]] Slot add_object_manager(const std::string& path);
    void request_name(const std::string& name);
    void release_name(const std::string& name);
    void emit_interfaces_added(const std::string& path, const std::vector<std::string>& interfaces);
    void emit_interfaces_removed(const std::string& path,
                                 const std::vector<std::string>& interfaces);

    // The event loop's side.
    int fd() const;
    short events() const;
    // How long poll() may wait before process() has work of its own; -1: no bound.
    int poll_timeout_ms() const;
    // Dispatches at most one message; true when it did something. Error when
    // the connection failed (it is then closed for good).
    bool process();
    void flush();

    // Internal: where handlers leave an exception for process() to rethrow.
    struct State;

private:
    explicit Connection(sd_bus* bus);

    std::unique_ptr<State> state_;
};

}  // namespace gustwick::platform::dbus
