/*
 * Wraps sd-bus in owning C++ types and turns its negative results into exceptions. A subscription
 * or asynchronous call gives sd-bus a heap-allocated callback, which the returned slot owns
 * together with sd-bus's own slot. When process() dispatches a message, run_callback finds that
 * callback, runs its handler and parks an exception in the connection's shared state, from where
 * process() rethrows it. An event loop polls with fd(), events() and poll_timeout_ms(), then calls
 * process().
 */
#include "gustwick/platform/dbus/connection.h"

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <limits>

namespace gustwick::platform::dbus {

// Lives on the heap because callbacks keep a plain pointer to it: moving the Connection moves the
// owning pointer, and the address the callbacks hold stays valid.
struct Connection::State {
    sd_bus* bus = nullptr;
    std::exception_ptr deferred;
};

struct Slot::Callback {
    MessageHandler handler;
    Connection::State* state = nullptr;
};

namespace {

std::uint64_t usec(Connection::Milliseconds timeout) {
    // sd-bus reads a timeout of 0 as "use the default", so zero and negative values become 1
    // microsecond, which expires almost at once. 25 ms becomes 25000.
    return timeout.count() <= 0 ? 1 : static_cast<std::uint64_t>(timeout.count()) * 1000U;
}

// sd-bus's callback for matches and replies: the handler runs here and
// nothing it throws goes back into sd-bus.
int run_callback(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
    auto* callback = static_cast<Slot::Callback*>(userdata);
    try {
        Message wrapped = Message::ref(message);
        callback->handler(wrapped);
    } catch (...) {
        // The first exception is kept and a later one dropped until process() has taken it.
        // Unwinding through sd-bus's C frames is not an option.
        if (!callback->state->deferred) callback->state->deferred = std::current_exception();
    }
    return 0;  // let other matches see the message too
}

// A NULL-terminated array of C strings that lives as long as `texts`.
std::vector<char*> string_vector(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    // The pointers refer into `texts`, so the strings must not change or go away before the array
    // has been used. An empty list yields just the terminator.
    for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

Slot::Slot(sd_bus_slot* slot, std::unique_ptr<Callback> callback)
    : slot_(slot), callback_(std::move(callback)) {}

Slot::Slot() = default;

Slot::Slot(sd_bus_slot* slot) : slot_(slot) {}

Slot Slot::adopt(sd_bus_slot* slot) {
    return Slot(slot);
}

Slot::~Slot() {
    reset();
}

// Moving leaves the source without a slot, so its destructor releases nothing. The callback itself
// stays where it is on the heap, which keeps the userdata pointer held by sd-bus good.
Slot::Slot(Slot&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)), callback_(std::move(other.callback_)) {}

Slot& Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        reset();
        slot_ = std::exchange(other.slot_, nullptr);
        callback_ = std::move(other.callback_);
    }
    return *this;
}

void Slot::reset() {
    // The slot goes first, while the callback it points to still exists; the other order would
    // leave sd-bus with a dangling userdata pointer. Unreferencing a null slot does nothing, so a
    // second reset is harmless.
    sd_bus_slot_unref(std::exchange(slot_, nullptr));
    callback_.reset();
}

Connection::Connection(sd_bus* bus) : state_(std::make_unique<State>()) {
    state_->bus = bus;
}

Connection Connection::system() {
    sd_bus* bus = nullptr;
    checked(sd_bus_open_system(&bus), "Opening the system bus");
    return Connection(bus);
}

std::string Connection::system_address() {
    // As sd-bus chooses: the variable when set (even empty), else its default.
    const char* address = ::secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return address != nullptr ? address : "unix:path=/run/dbus/system_bus_socket";
}

Connection Connection::at_address(const std::string& address) {
    sd_bus* bus = nullptr;
    checked(sd_bus_new(&bus), "Creating a D-Bus connection");
    // Takes ownership before the steps that may throw, so a failure in one of them still releases
    // the bus. The address and the client role have to be set before the start, which is when the
    // connection is opened.
    Connection connection(bus);
    checked(sd_bus_set_address(bus, address.c_str()), "Setting the D-Bus address");
    checked(sd_bus_set_bus_client(bus, 1), "Setting up the D-Bus connection");
    checked(sd_bus_start(bus), "Connecting to the D-Bus bus");
    return connection;
}

Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept = default;

Connection::~Connection() {
    // A moved-from Connection has no state and so nothing to close. Otherwise queued messages are
    // written out before the bus is closed.
    if (state_ != nullptr && state_->bus != nullptr) sd_bus_flush_close_unref(state_->bus);
}

sd_bus* Connection::raw() const {
    return state_->bus;
}

std::string Connection::unique_name() const {
    const char* name = nullptr;
    checked(sd_bus_get_unique_name(raw(), &name), "Reading our D-Bus name");
    return name != nullptr ? name : "";
}

void Connection::set_default_timeout(Milliseconds timeout) {
    checked(sd_bus_set_method_call_timeout(raw(), usec(timeout)), "Setting the D-Bus timeout");
}

Message Connection::new_method_call(const std::string& destination, const std::string& path,
                                    const std::string& interface, const std::string& member) {
    sd_bus_message* message = nullptr;
    // An empty destination is passed as null, which leaves the field out of the message; an empty
    // string is not a valid bus name.
    checked(sd_bus_message_new_method_call(raw(), &message,
                                           destination.empty() ? nullptr : destination.c_str(),
                                           path.c_str(), interface.c_str(), member.c_str()),
            "Creating a D-Bus call");
    return Message::adopt(message);
}

