/*
 * Plays the BlueZ daemon on a D-Bus address: it takes the name org.bluez, exports adapters,
 * devices, services and characteristics from plain state, and answers a client's calls on them.
 * One worker thread works the connection, the objects and the scripted answers; test calls that
 * touch these are posted to it as tasks and wait for the result. The mutex guards what both sides
 * share: the task queue, the stop flag and the call record. A method handler records the call,
 * lets a scripted action take it over, and otherwise changes state, replies and signals the
 * change.
 */
#include "tests/fakes/fake_bluez.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <stdexcept>

#include "gustwick/platform/dbus/unix_fd.h"
#include "sim/bluez_names.h"

namespace gustwick::platform::bluez::testing {
namespace {

constexpr const char* adapter1 = sim::bluez::adapter_interface;
constexpr const char* device1 = sim::bluez::device_interface;
constexpr const char* service1 = sim::bluez::service_interface;
constexpr const char* characteristic1 = sim::bluez::characteristic_interface;
constexpr const char* service_uuid = sim::bluez::service_uuid;

using Changed = std::map<std::string, dbus::Variant>;

// Text form used in the call record: the type's D-Bus letter, a colon and the value, such as
// "n:-60" or "b:true". Types other than these three show only their signature after a question
// mark.
std::string describe(const dbus::Variant& value) {
    if (value.holds<std::string>()) return "s:" + value.get<std::string>();
    if (value.holds<bool>()) return value.get<bool>() ? "b:true" : "b:false";
    if (value.holds<std::int16_t>()) return "n:" + std::to_string(value.get<std::int16_t>());
    return "?:" + value.signature();
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (std::uint8_t byte : bytes) {
        // Two hex digits and the terminating null.
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

// "AA-BB-CC-DD-EE-01" from ".../dev_AA_BB_CC_DD_EE_01": what BlueZ puts in
// Alias when a device has no name.
std::string alias_for(const std::string& path) {
    std::string element = path.substr(path.rfind('/') + 1);
    if (element.starts_with("dev_")) element = element.substr(4);
    for (char& c : element) {
        if (c == '_') c = '-';
    }
    return element;
}

// Captures a reference, so each read of the property reports the value as it is then. The value
// must therefore outlive the exported object and keep its address.
template <typename T>
dbus::Object::PropertyGetter getter(const T& value) {
    return [&value](dbus::Message& reply) { reply << value; };
}

}  // namespace

// One scripted answer to one future call. The error name and message are used by fail alone; hang
// leaves the call unanswered, and vanish also gives up the bus name.
struct FakeBluez::Action {
    enum class Kind { fail, hang, vanish } kind;
    std::string error_name;
    std::string message;
};

// State behind one exported path, whichever interface it carries; the fields of the other kinds
// keep their defaults. Property getters and method handlers hold references into it, so it lives
// behind a pointer in objects_ and is never moved.
struct FakeBluez::Object {
    std::unique_ptr<dbus::Object> object;
    // Adapter1
    bool powered = false;
    bool discovering = false;
    // Device1
    FakeDevice device;
    dbus::ObjectPath adapter;
    std::string alias;
    bool services_resolved = false;
    // GattService1 and GattCharacteristic1
    std::string uuid;
    dbus::ObjectPath owner;  // the service's device, the characteristic's service
    bool primary = true;
    std::vector<std::string> flags;
    std::vector<std::uint8_t> value;
    // The value last announced; update_notifying() derives it from the sessions below.
    bool notifying = false;
    std::set<std::string> sessions;  // StartNotify sessions: their clients' names
    int other_sessions = 0;          // how many other clients were ever added
    dbus::UnixFd acquired;           // our end of the acquired session's socket
    bool acquired_elsewhere = false;
    bool notify_acquired = false;  // NotifyAcquired
};

// Everything on the connection is set up before the thread starts, so none of it needs a lock
// here. From then on the worker is the one to use the connection until the destructor has joined
// it.
FakeBluez::FakeBluez(const std::string& bus_address)
    : connection_(dbus::Connection::at_address(bus_address)) {
    connection_->request_name("org.bluez");
    object_manager_ = connection_->add_object_manager("/");
    // sd-bus answers GetManagedObjects itself; record it all the same.
    get_managed_objects_ = connection_->add_match(
        "type='method_call',interface='org.freedesktop.DBus.ObjectManager',"
        "member='GetManagedObjects'",
        [this](dbus::Message& message) {
            std::lock_guard lock(mutex_);
            calls_.push_back("GetManagedObjects " + std::string(message.path()));
            last_caller_ = message.sender();
        });
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw std::runtime_error("eventfd failed");
    thread_ = std::thread([this] { run(); });
}

FakeBluez::~FakeBluez() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Any nonzero count makes the eventfd readable and so wakes the worker from poll(), which may
    // have no timeout.
    const std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
    // The worker must be gone before anything below is torn down. The kept calls, the match, the
    // objects and the object manager all belong to the connection, so they go first and the
    // connection last.
    thread_.join();
    ::close(wake_fd_);
    unanswered_.clear();
    get_managed_objects_.reset();
    objects_.clear();
    object_manager_.reset();
    connection_.reset();
}

// The worker's loop: run the posted tasks, process the bus until it has nothing more, then sleep
// until the bus or the eventfd wakes it. A stop is seen at the top of a pass, before that pass
// takes any tasks.
void FakeBluez::run() {
    bool dead = false;
    for (;;) {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            tasks.swap(tasks_);
        }
        // Run without the lock, so that a slow task does not block callers that read the record or
        // post another one.
        for (auto& task : tasks) task();
        int fd = -1;
        short events = 0;
        int timeout = -1;
        if (!dead) {
            try {
                while (connection_->process()) {
                }
                fd = connection_->fd();
                events = connection_->events();
                timeout = connection_->poll_timeout_ms();
            } catch (const dbus::Error&) {
                dead = true;  // the bus went away; only tasks and the stop remain
            }
        }
        {
            std::lock_guard lock(mutex_);
            // A handler that ran in process() may have queued a task without writing to the
            // eventfd, as a vanish does. Without this second look the loop could sleep with that
            // task waiting.
            if (!tasks_.empty()) continue;
        }
        // poll() skips a negative descriptor, so once the bus is gone only the eventfd can wake
        // the loop, with no timeout.
        pollfd descriptors[2] = {{dead ? -1 : fd, dead ? short{0} : events, 0},
                                 {wake_fd_, POLLIN, 0}};
        ::poll(descriptors, 2, timeout);
        if (descriptors[1].revents & POLLIN) {
            // Reading resets the counter to zero; otherwise poll() would return at once on every
            // later pass.
            std::uint64_t count = 0;
            (void)::read(wake_fd_, &count, sizeof count);
        }
    }
}

// Runs the task on the worker and returns when it has finished, passing on an exception it threw.
// Never call it from a handler or from another task: the worker would wait for itself.
void FakeBluez::post_and_wait(std::function<void()> task) {
    std::promise<void> done;
    auto future = done.get_future();
    {
        std::lock_guard lock(mutex_);
        // Capturing by reference works because this function does not return until the task has
        // set the promise.
        tasks_.push_back([&task, &done] {
            try {
                task();
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
    }
    const std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
    future.get();
}

void FakeBluez::release_name() {
    post_and_wait([this] { connection_->release_name("org.bluez"); });
}

// Adds one line of member, path and optional details, such as "StartDiscovery /org/bluez/hci0",
// and wakes wait_for_calls(). Handlers call it before scripted(), so a call that is made to fail
// or hang is recorded too.
void FakeBluez::record(dbus::Call& call, const std::string& details) {
    std::string line = std::string(call.message().member()) + " " + call.path();
    if (!details.empty()) line += " " + details;
    const std::string sender = call.sender();
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(line));
        last_caller_ = sender;
    }
    changed_.notify_all();
}

// Takes the next scripted action for this method name, whatever object was called, and returns
// true when the handler must do nothing more. Two fails followed by a hang make the first two
// calls fail, the third go unanswered and the fourth behave normally.
bool FakeBluez::scripted(dbus::Call& call) {
    auto it = script_.find(std::string(call.message().member()));
    if (it == script_.end() || it->second.empty()) return false;
    // Copied, because the pop destroys the queued one.
    const Action action = it->second.front();
    it->second.pop_front();
    switch (action.kind) {
        case Action::Kind::fail:
            call.fail(dbus::Error(action.error_name, action.message));
            break;
        case Action::Kind::hang:
            unanswered_.push_back(call);
            break;
        case Action::Kind::vanish: {
            unanswered_.push_back(call);
            std::lock_guard lock(mutex_);
            // Queued rather than done here, so the name is released from the worker's loop once
            // the handler has returned. The lock is needed because test threads push to the same
            // queue.
            tasks_.push_back([this] { connection_->release_name("org.bluez"); });
            break;
        }
    }
    return true;
}

// Creates the state and its still unregistered bus object. The caller adds properties and methods,
// calls finish(), and only then announces the interfaces, so a client that reacts to the signal
// finds them in place. The returned reference stays valid until the path is erased from objects_.
FakeBluez::Object& FakeBluez::make_object(const std::string& path) {
    auto object = std::make_unique<Object>();
    object->object = std::make_unique<dbus::Object>(*connection_, path);
    Object& result = *object;
    objects_[path] = std::move(object);
    return result;
}

// Sends the given values as they are and does not touch the stored state; callers update that
// themselves. The empty list at the end is the signal's set of invalidated properties.
void FakeBluez::emit_changed(const std::string& path, const std::string& interface,
                             const Changed& changed) {
    auto signal =
        connection_->new_signal(path, "org.freedesktop.DBus.Properties", "PropertiesChanged");
    signal << interface << changed << std::vector<std::string>{};
    connection_->send(signal);
}

void FakeBluez::register_adapter(Object& o) {
    auto& object = *o.object;
    object.property(adapter1, "Powered", "b", getter(o.powered));
    object.property(adapter1, "Discovering", "b", getter(o.discovering));
    object.method(adapter1, "SetDiscoveryFilter", "a{sv}", "", [this](dbus::Call call) {
        Changed filter;
        filter = call.read<Changed>();
        std::string details;
        // The map is sorted by key, so the recorded details have the same order whatever order the
        // client sent.
        for (const auto& [key, value] : filter) {
            if (!details.empty()) details += " ";
            details += key + "=" + describe(value);
        }
        record(call, details);
        if (scripted(call)) return;
        // Remembered for advertise(). Each accepted filter replaces the setting, so one with
        // neither key turns it off again, while a scripted failure leaves it as it was.
        rssi_filtered_ = filter.contains("RSSI") || filter.contains("Pathloss");
        call.reply();
    });
    object.method(adapter1, "StartDiscovery", "", "", [this, &o](dbus::Call call) {
        record(call);
        if (scripted(call)) return;
        call.reply();
        // Starting while discovery already runs still succeeds, but announces nothing because the
        // property did not change.
        if (!o.discovering) {
            o.discovering = true;
            emit_changed(o.object->path(), adapter1, {{"Discovering", dbus::Variant(true)}});
        }
    });
    object.method(adapter1, "StopDiscovery", "", "", [this, &o](dbus::Call call) {
        record(call);
        if (scripted(call)) return;
        // Leaves before the reply, so the call gets no success and no signal is sent.
        if (!o.discovering) throw dbus::Error("org.bluez.Error.Failed", "No discovery started");
        call.reply();
        o.discovering = false;
        emit_changed(o.object->path(), adapter1, {{"Discovering", dbus::Variant(false)}});
    });
    object.finish();
}

// Setting the power state before registering means that the first read of Powered already gives
// the requested value.
void FakeBluez::add_adapter(const std::string& path, bool powered) {
    post_and_wait([this, path, powered] {
        Object& o = make_object(path);
        o.powered = powered;
        register_adapter(o);
        connection_->emit_interfaces_added(o.object->path(), {adapter1});
    });
}

// Changes the property with no client call behind it, as when something else starts or ends
// discovery. An unknown adapter path makes at() throw, which reaches the caller through
// post_and_wait().
void FakeBluez::set_discovering(const std::string& adapter, bool discovering) {
    post_and_wait([this, adapter, discovering] {
        objects_.at(adapter)->discovering = discovering;
        emit_changed(adapter, adapter1, {{"Discovering", dbus::Variant(discovering)}});
    });
}

void FakeBluez::register_device(Object& o) {
    auto& object = *o.object;
    object.property(device1, "Address", "s", getter(o.alias));
    object.property(device1, "Alias", "s", getter(o.alias));
    // Name and RSSI are exported only if the device has them at this point, since the getter
    // refers to the value inside the optional.
    if (o.device.name) object.property(device1, "Name", "s", getter(*o.device.name));
    if (o.device.rssi) object.property(device1, "RSSI", "n", getter(*o.device.rssi));
    object.property(device1, "Adapter", "o", getter(o.adapter));
    object.property(device1, "Connected", "b", getter(o.device.connected));
    object.property(device1, "ServicesResolved", "b", getter(o.services_resolved));
    // The two handlers capture the path and look the device up again on each call.
    const std::string path = o.device.path;
    object.method(device1, "Connect", "", "",
                  [this, path](dbus::Call call) { on_connect(std::move(call), path); });
    object.method(device1, "Disconnect", "", "",
                  [this, path](dbus::Call call) { on_disconnect(std::move(call), path); });
    // Each bearer interface reports the same connection state as the device itself.
    for (const std::string& bearer : o.device.bearers) {
        object.property(bearer, "Connected", "b", getter(o.device.connected));
    }
    object.finish();
}

void FakeBluez::add_device(const FakeDevice& device) {
    post_and_wait([this, device] {
        Object& o = make_object(device.path);
        o.device = device;
        // The adapter is the parent path: "/org/bluez/hci0/dev_AA" gives "/org/bluez/hci0".
        o.adapter = dbus::ObjectPath(device.path.substr(0, device.path.rfind('/')));
        o.alias = device.name.value_or(alias_for(device.path));
        o.services_resolved = device.connected;
        register_device(o);
        std::vector<std::string> interfaces{device1};
        interfaces.insert(interfaces.end(), device.bearers.begin(), device.bearers.end());
        connection_->emit_interfaces_added(o.object->path(), interfaces);
        // A device that starts out connected gets its services at once, without a Connect call.
        // They follow the device's own announcement, so parents appear before children.
        if (device.connected) {
            add_services(device.path);
            Object& notify = *objects_.at(notify_path(device.path));
            // add_notify_session() numbers its sessions from 1, so this name cannot collide with
            // one of those.
            if (device.notified_elsewhere) notify.sessions.insert("other-0");
            notify.notifying = device.notified_elsewhere;
            notify.acquired_elsewhere = device.acquired_elsewhere;
            notify.notify_acquired = device.acquired_elsewhere;
        }
    });
}

void FakeBluez::remove_device(const std::string& path) {
    post_and_wait([this, path] {
        // Children go before their device. The removal is announced while the object still exists,
        // because its path is read from it.
        remove_services(path);
        connection_->emit_interfaces_removed(objects_.at(path)->object->path(), {device1});
        objects_.erase(path);
    });
}

void FakeBluez::advertise(const std::string& device, std::int16_t rssi) {
    post_and_wait([this, device, rssi] {
        Object& o = *objects_.at(device);
        const int before = o.device.rssi.value_or(0);
        // Without an RSSI or Pathloss filter a change below 8 is not reported, and the stored
        // value stays as it was. From -60, a reading of -64 is dropped and -68 is reported, since
        // the difference is taken from the last reported value. A first reading always counts as
        // moved.
        const bool moved = !o.device.rssi || std::abs(rssi - before) >= 8;
        if (!moved && !rssi_filtered_) return;
        o.device.rssi = rssi;
        emit_changed(device, device1, {{"RSSI", dbus::Variant(rssi)}});
    });
}

// Sends the signal whatever the filter or the last reading, and leaves the stored value alone.
void FakeBluez::emit_rssi(const std::string& path, std::int16_t rssi) {
    post_and_wait([this, path, rssi] {
        emit_changed(path, device1, {{"RSSI", dbus::Variant(rssi)}});
    });
}

void FakeBluez::export_characteristics(const std::string& device) {
    post_and_wait([this, device] { add_characteristics(device); });
}

// Connects the device, then plays out what the script chose to follow. The reply comes after
// Connected and the service are announced but before ServicesResolved, so a client must still wait
// for the latter once its call returns.
void FakeBluez::on_connect(dbus::Call call, const std::string& path) {
    record(call);
    if (scripted(call)) return;
    Object& o = *objects_.at(path);
    if (!o.device.connected) {
        o.device.connected = true;
        emit_changed(path, device1, {{"Connected", dbus::Variant(true)}});
        // With resolve_early the service appears without its characteristics, and ServicesResolved
        // turns true before they exist. export_characteristics() adds them later.
        add_services(path, after_connect_ != AfterConnect::resolve_early);
    }
    call.reply();
    switch (after_connect_) {
        case AfterConnect::resolve_services:
        case AfterConnect::resolve_early:
            o.services_resolved = true;
            emit_changed(path, device1, {{"ServicesResolved", dbus::Variant(true)}});
            break;
        // The client's call has already succeeded here, so it sees the link go only through the
        // signals.
        case AfterConnect::drop_link:
            o.device.connected = false;
            emit_changed(path, device1, {{"Connected", dbus::Variant(false)}});
            remove_services(path);
            break;
        case AfterConnect::nothing:
            break;
    }
}

void FakeBluez::on_disconnect(dbus::Call call, const std::string& path) {
    record(call);
    if (scripted(call)) return;
    Object& o = *objects_.at(path);
    // Thrown before any state changes, so a second Disconnect has no effect beyond its record.
    if (!o.device.connected) throw dbus::Error("org.bluez.Error.NotConnected", "Not Connected");
    o.services_resolved = false;
    o.device.connected = false;
    emit_changed(path, device1,
                 {{"ServicesResolved", dbus::Variant(false)}, {"Connected", dbus::Variant(false)}});
    // The service objects are withdrawn before the reply, so a client that has its answer has
    // already been sent the removals.
    remove_services(path);
    call.reply();
}

// Ends the link with no call from the client. Both properties change in one signal, just as for an
// ordinary disconnect.
void FakeBluez::drop_link(const std::string& device) {
    post_and_wait([this, device] {
        Object& o = *objects_.at(device);
        o.services_resolved = false;
        o.device.connected = false;
        emit_changed(
            device, device1,
            {{"ServicesResolved", dbus::Variant(false)}, {"Connected", dbus::Variant(false)}});
        remove_services(device);
    });
}

void FakeBluez::add_services(const std::string& device, bool with_characteristics) {
    const std::string service_path = device + "/service0001";
    // The service is kept if it is already there, so repeated calls announce it once.
    if (objects_.contains(service_path)) return;
    Object& service = make_object(service_path);
    service.uuid = service_uuid;
    service.owner = dbus::ObjectPath(device);
    service.object->property(service1, "UUID", "s", getter(service.uuid));
    service.object->property(service1, "Primary", "b", getter(service.primary));
    service.object->property(service1, "Device", "o", getter(service.owner));
    service.object->finish();
    connection_->emit_interfaces_added(service.object->path(), {service1});
    if (with_characteristics) add_characteristics(device);
}

void FakeBluez::add_characteristics(const std::string& device) {
    const std::string service_path = device + "/service0001";
    if (objects_.contains(char_path(device))) return;
    const auto& write_flags = objects_.at(device)->device.write_flags;
    struct Characteristic {
        std::string path;
        const char* uuid;
        std::vector<std::string> flags;
    };
    // The flags are copied here, before any object is made. The writable characteristic takes its
    // flags from the device; the notifying one has a fixed set.
    const Characteristic characteristics[] = {
        {char_path(device), fake_char_uuid, write_flags},
        {notify_path(device), fake_notify_uuid, {"notify"}},
    };
    for (const auto& c : characteristics) add_characteristic(c.path, service_path, c.uuid, c.flags);
}

// Exports one characteristic with its notification methods. A characteristic has either
// StartNotify sessions or one acquired socket: each way of subscribing refuses while the other is
// in use.
void FakeBluez::add_characteristic(const std::string& path, const std::string& service_path,
                                   const std::string& uuid, const std::vector<std::string>& flags) {
    {
        Object& o = make_object(path);
        o.uuid = uuid;
        o.owner = dbus::ObjectPath(service_path);
        o.flags = flags;
        auto& object = *o.object;
        object.property(characteristic1, "UUID", "s", getter(o.uuid));
        object.property(characteristic1, "Service", "o", getter(o.owner));
        object.property(characteristic1, "Flags", "as", getter(o.flags));
        object.property(characteristic1, "Value", "ay", getter(o.value));
        object.property(characteristic1, "Notifying", "b", getter(o.notifying));
        object.property(characteristic1, "NotifyAcquired", "b", getter(o.notify_acquired));
        object.method(characteristic1, "StartNotify", "", "", [this, &o](dbus::Call call) {
            record(call);
            if (scripted(call)) return;
            // A client ends an acquired session by closing its socket, which nothing reports by
            // itself. Checking first keeps a session that is already over from refusing this call.
            reap_acquired(o);
            if (o.notify_acquired) {
                throw dbus::Error("org.bluez.Error.NotPermitted", "Notify acquired");
            }
            // A set of sender names, so a client that starts twice holds one session and needs one
            // stop.
            o.sessions.insert(call.sender());
            call.reply();
            update_notifying(o);
        });
        object.method(characteristic1, "StopNotify", "", "", [this, &o](dbus::Call call) {
            record(call);
            if (scripted(call)) return;
            reap_acquired(o);
            // Ends the acquired session whoever asks; only without one must the caller have a
            // session of its own.
            if (o.notify_acquired) {
                end_acquired(o);
            } else if (o.sessions.erase(call.sender()) == 0) {
                throw dbus::Error("org.bluez.Error.Failed", "No notify session started");
            }
            call.reply();
            update_notifying(o);
        });
        object.method(characteristic1, "AcquireNotify", "a{sv}", "hq", [this, &o](dbus::Call call) {
            call.read<Changed>();
            record(call);
            if (scripted(call)) return;
            reap_acquired(o);
            if (o.notify_acquired) {
                throw dbus::Error("org.bluez.Error.NotPermitted", "Notify acquired");
            }
            if (!o.sessions.empty()) throw dbus::Error("org.bluez.Error.InProgress", "In Progress");
            int fds[2];
            // SOCK_SEQPACKET keeps each notification a separate packet, so one read gives one
            // value.
            if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) < 0) {
                throw dbus::Error("org.bluez.Error.Failed", "socketpair failed");
            }
            o.acquired = dbus::UnixFd(fds[0]);
            // Our copy of the client's end closes when the handler returns. After that the client
            // holds the only one, and its closing shows as a hang-up on our end.
            const dbus::UnixFd theirs(fds[1]);
            call.reply(theirs, mtu_);
            o.notify_acquired = true;
            emit_changed(o.object->path(), characteristic1,
                         {{"NotifyAcquired", dbus::Variant(true)}});
        });
        object.method(characteristic1, "WriteValue", "aya{sv}", "", [this](dbus::Call call) {
            std::vector<std::uint8_t> value;
            Changed options;
            // The value and options are read before the call is recorded, because both go into the
            // record, as in "01ff type=s:command". Options other than the type are left out.
            std::tie(value, options) = call.read<std::vector<std::uint8_t>, Changed>();
            std::string details = hex(value);
            auto type = options.find("type");
            if (type != options.end()) details += " type=" + describe(type->second);
            record(call, details);
            if (scripted(call)) return;
            call.reply();
        });
        object.finish();
        connection_->emit_interfaces_added(object.path(), {characteristic1});
    }
}

