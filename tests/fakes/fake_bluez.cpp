#include "tests/fakes/fake_bluez.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>

#include <sdbus-c++/Error.h>
#include <sdbus-c++/Message.h>

namespace gustwick::platform::bluez::testing {
namespace {

constexpr const char* adapter1 = "org.bluez.Adapter1";
constexpr const char* device1 = "org.bluez.Device1";
constexpr const char* service1 = "org.bluez.GattService1";
constexpr const char* characteristic1 = "org.bluez.GattCharacteristic1";
constexpr const char* service_uuid = "0000fff0-0000-1000-8000-00805f9b34fb";

using Changed = std::map<std::string, sdbus::Variant>;

std::string describe(const sdbus::Variant& value) {
    if (value.containsValueOfType<std::string>()) return "s:" + value.get<std::string>();
    if (value.containsValueOfType<bool>()) return value.get<bool>() ? "b:true" : "b:false";
    if (value.containsValueOfType<std::int16_t>()) {
        return "n:" + std::to_string(value.get<std::int16_t>());
    }
    return "?:" + value.peekValueType();
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (std::uint8_t byte : bytes) {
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

template <typename T>
sdbus::property_get_callback getter(const T& value) {
    return [&value](sdbus::PropertyGetReply& reply) { reply << value; };
}

}  // namespace

struct FakeBluez::Action {
    enum class Kind { fail, hang, vanish } kind;
    std::string error_name;
    std::string message;
};

struct FakeBluez::Object {
    std::unique_ptr<sdbus::IObject> object;
    // Adapter1
    bool powered = false;
    bool discovering = false;
    // Device1
    FakeDevice device;
    sdbus::ObjectPath adapter;
    std::string alias;
    bool services_resolved = false;
    // GattService1 and GattCharacteristic1
    std::string uuid;
    sdbus::ObjectPath owner;  // the service's device, the characteristic's service
    bool primary = true;
    std::vector<std::string> flags;
    std::vector<std::uint8_t> value;
    bool notifying = false;
};

FakeBluez::FakeBluez(const std::string& bus_address)
    : connection_(sdbus::createSessionBusConnectionWithAddress(bus_address)) {
    connection_->requestName("org.bluez");
    root_ = sdbus::createObject(*connection_, "/");
    root_->addObjectManager();
    // sd-bus answers GetManagedObjects itself; record it all the same.
    get_managed_objects_ = connection_->addMatch(
        "type='method_call',interface='org.freedesktop.DBus.ObjectManager',"
        "member='GetManagedObjects'",
        [this](sdbus::Message& message) {
            try {  // sdbus-c++ lets a match handler's exception into sd-bus
                std::lock_guard lock(mutex_);
                calls_.push_back("GetManagedObjects " + message.getPath());
                last_caller_ = message.getSender();
            } catch (...) {
            }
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
    const std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(wake_fd_);
    unanswered_.clear();
    get_managed_objects_.reset();
    objects_.clear();
    root_.reset();
    connection_.reset();
}

void FakeBluez::run() {
    bool dead = false;
    for (;;) {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) task();
        sdbus::IConnection::PollData data{};
        int timeout = -1;
        if (!dead) {
            try {
                while (connection_->processPendingRequest()) {
                }
                data = connection_->getEventLoopPollData();
                timeout = data.getPollTimeout();
            } catch (const sdbus::Error&) {
                dead = true;  // the bus went away; only tasks and the stop remain
            }
        }
        {
            std::lock_guard lock(mutex_);
            if (!tasks_.empty()) continue;
        }
        pollfd descriptors[2] = {{dead ? -1 : data.fd, dead ? short{0} : data.events, 0},
                                 {wake_fd_, POLLIN, 0}};
        ::poll(descriptors, 2, timeout);
        if (descriptors[1].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)::read(wake_fd_, &count, sizeof count);
        }
    }
}

void FakeBluez::post_and_wait(std::function<void()> task) {
    std::promise<void> done;
    auto future = done.get_future();
    {
        std::lock_guard lock(mutex_);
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
    post_and_wait([this] { connection_->releaseName("org.bluez"); });
}

void FakeBluez::record(const sdbus::MethodCall& call, const std::string& details) {
    std::string line = call.getMemberName() + " " + call.getPath();
    if (!details.empty()) line += " " + details;
    std::string sender;
    try {
        sender = call.getSender();
    } catch (const std::logic_error&) {
    }
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(line));
        last_caller_ = sender;
    }
    changed_.notify_all();
}

bool FakeBluez::scripted(const sdbus::MethodCall& call) {
    auto it = script_.find(call.getMemberName());
    if (it == script_.end() || it->second.empty()) return false;
    const Action action = it->second.front();
    it->second.pop_front();
    switch (action.kind) {
        case Action::Kind::fail:
            call.createErrorReply(sdbus::Error(action.error_name, action.message)).send();
            break;
        case Action::Kind::hang:
            unanswered_.push_back(call);
            break;
        case Action::Kind::vanish: {
            unanswered_.push_back(call);
            std::lock_guard lock(mutex_);
            tasks_.push_back([this] { connection_->releaseName("org.bluez"); });
            break;
        }
    }
    return true;
}

FakeBluez::Object& FakeBluez::make_object(const std::string& path) {
    auto object = std::make_unique<Object>();
    object->object = sdbus::createObject(*connection_, path);
    Object& result = *object;
    objects_[path] = std::move(object);
    return result;
}

void FakeBluez::emit_changed(const std::string& path, const std::string& interface,
                             const Changed& changed) {
    // A signal takes the path of the object that creates it.
    std::unique_ptr<sdbus::IObject> stand_in;
    sdbus::IObject* object = nullptr;
    if (auto it = objects_.find(path); it != objects_.end()) {
        object = it->second->object.get();
    } else {
        stand_in = sdbus::createObject(*connection_, path);
        object = stand_in.get();
    }
    auto signal = object->createSignal("org.freedesktop.DBus.Properties", "PropertiesChanged");
    signal << interface << changed << std::vector<std::string>{};
    object->emitSignal(signal);
}

void FakeBluez::register_adapter(Object& o) {
    auto& object = *o.object;
    object.registerProperty(adapter1, "Powered", "b", getter(o.powered));
    object.registerProperty(adapter1, "Discovering", "b", getter(o.discovering));
    object.registerMethod(adapter1, "SetDiscoveryFilter", "a{sv}", "",
                          [this](sdbus::MethodCall call) {
                              Changed filter;
                              call >> filter;
                              std::string details;
                              for (const auto& [key, value] : filter) {
                                  if (!details.empty()) details += " ";
                                  details += key + "=" + describe(value);
                              }
                              record(call, details);
                              if (scripted(call)) return;
                              call.createReply().send();
                          });
    object.registerMethod(adapter1, "StartDiscovery", "", "", [this, &o](sdbus::MethodCall call) {
        record(call);
        if (scripted(call)) return;
        call.createReply().send();
        if (!o.discovering) {
            o.discovering = true;
            emit_changed(o.object->getObjectPath(), adapter1,
                         {{"Discovering", sdbus::Variant(true)}});
        }
    });
    object.registerMethod(adapter1, "StopDiscovery", "", "", [this, &o](sdbus::MethodCall call) {
        record(call);
        if (scripted(call)) return;
        if (!o.discovering) throw sdbus::Error("org.bluez.Error.Failed", "No discovery started");
        call.createReply().send();
        o.discovering = false;
        emit_changed(o.object->getObjectPath(), adapter1, {{"Discovering", sdbus::Variant(false)}});
    });
    object.finishRegistration();
}

void FakeBluez::add_adapter(const std::string& path, bool powered) {
    post_and_wait([this, path, powered] {
        Object& o = make_object(path);
        o.powered = powered;
        register_adapter(o);
        o.object->emitInterfacesAddedSignal({adapter1});
    });
}

void FakeBluez::set_discovering(const std::string& adapter, bool discovering) {
    post_and_wait([this, adapter, discovering] {
        objects_.at(adapter)->discovering = discovering;
        emit_changed(adapter, adapter1, {{"Discovering", sdbus::Variant(discovering)}});
    });
}

void FakeBluez::register_device(Object& o) {
    auto& object = *o.object;
    object.registerProperty(device1, "Address", "s", getter(o.alias));
    object.registerProperty(device1, "Alias", "s", getter(o.alias));
    if (o.device.name) object.registerProperty(device1, "Name", "s", getter(*o.device.name));
    if (o.device.rssi) object.registerProperty(device1, "RSSI", "n", getter(*o.device.rssi));
    object.registerProperty(device1, "Adapter", "o", getter(o.adapter));
    object.registerProperty(device1, "Connected", "b", getter(o.device.connected));
    object.registerProperty(device1, "ServicesResolved", "b", getter(o.services_resolved));
    const std::string path = o.device.path;
    object.registerMethod(device1, "Connect", "", "", [this, path](sdbus::MethodCall call) {
        on_connect(std::move(call), path);
    });
    object.registerMethod(device1, "Disconnect", "", "", [this, path](sdbus::MethodCall call) {
        on_disconnect(std::move(call), path);
    });
    object.finishRegistration();
}

void FakeBluez::add_device(const FakeDevice& device) {
    post_and_wait([this, device] {
        Object& o = make_object(device.path);
        o.device = device;
        o.adapter = sdbus::ObjectPath(device.path.substr(0, device.path.rfind('/')));
        o.alias = device.name.value_or(alias_for(device.path));
        o.services_resolved = device.connected;
        register_device(o);
        o.object->emitInterfacesAddedSignal({device1});
        if (device.connected) add_services(device.path);
    });
}

void FakeBluez::remove_device(const std::string& path) {
    post_and_wait([this, path] {
        remove_services(path);
        objects_.at(path)->object->emitInterfacesRemovedSignal({device1});
        objects_.erase(path);
    });
}

void FakeBluez::advertise(const std::string& device, std::int16_t rssi) {
    post_and_wait([this, device, rssi] {
        emit_changed(device, device1, {{"RSSI", sdbus::Variant(rssi)}});
    });
}

void FakeBluez::on_connect(sdbus::MethodCall call, const std::string& path) {
    record(call);
    if (scripted(call)) return;
    Object& o = *objects_.at(path);
    if (!o.device.connected) {
        o.device.connected = true;
        emit_changed(path, device1, {{"Connected", sdbus::Variant(true)}});
        add_services(path);
    }
    call.createReply().send();
    switch (after_connect_) {
        case AfterConnect::resolve_services:
            o.services_resolved = true;
            emit_changed(path, device1, {{"ServicesResolved", sdbus::Variant(true)}});
            break;
        case AfterConnect::drop_link:
            o.device.connected = false;
            emit_changed(path, device1, {{"Connected", sdbus::Variant(false)}});
            remove_services(path);
            break;
        case AfterConnect::nothing:
            break;
    }
}

void FakeBluez::on_disconnect(sdbus::MethodCall call, const std::string& path) {
    record(call);
    if (scripted(call)) return;
    Object& o = *objects_.at(path);
    if (!o.device.connected) throw sdbus::Error("org.bluez.Error.NotConnected", "Not Connected");
    o.services_resolved = false;
    o.device.connected = false;
    emit_changed(
        path, device1,
        {{"ServicesResolved", sdbus::Variant(false)}, {"Connected", sdbus::Variant(false)}});
    remove_services(path);
    call.createReply().send();
}

void FakeBluez::drop_link(const std::string& device) {
    post_and_wait([this, device] {
        Object& o = *objects_.at(device);
        o.services_resolved = false;
        o.device.connected = false;
        emit_changed(
            device, device1,
            {{"ServicesResolved", sdbus::Variant(false)}, {"Connected", sdbus::Variant(false)}});
        remove_services(device);
    });
}

void FakeBluez::add_services(const std::string& device) {
    const std::string service_path = device + "/service0001";
    if (objects_.contains(service_path)) return;
    Object& service = make_object(service_path);
    service.uuid = service_uuid;
    service.owner = sdbus::ObjectPath(device);
    service.object->registerProperty(service1, "UUID", "s", getter(service.uuid));
    service.object->registerProperty(service1, "Primary", "b", getter(service.primary));
    service.object->registerProperty(service1, "Device", "o", getter(service.owner));
    service.object->finishRegistration();
    service.object->emitInterfacesAddedSignal({service1});

    const auto& write_flags = objects_.at(device)->device.write_flags;
    struct Characteristic {
        std::string path;
        const char* uuid;
        std::vector<std::string> flags;
    };
    const Characteristic characteristics[] = {
        {char_path(device), fake_char_uuid, write_flags},
        {notify_path(device), fake_notify_uuid, {"notify"}},
    };
    for (const auto& c : characteristics) {
        Object& o = make_object(c.path);
        o.uuid = c.uuid;
        o.owner = sdbus::ObjectPath(service_path);
        o.flags = c.flags;
        auto& object = *o.object;
        object.registerProperty(characteristic1, "UUID", "s", getter(o.uuid));
        object.registerProperty(characteristic1, "Service", "o", getter(o.owner));
        object.registerProperty(characteristic1, "Flags", "as", getter(o.flags));
        object.registerProperty(characteristic1, "Value", "ay", getter(o.value));
        object.registerProperty(characteristic1, "Notifying", "b", getter(o.notifying));
        object.registerMethod(characteristic1, "StartNotify", "", "",
                              [this, &o](sdbus::MethodCall call) {
                                  record(call);
                                  if (scripted(call)) return;
                                  call.createReply().send();
                                  o.notifying = true;
                                  emit_changed(o.object->getObjectPath(), characteristic1,
                                               {{"Notifying", sdbus::Variant(true)}});
                              });
        object.registerMethod(
            characteristic1, "StopNotify", "", "", [this, &o](sdbus::MethodCall call) {
                record(call);
                if (scripted(call)) return;
                if (!o.notifying) {
                    throw sdbus::Error("org.bluez.Error.Failed", "No notify session started");
                }
                call.createReply().send();
                o.notifying = false;
                emit_changed(o.object->getObjectPath(), characteristic1,
                             {{"Notifying", sdbus::Variant(false)}});
            });
        object.registerMethod(characteristic1, "WriteValue", "aya{sv}", "",
                              [this](sdbus::MethodCall call) {
                                  std::vector<std::uint8_t> value;
                                  Changed options;
                                  call >> value >> options;
                                  std::string details = hex(value);
                                  auto type = options.find("type");
                                  if (type != options.end())
                                      details += " type=" + describe(type->second);
                                  record(call, details);
                                  if (scripted(call)) return;
                                  call.createReply().send();
                              });
        object.finishRegistration();
        object.emitInterfacesAddedSignal({characteristic1});
    }
}

void FakeBluez::remove_services(const std::string& device) {
    const std::string service_path = device + "/service0001";
    if (!objects_.contains(service_path)) return;
    for (const auto& path : {char_path(device), notify_path(device)}) {
        objects_.at(path)->object->emitInterfacesRemovedSignal({characteristic1});
        objects_.erase(path);
    }
    objects_.at(service_path)->object->emitInterfacesRemovedSignal({service1});
    objects_.erase(service_path);
}

void FakeBluez::notify(const std::string& characteristic, const std::vector<std::uint8_t>& value) {
    post_and_wait([this, characteristic, value] {
        objects_.at(characteristic)->value = value;
        emit_changed(characteristic, characteristic1, {{"Value", sdbus::Variant(value)}});
    });
}

void FakeBluez::emit_properties_changed(const std::string& path, const std::string& interface,
                                        const Changed& changed) {
    post_and_wait([this, path, interface, changed] { emit_changed(path, interface, changed); });
}

void FakeBluez::set_after_connect(AfterConnect behaviour) {
    post_and_wait([this, behaviour] { after_connect_ = behaviour; });
}

void FakeBluez::fail(const std::string& method, const std::string& error_name,
                     const std::string& message, int times) {
    post_and_wait([this, method, error_name, message, times] {
        for (int i = 0; i < times; ++i) {
            script_[method].push_back({Action::Kind::fail, error_name, message});
        }
    });
}

void FakeBluez::hang(const std::string& method) {
    post_and_wait([this, method] { script_[method].push_back({Action::Kind::hang, {}, {}}); });
}

void FakeBluez::vanish_on(const std::string& method) {
    post_and_wait([this, method] { script_[method].push_back({Action::Kind::vanish, {}, {}}); });
}

std::vector<std::string> FakeBluez::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::string FakeBluez::last_caller() const {
    std::lock_guard lock(mutex_);
    return last_caller_;
}

bool FakeBluez::wait_for_calls(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return calls_.size() >= count; });
}

}  // namespace gustwick::platform::bluez::testing