Message Connection::new_signal(const std::string& path, const std::string& interface,
                               const std::string& member) {
    sd_bus_message* message = nullptr;
    checked(
        sd_bus_message_new_signal(raw(), &message, path.c_str(), interface.c_str(), member.c_str()),
        "Creating a D-Bus signal");
    return Message::adopt(message);
}

void Connection::send(Message& message) {
    // With no cookie requested, sd-bus marks a message that is not yet sealed as expecting no
    // reply. Use call() or call_async() when the answer matters.
    checked(sd_bus_send(raw(), message.raw(), nullptr), "Sending a D-Bus message");
}

Message Connection::call(Message& message, Milliseconds timeout) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int result = sd_bus_call(raw(), message.raw(), usec(timeout), &error, &reply);
    if (result < 0) {
        // The exception is built before the sd-bus error is freed, since freeing releases the name
        // and text it is built from.
        Error failure = Error::from(error, result);
        sd_bus_error_free(&error);
        throw failure;
    }
    return Message::adopt(reply);
}

Slot Connection::call_async(Message& message, MessageHandler handler, Milliseconds timeout) {
    auto callback =
        std::make_unique<Slot::Callback>(Slot::Callback{std::move(handler), state_.get()});
    sd_bus_slot* slot = nullptr;
    // sd-bus gets a plain pointer while ownership stays here until the Slot takes it. If the call
    // cannot be sent, checked() throws and the callback is freed on the way out.
    checked(sd_bus_call_async(raw(), &slot, message.raw(), &run_callback, callback.get(),
                              usec(timeout)),
            "Sending a D-Bus call");
    return Slot(slot, std::move(callback));
}

Slot Connection::add_match(const std::string& rule, MessageHandler handler) {
    auto callback =
        std::make_unique<Slot::Callback>(Slot::Callback{std::move(handler), state_.get()});
    sd_bus_slot* slot = nullptr;
    checked(sd_bus_add_match(raw(), &slot, rule.c_str(), &run_callback, callback.get()),
            "Subscribing to D-Bus messages");
    return Slot(slot, std::move(callback));
}

Slot Connection::add_object_manager(const std::string& path) {
    sd_bus_slot* slot = nullptr;
    checked(sd_bus_add_object_manager(raw(), &slot, path.c_str()), "Adding an object manager");
    return Slot(slot);
}

void Connection::request_name(const std::string& name) {
    // Flags of 0 mean neither queueing for the name nor replacing its owner, so a name already
    // taken is an error.
    checked(sd_bus_request_name(raw(), name.c_str(), 0), ("Requesting the name " + name).c_str());
}

void Connection::release_name(const std::string& name) {
    checked(sd_bus_release_name(raw(), name.c_str()), ("Releasing the name " + name).c_str());
}

void Connection::emit_interfaces_added(const std::string& path,
                                       const std::vector<std::string>& interfaces) {
    std::vector<char*> names = string_vector(interfaces);
    checked(sd_bus_emit_interfaces_added_strv(raw(), path.c_str(), names.data()),
            "Emitting InterfacesAdded");
}

void Connection::emit_interfaces_removed(const std::string& path,
                                         const std::vector<std::string>& interfaces) {
    std::vector<char*> names = string_vector(interfaces);
    checked(sd_bus_emit_interfaces_removed_strv(raw(), path.c_str(), names.data()),
            "Emitting InterfacesRemoved");
}

int Connection::fd() const {
    return sd_bus_get_fd(raw());
}

short Connection::events() const {
    const int events = sd_bus_get_events(raw());
    return events < 0 ? 0 : static_cast<short>(events);
}

int Connection::poll_timeout_ms() const {
    std::uint64_t until = 0;
    // The deadline is an absolute CLOCK_MONOTONIC time in microseconds, with the largest value
    // meaning none; the code below turns it into the relative milliseconds poll() wants.
    if (sd_bus_get_timeout(raw(), &until) < 0 ||
        until == std::numeric_limits<std::uint64_t>::max()) {
        return -1;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t now_usec = static_cast<std::uint64_t>(now.tv_sec) * 1000000U +
                                   static_cast<std::uint64_t>(now.tv_nsec) / 1000U;
    if (until <= now_usec) return 0;
    // Rounds up: 1 microsecond left gives 1 ms, and 1001 give 2. Rounding down would return 0 just
    // before the deadline and make the loop spin.
    const std::uint64_t left_ms = (until - now_usec + 999U) / 1000U;
    return left_ms > static_cast<std::uint64_t>(std::numeric_limits<int>::max())
               ? std::numeric_limits<int>::max()
               : static_cast<int>(left_ms);
}

bool Connection::process() {
    const int result = sd_bus_process(raw(), nullptr);
    // Comes before the result check, so a handler's exception wins over an sd-bus error from the
    // same pass. The exchange clears it, or the next call would throw it again.
    if (state_->deferred) std::rethrow_exception(std::exchange(state_->deferred, nullptr));
    checked(result, "Processing D-Bus messages");
    return result > 0;
}

void Connection::flush() {
    checked(sd_bus_flush(raw()), "Flushing D-Bus messages");
}

}  // namespace gustwick::platform::dbus
