#include "gustwick/platform/bluez/bus.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "gustwick/logging/log.h"
#include "gustwick/platform/ble.h"
#include "gustwick/platform/bluez/call_error.h"
#include "gustwick/platform/bluez/proxies.h"
#include "gustwick/platform/bluez/quirks.h"

namespace gustwick::platform::bluez {
namespace {

constexpr const char* driver_path = "/org/freedesktop/DBus";

constexpr std::string_view log_component = "bluez";
constexpr const char* bluez_lost_text = "BlueZ (org.bluez) left the system bus";
constexpr const char* connection_lost_text = "The connection to the system bus was lost";

// sd-bus times a call out itself; this margin only bounds the wait should
// its timeout never be delivered.
constexpr Milliseconds call_grace{1000};

// "org.freedesktop.DBus.Error.NoReply: WriteValue did not answer within 10 s":
// which call timed out, so that the causes can be told apart.
CallError timed_out(const std::string& method, Milliseconds timeout) {
    char seconds[32];
    const auto [end, error] = std::to_chars(seconds, seconds + sizeof seconds,
                                            static_cast<double>(timeout.count()) / 1000.0);
    const std::string amount = error == std::errc() ? std::string(seconds, end) : "?";
    return CallError(std::string(quirks::unanswered_name),
                     method + " did not answer within " + amount + " s");
}

struct InterfacesAddedEvent {
    const std::string& path;
    const Interfaces& interfaces;
    void operator()(BusListener& listener) const { listener.interfaces_added(path, interfaces); }
};
struct InterfacesRemovedEvent {
    const std::string& path;
    const std::vector<std::string>& interfaces;
    void operator()(BusListener& listener) const { listener.interfaces_removed(path, interfaces); }
};
struct PropertiesChangedEvent {
    const std::string& path;
    const std::string& interface;
    const Properties& changed;
    void operator()(BusListener& listener) const {
        listener.properties_changed(path, interface, changed);
    }
};
struct ValueEvent {
    const std::string& path;
    std::span<const std::uint8_t> value;
    void operator()(BusListener& listener) const { listener.characteristic_value(path, value); }
};
struct LostEvent {
    const std::string& reason;
    void operator()(BusListener& listener) const { listener.bluez_lost(reason); }
};

// The decoded signal, or none when its body is malformed (logged).
template <typename Signal>
std::optional<Signal> decoded(dbus::Message& message, Signal (*decode)(dbus::Message&)) {
    try {
        return decode(message);
    } catch (const dbus::Error& error) {
        logging::debug(log_component, [&] {
            return "signal " + std::string(message.member()) + " on " +
                   std::string(message.path()) + " ignored: malformed body (" + error.text() + ")";
        });
        return std::nullopt;
    }
}

class FlagGuard {
public:
    explicit FlagGuard(bool& flag) : flag_(flag) { flag_ = true; }
    ~FlagGuard() { flag_ = false; }
    FlagGuard(const FlagGuard&) = delete;
    FlagGuard& operator=(const FlagGuard&) = delete;

private:
    bool& flag_;
};

// Whether the event loop's waits wake for the deferred tasks, for one wait.
class TasksMode {
public:
    TasksMode(EventLoop& loop, EventLoop::Tasks tasks)
        : loop_(loop), before_(loop.set_tasks(tasks)) {}
    ~TasksMode() { loop_.set_tasks(before_); }
    TasksMode(const TasksMode&) = delete;
    TasksMode& operator=(const TasksMode&) = delete;

private:
    EventLoop& loop_;
    EventLoop::Tasks before_;
};

}  // namespace

dbus::Connection Bus::open_system_bus() {
    try {
        return dbus::Connection::system();
    } catch (const dbus::Error& error) {
        // Which bus was tried is what points at DBUS_SYSTEM_BUS_ADDRESS or
        // at the bus daemon; appended, so the name and message stay as they were.
        throw dbus::Error(error.name(),
                          error.message() + " at " + dbus::Connection::system_address());
    }
}

Bus::Bus(Opener opener, Milliseconds setup_timeout)
    : opener_(std::move(opener)), setup_timeout_(setup_timeout) {}

Bus::~Bus() {
    close_connection();
}

void Bus::ensure_ready() {
    if (dispatching_) throw std::logic_error("Bus::ensure_ready called from a bus callback");
    // Take in what already arrived, a dropped connection among it.
    drain();
    if (broken_) close_connection();
    if (!connection_) open_connection();
    if (refocus_due_) {
        try {
            refocus();
        } catch (const dbus::Error& error) {
            throw BleFailure("Cannot subscribe to BlueZ's signals: " + error.text());
        }
    }
    if (!synchronised_) synchronise();
}

void Bus::open_connection() {
    std::optional<dbus::Connection> connection;
    try {
        connection.emplace(opener_());
    } catch (const dbus::Error& error) {
        throw BleFailure("Cannot connect to the system bus: " + error.text());
    }
    std::vector<dbus::Slot> matches;  // released before `connection` should this fail
    try {
        // AddMatch is a blocking call inside sd-bus; bound it too.
        connection->set_default_timeout(setup_timeout_);
        for (const char* rule : fixed_match_rules()) {
            matches.push_back(connection->add_match(
                rule, [this](dbus::Message& message) { on_signal(message); }));
        }
    } catch (const dbus::Error& error) {
        throw BleFailure("Cannot subscribe to BlueZ's signals: " + error.text());
    }
    connection_ = std::move(connection);
    matches_ = std::move(matches);
    broken_ = false;
    synchronised_ = false;
    filter_.set_owner({});
    objects_.clear();
    try {
        refocus();
    } catch (const dbus::Error& error) {
        close_connection();
        throw BleFailure("Cannot subscribe to BlueZ's signals: " + error.text());
    }
}

void Bus::close_connection() {
    followed_.clear();
    refocus_due_ = false;
    matches_.clear();
    connection_.reset();
    broken_ = false;
    synchronised_ = false;
    filter_.set_owner({});
    objects_.clear();
}

void Bus::synchronise() {
    auto reply = *call_on(
        std::string(bus_driver), driver_path, std::string(bus_driver), "GetNameOwner",
        [](dbus::Message& call) { call << std::string(bluez_service); }, setup_timeout_);
    std::string owner;
    try {
        reply >> owner;
    } catch (const dbus::Error& error) {
        throw BleFailure("Unexpected reply to GetNameOwner: " + error.text());
    }
    filter_.set_owner(owner);
    ManagedObjects objects = ObjectManager(*this).get_managed_objects(setup_timeout_);
    objects_.replace(objects);
    synchronised_ = true;
}

dbus::Message Bus::call(const std::string& path, const std::string& interface,
                        const std::string& method,
                        const std::function<void(dbus::Message&)>& arguments,
                        Milliseconds timeout) {
    return *call_on(std::string(bluez_service), path, interface, method, arguments, timeout);
}

std::optional<dbus::Message> Bus::call_until(const std::function<bool()>& settled,
                                             const std::string& path, const std::string& interface,
                                             const std::string& method,
                                             const std::function<void(dbus::Message&)>& arguments,
                                             Milliseconds timeout) {
    return call_on(std::string(bluez_service), path, interface, method, arguments, timeout,
                   settled);
}

std::optional<dbus::Message> Bus::call_on(const std::string& destination, const std::string& path,
                                          const std::string& interface, const std::string& method,
                                          const std::function<void(dbus::Message&)>& arguments,
                                          Milliseconds timeout,
                                          const std::function<bool()>& settled) {
    if (dispatching_) throw std::logic_error("Bus::call called from a bus callback");
    if (!is_open()) {
        throw BleFailure(lost_reason_.empty() ? std::string(connection_lost_text) : lost_reason_);
    }
    std::optional<dbus::Message> reply;
    const std::uint64_t generation = generation_;
    dbus::Slot pending;  // cancels the call if this ends before its reply
    try {
        dbus::Message message = connection_->new_method_call(destination, path, interface, method);
        if (arguments) arguments(message);
        pending = connection_->call_async(
            message, [&reply](dbus::Message& answer) { reply = answer; }, timeout);
    } catch (const dbus::Error& error) {
        throw CallError(error.name(), error.message());
    }
    bool settled_first = false;
    // No deferred task runs inside a call.
    run_until(
        EventLoop::Tasks::ignore,
        [&] {
            settled_first = !reply && settled && settled();
            return reply.has_value() || generation_ != generation || settled_first;
        },
        Clock::now() + timeout + call_grace);
    if (generation_ != generation) throw BleFailure(lost_reason_);
    if (settled_first) return std::nullopt;  // `pending` gives the call up
    if (!reply) throw timed_out(method, timeout);
    if (reply->is_error()) {
        const dbus::Error error = reply->error();
        CallError answer(error.name(), error.message());
        if (quirks::matches(quirks::sd_bus_timeout_row(), answer)) {
            logging::info("bluez", [&] {
                const quirks::ErrorRow& row = quirks::sd_bus_timeout_row();
                return method + " taken as unanswered (" + std::string(row.releases) + ": " +
                       std::string(row.meaning) + ")";
            });
            throw timed_out(method, timeout);
        }
        throw answer;
    }
    return std::move(*reply);
}

bool Bus::dispatch_until(const std::function<bool()>& done,
                         std::optional<Clock::time_point> deadline,
                         const std::function<bool()>& halted) {
    if (dispatching_) throw std::logic_error("Bus::dispatch_until called from a bus callback");
    bool ended = false;
    const bool finished = run_until(
        EventLoop::Tasks::wake,
        [&] {
            ended = halted && halted();
            if (ended) return true;
            loop_.run_due_tasks();
            return done();
        },
        deadline);
    return finished && !ended;
}

Bus::Deferral Bus::defer(Task task, std::optional<Clock::time_point> due) {
    return Deferral(this, loop_.defer(std::move(task), due));
}

void Bus::cancel(std::uint64_t id) {
    loop_.cancel(id);
}

bool Bus::run_until(EventLoop::Tasks tasks, const std::function<bool()>& done,
                    std::optional<Clock::time_point> deadline) {
    // A task's call() inside a dispatch_until() waits without the tasks;
    // the wait around it wakes for them again after.
    TasksMode mode(loop_, tasks);
    WaitLoop loop(events_, gate_ != nullptr ? *gate_ : unwatched_);
    return loop.run_until(done, deadline);
}

bool Bus::Events::dispatch_one() {
    // While the bus keeps delivering, the watched descriptors are still
    // looked at every so many messages.
    constexpr int messages_between_looks = 64;
    bus_.rethrow_deferred();
    if (!bus_.process_one()) return false;
    if (bus_.loop_.watching() && ++bus_.messages_since_look_ % messages_between_looks == 0) {
        bus_.wait_for_io(Clock::now());
    }
    // What a listener or a descriptor's handler threw leaves before the
    // wait's condition is looked at.
    bus_.rethrow_deferred();
    return true;
}

void Bus::Events::wait_once(Deadline limit) {
    bus_.wait_for_io(limit);
    bus_.rethrow_deferred();
}

void Bus::drain() {
    // Bounded, so that a peer flooding us cannot hold an operation here.
    constexpr int most = 1000;
    for (int i = 0; i < most && process_one(); ++i) {
    }
    rethrow_deferred();
}

bool Bus::process_one() {
    if (!is_open()) return false;
    try {
        FlagGuard guard(dispatching_);
        dispatched_signal_ = nullptr;  // process() dispatches one message at most
        return connection_->process();
    } catch (const dbus::Error&) {
        connection_dropped();
        return true;  // something happened: let the caller look again
    }
}

void Bus::rethrow_deferred() {
    if (deferred_) std::rethrow_exception(std::exchange(deferred_, nullptr));
}

void Bus::wait_for_io(std::optional<Clock::time_point> deadline) {
    std::optional<EventLoop::BusDescriptor> bus;
    if (is_open()) {
        const int fd = connection_->fd();
        if (fd < 0) {
            connection_dropped();
            return;
        }
        bus = EventLoop::BusDescriptor{fd, connection_->events(), connection_->poll_timeout_ms()};
    }
    loop_.wait(bus, gate_ != nullptr ? gate_->watch_fd() : -1, deadline,
               [this](const FdHandler& handler, short revents) {
                   try {
                       FlagGuard guard(dispatching_);
                       handler(revents);
                   } catch (...) {
                       if (!deferred_) deferred_ = std::current_exception();
                   }
               });
}

Bus::FdWatch Bus::watch_fd(int fd, FdHandler ready) {
    return FdWatch(this, loop_.watch(fd, std::move(ready)));
}

void Bus::unwatch_fd(std::uint64_t id) {
    loop_.unwatch(id);
}

void Bus::on_signal(dbus::Message& message) noexcept {
    // Two rules in force at once (while they change) run this twice for one message.
    if (message.raw() == dispatched_signal_) return;
    dispatched_signal_ = message.raw();
    try {
        dispatch_signal(message);
    } catch (...) {
        if (!deferred_) deferred_ = std::current_exception();
    }
}

void Bus::dispatch_signal(dbus::Message& message) {
    const std::string_view signal_path = message.path();
    const SignalRoute route =
        filter_.route({message.sender(), signal_path, message.interface(), message.member()});
    if (route == SignalRoute::ignore) {
        logging::debug(log_component, [&] {
            return "signal " + std::string(message.interface()) + "." +
                   std::string(message.member()) + " on " + std::string(signal_path) + " from " +
                   std::string(message.sender()) +
                   " ignored: not from the owner of org.bluez or not one we follow";
        });
        return;
    }
    // Kept in a member so that its storage is reused from signal to signal.
    signal_path_.assign(signal_path);
    const std::string& path = signal_path_;
    if (route == SignalRoute::disconnected) {
        connection_dropped();
        return;
    }
    // A signal of BlueZ's whose body does not parse is ignored whole.
    switch (route) {
        case SignalRoute::name_owner_changed:
            // Malformed: not from a real bus driver.
            if (auto signal = decoded(message, &decode_name_owner_changed)) apply(*signal);
            break;
        case SignalRoute::interfaces_added:
            if (auto signal = decoded(message, &decode_interfaces_added)) apply(*signal);
            break;
        case SignalRoute::interfaces_removed:
            if (auto signal = decoded(message, &decode_interfaces_removed)) apply(*signal);
            break;
        case SignalRoute::properties_changed:
            if (auto signal = decoded(message, &decode_properties_changed)) apply(path, *signal);
            break;
        case SignalRoute::ignore:
        case SignalRoute::disconnected:
            break;
    }
}

void Bus::apply(const NameOwnerChangedSignal& signal) {
    const auto& [name, old_owner, new_owner] = signal;
    const OwnerChange change = filter_.name_owner_changed(name, old_owner, new_owner);
    if (change != OwnerChange::unchanged) {
        logging::info(log_component, [&] {
            return "owner of org.bluez changed from '" + old_owner + "' to '" + new_owner + "'";
        });
    }
    switch (change) {
        case OwnerChange::lost:
            lose(bluez_lost_text);
            break;
        case OwnerChange::appeared:
            // Whatever was read before belonged to nobody; read it again.
            synchronised_ = false;
            objects_.clear();
            break;
        case OwnerChange::unchanged:
            break;
    }
}

void Bus::apply(const InterfacesAddedSignal& signal) {
    if (!synchronised_ || !is_valid_object_path(signal.object)) return;
    objects_.add_interfaces(signal.object, signal.interfaces);
    notify(InterfacesAddedEvent{signal.object, signal.interfaces});
}

void Bus::apply(const InterfacesRemovedSignal& signal) {
    if (!synchronised_ || !is_valid_object_path(signal.object)) return;
    objects_.remove_interfaces(signal.object, signal.interfaces);
    notify(InterfacesRemovedEvent{signal.object, signal.interfaces});
}

void Bus::apply(const std::string& path, const PropertiesChangedSignal& signal) {
    if (!synchronised_) return;
    if (!signal.value || !signal.changed.empty() || !signal.invalidated.empty()) {
        const std::string interface(signal.interface);
        objects_.change_properties(path, interface, signal.changed, signal.invalidated);
        notify(PropertiesChangedEvent{path, interface, signal.changed});
    }
    if (signal.value) notify(ValueEvent{path, *signal.value});
}

void Bus::connection_dropped() {
    if (broken_) return;
    broken_ = true;
    logging::info(log_component, [] { return std::string(connection_lost_text); });
    filter_.set_owner({});
    lose(connection_lost_text);
}

void Bus::lose(const std::string& reason) {
    ++generation_;
    synchronised_ = false;
    objects_.clear();
    lost_reason_ = reason;
    notify(LostEvent{lost_reason_});
}

template <typename Event>
void Bus::notify(const Event& event) {
    // A listener may subscribe or unsubscribe others while it runs: each one
    // registered now hears the event unless it is gone by its turn, and none
    // registered meanwhile does. Ids only grow and listeners_ keeps them in
    // order, so the next one is the first above the last served; no copy of
    // the list is made on this path.
    const std::uint64_t newest = next_listener_id_;
    std::uint64_t served = 0;
    for (;;) {
        auto it = std::find_if(listeners_.begin(), listeners_.end(),
                               [served](const auto& entry) { return entry.first > served; });
        if (it == listeners_.end() || it->first >= newest) return;
        served = it->first;
        event(*it->second);
    }
}

Bus::Subscription Bus::subscribe(BusListener& listener) {
    const std::uint64_t id = next_listener_id_++;
    listeners_.emplace_back(id, &listener);
    return Subscription(this, id);
}

void Bus::unsubscribe(std::uint64_t id) {
    std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

std::vector<Bus::FollowedPath> Bus::wanted_paths() const {
    std::vector<std::string> paths;
    for (const auto& [id, path] : foci_) paths.push_back(path);
    return bluez::wanted_paths(paths);
}

void Bus::refocus() {
    if (!connection_) {
        refocus_due_ = false;  // open_connection() subscribes
        return;
    }
    const std::vector<FollowedPath> wanted = wanted_paths();
    const auto find = [this](const FollowedPath& entry) {
        return std::find_if(followed_.begin(), followed_.end(),
                            [&](const auto& rule) { return rule.first == entry; });
    };
    // New rules first, the old ones dropped after: the daemon applies them in
    // that order, so no signal of what stays followed falls between them.
    std::vector<std::pair<FollowedPath, dbus::Slot>> added;  // dropped again should one fail
    for (const FollowedPath& entry : wanted) {
        if (find(entry) != followed_.end()) continue;
        added.emplace_back(
            entry, connection_->add_match(properties_rule(entry),
                                          [this](dbus::Message& message) { on_signal(message); }));
    }
    // sd-bus applies a new rule only to messages read after its AddMatch was
    // answered: what came before is dispatched while the old rules still
    // stand (on_signal() hears a message matched by both only once).
    if (!added.empty() && followed_.size() > wanted.size() - added.size() && !dispatching_) {
        constexpr int most = 1000;
        for (int i = 0; i < most && process_one(); ++i) {
        }
    }
    std::vector<std::pair<FollowedPath, dbus::Slot>> next;
    for (const FollowedPath& entry : wanted) {
        auto kept = find(entry);
        if (kept != followed_.end()) {
            next.push_back(std::move(*kept));
        } else {
            next.push_back(
                std::move(*std::find_if(added.begin(), added.end(),
                                        [&](const auto& rule) { return rule.first == entry; })));
        }
    }
    followed_ = std::move(next);
    refocus_due_ = false;
    logging::debug(log_component, [&] {
        std::string text = "PropertiesChanged followed for";
        for (const auto& [entry, slot] : followed_) {
            text +=
                " " + entry.path + (entry.interface.empty() ? "" : " (" + entry.interface + ")");
        }
        return text;
    });
}

Bus::Focus Bus::focus_on(const std::string& path) {
    if (!is_valid_object_path(path) || path == "/") return {};
    const std::uint64_t id = next_focus_id_++;
    foci_.emplace_back(id, path);
    try {
        refocus();
    } catch (const dbus::Error& error) {
        // The rules in force stay: more is delivered than needed, nothing less.
        logging::info(log_component, [&] {
            return "Cannot narrow the signals followed to " + path + ": " + error.text();
        });
        refocus_due_ = true;
    }
    return Focus(this, id);
}

void Bus::unfocus(std::uint64_t id) {
    std::erase_if(foci_, [id](const auto& entry) { return entry.first == id; });
    const std::vector<FollowedPath> wanted = wanted_paths();
    const bool only_fewer = std::all_of(wanted.begin(), wanted.end(), [this](const auto& entry) {
        return std::any_of(followed_.begin(), followed_.end(),
                           [&](const auto& rule) { return rule.first == entry; });
    });
    if (!only_fewer) {
        // Subscribing blocks: left to the next ensure_ready().
        refocus_due_ = true;
        return;
    }
    std::erase_if(followed_, [&](const auto& rule) {
        return std::find(wanted.begin(), wanted.end(), rule.first) == wanted.end();
    });
}

}  // namespace gustwick::platform::bluez
