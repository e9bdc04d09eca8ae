/*
 * Exports C++ handlers as D-Bus objects through sd-bus vtables. Declarations gather per interface
 * in an Interface; finish() turns each into a vtable and registers it with the Interface as
 * userdata. sd-bus then calls run_method, get_property or set_property, which find the declaration
 * by name and run its handler, with exceptions turned into error replies. A method's answer goes
 * out through Call, whose copies share one answered flag. sd-bus keeps pointers into the
 * Interface, so everything must be declared before finish() and stay in place until the slots are
 * gone.
 */
#include "sim/dbus/object.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <vector>

namespace gustwick::sim::dbus {

// Held by unique_ptr, so its address stays fixed; sd-bus hands that address back to the callbacks.
struct Object::Interface {
    struct Method {
        std::string name, in_signature, out_signature;
        MethodHandler handler;
        std::string names;  // each argument's name and a NUL, as sd-bus reads them
    };
    struct Property {
        std::string name, signature;
        PropertyGetter getter;
        PropertySetter setter;  // empty: read-only
    };
    std::string name;
    // deques: the vtable points into the strings, so elements never move.
    std::deque<Method> methods;
    std::deque<Property> properties;
    // sd-bus reads this array in place instead of copying it, so it must not grow once registered.
    std::vector<sd_bus_vtable> vtable;
};

namespace {

// The result is always negative, which is how sd-bus recognises a failed callback; -EIO stands in
// if sd_bus_error_set gives no negative code.
int fail_with(sd_bus_error* error, const char* name, const char* message) {
    const int result = sd_bus_error_set(error, name, message);
    return result < 0 ? result : -EIO;
}

// Runs a vtable callback's body; whatever it throws becomes the error sd-bus
// answers with, and never unwinds into sd-bus.
template <typename Body>
int answering(sd_bus_error* error, Body&& body) {
    try {
        // Error is caught ahead of std::exception so that the reply carries its own D-Bus name
        // instead of the general Failed.
        return body();
    } catch (const Error& failure) {
        return fail_with(error, failure.name().c_str(), failure.message().c_str());
    } catch (const std::exception& failure) {
        return fail_with(error, "org.freedesktop.DBus.Error.Failed", failure.what());
    } catch (...) {
        return fail_with(error, "org.freedesktop.DBus.Error.Failed", "unknown failure");
    }
}

// Serves every method of an interface. The entries' offsets are zero, so userdata is exactly the
// Interface passed in finish().
int run_method(sd_bus_message* message, void* userdata, sd_bus_error* error) {
    auto* interface = static_cast<Object::Interface*>(userdata);
    const char* member = sd_bus_message_get_member(message);
    return answering(error, [&] {
        for (auto& method : interface->methods) {
            if (member != nullptr && method.name == member) {
                method.handler(Call(Message::ref(message)));
                // 1 tells sd-bus that the message is handled, even if the handler only kept the
                // Call and will answer later.
                return 1;
            }
        }
        return fail_with(error, "org.freedesktop.DBus.Error.UnknownMethod", "Unknown method");
    });
}

int get_property(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/,
                 const char* property, sd_bus_message* reply, void* userdata, sd_bus_error* error) {
    auto* interface = static_cast<Object::Interface*>(userdata);
    return answering(error, [&] {
        for (auto& entry : interface->properties) {
            if (property != nullptr && entry.name == property) {
                // sd-bus owns this message, hence ref() here, where reply_with() adopts the
                // message it created itself.
                Message wrapped = Message::ref(reply);
                entry.getter(wrapped);
                return 1;
            }
        }
        return fail_with(error, "org.freedesktop.DBus.Error.UnknownProperty", "Unknown property");
    });
}

int set_property(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/,
                 const char* property, sd_bus_message* value, void* userdata, sd_bus_error* error) {
    auto* interface = static_cast<Object::Interface*>(userdata);
    return answering(error, [&] {
        for (auto& entry : interface->properties) {
            // A property without a setter is passed over and ends in the PropertyReadOnly error,
            // so an empty std::function is never called.
            if (property != nullptr && entry.name == property && entry.setter) {
                Message wrapped = Message::ref(value);
                entry.setter(wrapped);
                return 1;
            }
        }
        return fail_with(error, "org.freedesktop.DBus.Error.PropertyReadOnly",
                         "Property is not writable");
    });
}

sd_bus_vtable blank_entry() {
    sd_bus_vtable entry;
    std::memset(&entry, 0, sizeof entry);  // unused parts of the union must be zero
    return entry;
}

}  // namespace

Call::Call(Message message) : state_(std::make_shared<State>()) {
    state_->message = std::move(message);
}

bool Call::reply_with(const std::function<void(Message&)>& fill) {
    if (state_->answered) return false;
    // Set before anything can fail: if building or sending the reply goes wrong, a second attempt
    // still gets false.
    state_->answered = true;
    // The caller asked for no reply. The call counts as answered, and `fill` does not run.
    if (sd_bus_message_get_expect_reply(state_->message.raw()) <= 0) return true;
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_return(state_->message.raw(), &raw) < 0) return false;
    Message reply = Message::adopt(raw);
    fill(reply);
    // With a null bus, sd-bus sends on the connection the message belongs to; the null cookie says
    // that no answer is awaited.
    return sd_bus_send(nullptr, reply.raw(), nullptr) >= 0;
}