void FakeBluez::move_notify_characteristic(const std::string& device, const std::string& path) {
    post_and_wait([this, device, path] {
        const std::string old_path = notify_path(device);
        Object& old = *objects_.at(old_path);
        // Copied, since the old object is erased at the end. The new one starts with no sessions,
        // no acquired socket and an empty value.
        const std::string uuid = old.uuid;
        const std::vector<std::string> flags = old.flags;
        // The socket's end reaches the client before the signals do, which
        // go through the bus daemon: the client sees the hang-up first.
        old.acquired.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        connection_->emit_interfaces_removed(old_path, {characteristic1});
        add_characteristic(path, device + "/service0001", uuid, flags);
        // Removing the old object closes its acquired session's socket.
        objects_.erase(old_path);
    });
}

// Withdraws the characteristics, then their service. Paths that are not there are skipped, so it
// may be called for a device that never had services.
void FakeBluez::remove_services(const std::string& device) {
    const std::string service_path = device + "/service0001";
    if (!objects_.contains(service_path)) return;
    for (const auto& path : {char_path(device), notify_path(device)}) {
        if (!objects_.contains(path)) continue;
        connection_->emit_interfaces_removed(objects_.at(path)->object->path(), {characteristic1});
        objects_.erase(path);
    }
    connection_->emit_interfaces_removed(objects_.at(service_path)->object->path(), {service1});
    objects_.erase(service_path);
}

