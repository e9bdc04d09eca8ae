// An object exported on a connection: methods and read-only properties on
// one or more interfaces, answered through sd-bus's object vtables (which
// also give Introspect, org.freedesktop.DBus.Properties and, under an object
// manager, GetManagedObjects and InterfacesAdded/Removed).
//
// Declare every method and property, then finish(); the object is visible on
// the bus from then until it is destroyed. Handlers run inside
// Connection::process(). A handler may answer at once or keep the Call and
// answer later; an Error it throws becomes the error reply, any other
// exception org.freedesktop.DBus.Error.Failed. Nothing it throws enters sd-bus.
// The same holds for property getters and setters (Properties.Set).
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gustwick/platform/dbus/connection.h"

namespace gustwick::sim::dbus {

// The simulator's D-Bus is our layer plus the object export: the layer's
// names (Message, Error, Variant...) are found here too.
using namespace gustwick::platform::dbus;

// A method call being handled. Copies share the call; it can be answered
// once, by whichever copy answers first.
class Call {
public:
    explicit Call(Message message);

    Message& message() { return state_->message; }
    std::string sender() const { return std::string(state_->message.sender()); }
    std::string path() const { return std::string(state_->message.path()); }

    // The arguments, in order.
    template <typename... T>
    auto read() {
        return state_->message.template read<T...>();
    }

    bool answered() const { return state_->answered; }
    // Answers with these results; false when it was answered before or the
    // answer could not be sent (the caller's connection is gone).
    template <typename... Results>
    bool reply(const Results&... results) {
        return reply_with([&](Message& reply) { reply.append(results...); });
    }
    bool reply_with(const std::function<void(Message&)>& fill);
    bool fail(const Error& error);

private:
    struct State {
        Message message;
        bool answered = false;
    };
    std::shared_ptr<State> state_;
};

class Object {
public:
    using MethodHandler = std::function<void(Call)>;
    // Appends the property's value to the message.
    using PropertyGetter = std::function<void(Message&)>;
    // Reads the property's new value from the message (Properties.Set).
    using PropertySetter = std::function<void(Message&)>;

    Object(Connection& connection, std::string path);
    ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    const std::string& path() const { return path_; }
    Connection& connection() const { return connection_; }

    Object& method(const std::string& interface, const std::string& name,
                   const std::string& in_signature, const std::string& out_signature,
                   MethodHandler handler);
    // The same, with the arguments' names that Introspect shows (the
    // inputs', then the outputs').
    Object& method(const std::string& interface, const std::string& name,
                   const std::string& in_signature, const std::string& out_signature,
                   const std::vector<std::string>& argument_names, MethodHandler handler);
    Object& property(const std::string& interface, const std::string& name,
                     const std::string& signature, PropertyGetter getter);
    template <typename T, typename Getter>
    Object& property(const std::string& interface, const std::string& name, Getter getter) {
        return property(
            interface, name, Codec<T>::signature(),
            [getter = std::move(getter)](Message& reply) { reply << static_cast<T>(getter()); });
    }
    // A property that Properties.Set may also change: `setter` gets the new
    // value (sd-bus has checked its type); the reply follows once it returns.
    Object& writable_property(const std::string& interface, const std::string& name,
                              const std::string& signature, PropertyGetter getter,
                              PropertySetter setter);
    template <typename T, typename Getter, typename Setter>
    Object& writable_property(const std::string& interface, const std::string& name, Getter getter,
                              Setter setter) {
        return writable_property(
            interface, name, Codec<T>::signature(),
            [getter = std::move(getter)](Message& reply) { reply << static_cast<T>(getter()); },
            [setter = std::move(setter)](Message& value) { setter(value.read<T>()); });
    }
    // Exports what was declared.
    void finish();

    // Internal: one interface's declarations and its sd-bus vtable.
    struct Interface;

private:
    Connection& connection_;
    std::string path_;
    std::map<std::string, std::unique_ptr<Interface>> interfaces_;
    std::list<Slot> slots_;
};

}  // namespace gustwick::sim::dbus