bool Call::fail(const Error& error) {
    if (state_->answered) return false;
    state_->answered = true;
    if (sd_bus_message_get_expect_reply(state_->message.raw()) <= 0) return true;
    // The text goes through "%s" so that a percent sign in it is not taken as a format.
    return sd_bus_reply_method_errorf(state_->message.raw(), error.name().c_str(), "%s",
                                      error.message().c_str()) >= 0;
}

Object::Object(Connection& connection, std::string path)
    : connection_(connection), path_(std::move(path)) {}

// Defaulted here because Interface is incomplete in the header. slots_ is declared last and so
// destroyed first, while the vtables and strings that sd-bus points to still exist.
Object::~Object() = default;

Object& Object::method(const std::string& interface, const std::string& name,
                       const std::string& in_signature, const std::string& out_signature,
                       MethodHandler handler) {
    auto& entry = interfaces_[interface];
    // The first declaration on an interface creates it; later ones add to it.
    if (!entry) entry = std::make_unique<Interface>(Interface{interface, {}, {}, {}});
    entry->methods.push_back({name, in_signature, out_signature, std::move(handler), {}});
    return *this;
}

Object& Object::method(const std::string& interface, const std::string& name,
                       const std::string& in_signature, const std::string& out_signature,
                       const std::vector<std::string>& argument_names, MethodHandler handler) {
    method(interface, name, in_signature, out_signature, std::move(handler));
    std::string& names = interfaces_[interface]->methods.back().names;
    // {"address", "value"} becomes "address", NUL, "value", NUL: 14 characters, with the string's
    // own terminator after them. An empty list leaves `names` empty, and finish() then sets no
    // names.
    for (const std::string& argument : argument_names) {
        names += argument;
        names += '\0';
    }
    return *this;
}

Object& Object::property(const std::string& interface, const std::string& name,
                         const std::string& signature, PropertyGetter getter) {
    auto& entry = interfaces_[interface];
    if (!entry) entry = std::make_unique<Interface>(Interface{interface, {}, {}, {}});
    entry->properties.push_back({name, signature, std::move(getter), {}});
    return *this;
}

Object& Object::writable_property(const std::string& interface, const std::string& name,
                                  const std::string& signature, PropertyGetter getter,
                                  PropertySetter setter) {
    property(interface, name, signature, std::move(getter));
    // back() is the property that the call above has just added.
    interfaces_[interface]->properties.back().setter = std::move(setter);
    return *this;
}

// Each interface gets its own vtable and slot. Two methods and one property make five entries:
// start, the methods, the property, end.
void Object::finish() {
    for (auto& [name, interface] : interfaces_) {
        auto& vtable = interface->vtable;
        vtable.clear();
        sd_bus_vtable start = blank_entry();
        start.type = _SD_BUS_VTABLE_START;
        // Lets sd-bus step through the array by the entry size this code was compiled with.
        start.x.start.element_size = sizeof(sd_bus_vtable);
        start.x.start.vtable_format_reference = &sd_bus_object_vtable_format;
        start.x.start.features = _SD_BUS_VTABLE_PARAM_NAMES;  // methods may name arguments
        vtable.push_back(start);
        for (const auto& method : interface->methods) {
            sd_bus_vtable entry = blank_entry();
            entry.type = _SD_BUS_VTABLE_METHOD;
            // Without this flag sd-bus may refuse callers that lack privileges.
            entry.flags = SD_BUS_VTABLE_UNPRIVILEGED;
            // Borrowed pointers: the strings live in the deque's elements, which stay put for as
            // long as the Interface does.
            entry.x.method.member = method.name.c_str();
            entry.x.method.signature = method.in_signature.c_str();
            entry.x.method.result = method.out_signature.c_str();
            entry.x.method.handler = &run_method;
            if (!method.names.empty()) entry.x.method.names = method.names.c_str();
            vtable.push_back(entry);
        }
        for (const auto& property : interface->properties) {
            sd_bus_vtable entry = blank_entry();
            entry.type = _SD_BUS_VTABLE_PROPERTY;
            // The owner emits PropertiesChanged for it; Introspect says so.
            entry.flags = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE;
            entry.x.property.member = property.name.c_str();
            entry.x.property.signature = property.signature.c_str();
            entry.x.property.get = &get_property;
            if (property.setter) {
                // Any peer may set it, as any peer may call the methods.
                entry.type = _SD_BUS_VTABLE_WRITABLE_PROPERTY;
                entry.flags |= SD_BUS_VTABLE_UNPRIVILEGED;
                entry.x.property.set = &set_property;
            }
            vtable.push_back(entry);
        }
        sd_bus_vtable end = blank_entry();
        end.type = _SD_BUS_VTABLE_END;
        vtable.push_back(end);
        sd_bus_slot* slot = nullptr;
        // Comes after the end entry because sd-bus walks the vtable during this call. The last
        // argument returns as userdata in the callbacks.
        checked(sd_bus_add_object_vtable(connection_.raw(), &slot, path_.c_str(), name.c_str(),
                                         vtable.data(), interface.get()),
                ("Exporting " + path_ + " " + name).c_str());
        // The registration lasts as long as its slot, so the object keeps the slot for its own
        // lifetime.
        slots_.push_back(Slot::adopt(slot));
    }
}

}  // namespace gustwick::sim::dbus