void FakeBluez::notify(const std::string& characteristic, const std::vector<std::uint8_t>& value) {
    post_and_wait([this, characteristic, value] {
        Object& o = *objects_.at(characteristic);
        o.value = value;
        // Clears a session whose client has hung up, so the value is neither sent to a dead socket
        // nor held back from the signals.
        reap_acquired(o);
        if (o.acquired) {
            (void)::send(o.acquired.get(), value.data(), value.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        std::size_t signals = o.sessions.size();
        // One signal goes out per session, so two sessions give the client the same value twice.
        // With no session and nothing acquired it is still sent once; with an acquired session
        // alone there is none.
        if (signals == 0 && !o.notify_acquired) signals = 1;
        for (std::size_t i = 0; i < signals; ++i) {
            emit_changed(characteristic, characteristic1, {{"Value", dbus::Variant(value)}});
        }
    });
}

// Adds a session of another client and tells whether it could: it returns false while the
// characteristic is acquired. The counter only grows, so a name is not reused after a session has
// ended.
bool FakeBluez::add_notify_session(const std::string& characteristic) {
    bool added = false;
    post_and_wait([this, characteristic, &added] {
        Object& o = *objects_.at(characteristic);
        reap_acquired(o);
        if (o.notify_acquired) return;
        o.sessions.insert("other-" + std::to_string(++o.other_sessions));
        update_notifying(o);
        added = true;
    });
    return added;
}

void FakeBluez::stop_notify_elsewhere(const std::string& characteristic) {
    post_and_wait([this, characteristic] {
        Object& o = *objects_.at(characteristic);
        reap_acquired(o);
        // An acquired session is ended whether the client under test or another one holds it.
        // Otherwise one session of another client goes, and Notifying turns false only if none is
        // left.
        if (o.notify_acquired) {
            end_acquired(o);
            return;
        }
        auto other =
            std::find_if(o.sessions.begin(), o.sessions.end(),
                         [](const std::string& name) { return name.starts_with("other-"); });
        if (other != o.sessions.end()) o.sessions.erase(other);
        update_notifying(o);
    });
}

// There is no socket behind this session, so reap_acquired() never ends it. It lasts until
// StopNotify, stop_notify_elsewhere() or the removal of the object.
void FakeBluez::acquire_elsewhere(const std::string& characteristic) {
    post_and_wait([this, characteristic] {
        Object& o = *objects_.at(characteristic);
        o.acquired_elsewhere = true;
        o.notify_acquired = true;
        emit_changed(characteristic, characteristic1, {{"NotifyAcquired", dbus::Variant(true)}});
    });
}

bool FakeBluez::notify_acquired(const std::string& characteristic) {
    bool acquired = false;
    post_and_wait([this, characteristic, &acquired] {
        Object& o = *objects_.at(characteristic);
        // Brings the flag up to date first, so closing the client's socket is enough for this to
        // return false.
        reap_acquired(o);
        acquired = o.notify_acquired;
    });
    return acquired;
}

// Takes effect with the next AcquireNotify reply; sessions already acquired keep the value they
// were given.
void FakeBluez::set_mtu(std::uint16_t mtu) {
    post_and_wait([this, mtu] { mtu_ = mtu; });
}

// Closes our end of the socket, which the client sees as a hang-up, and announces the change only
// if the flag was set.
void FakeBluez::end_acquired(Object& o) {
    o.acquired.reset();
    o.acquired_elsewhere = false;
    if (!o.notify_acquired) return;
    o.notify_acquired = false;
    emit_changed(o.object->path(), characteristic1, {{"NotifyAcquired", dbus::Variant(false)}});
}

void FakeBluez::reap_acquired(Object& o) {
    if (!o.acquired) return;
    pollfd descriptor{o.acquired.get(), POLLIN, 0};
    // A timeout of zero only looks and never blocks the worker. POLLHUP and POLLERR are reported
    // without being asked for; waiting data alone does not end the session.
    if (::poll(&descriptor, 1, 0) > 0 && (descriptor.revents & (POLLHUP | POLLERR)) != 0) {
        end_acquired(o);
    }
}

void FakeBluez::update_notifying(Object& o) {
    const bool notifying = !o.sessions.empty();
    // Signals only the change between no session and some, so a second client joining or leaving
    // is silent.
    if (o.notifying == notifying) return;
    o.notifying = notifying;
    emit_changed(o.object->path(), characteristic1, {{"Notifying", dbus::Variant(notifying)}});
}

void FakeBluez::emit_properties_changed(const std::string& path, const std::string& interface,
                                        const Changed& changed) {
    post_and_wait([this, path, interface, changed] { emit_changed(path, interface, changed); });
}

void FakeBluez::set_after_connect(AfterConnect behaviour) {
    post_and_wait([this, behaviour] { after_connect_ = behaviour; });
}

// Queues the same error for the next calls of this method, behind whatever is already scripted for
// it. A count of zero adds nothing.
void FakeBluez::fail(const std::string& method, const std::string& error_name,
                     const std::string& message, int times) {
    post_and_wait([this, method, error_name, message, times] {
        for (int i = 0; i < times; ++i) {
            script_[method].push_back({Action::Kind::fail, error_name, message});
        }
    });
}

// Affects one call. It is kept until the fake is destroyed and gets no reply in the meantime.
void FakeBluez::hang(const std::string& method) {
    post_and_wait([this, method] { script_[method].push_back({Action::Kind::hang, {}, {}}); });
}

void FakeBluez::vanish_on(const std::string& method) {
    post_and_wait([this, method] { script_[method].push_back({Action::Kind::vanish, {}, {}}); });
}

std::vector<std::string> FakeBluez::calls() const {
    // Returns a copy made under the lock, so the caller can go through it while the worker records
    // more.
    std::lock_guard lock(mutex_);
    return calls_;
}

std::string FakeBluez::last_caller() const {
    std::lock_guard lock(mutex_);
    return last_caller_;
}

// Waits up to five seconds for the record to hold at least this many lines, counted from the start
// of the fake and not from this call. It returns false on a timeout.
bool FakeBluez::wait_for_calls(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return calls_.size() >= count; });
}

}  // namespace gustwick::platform::bluez::testing
