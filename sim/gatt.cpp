#include "sim/gatt.h"

#include "sim/bluez_names.h"
#include "sim/dbus_text.h"
#include "sim/guard.h"
#include "sim/object_signals.h"

namespace gustwick::sim {

namespace {

using Options = std::map<std::string, sdbus::Variant>;
using ByteArray = std::vector<std::uint8_t>;

constexpr const char* service_leaf = "/service000a";
constexpr const char* command_leaf = "/service000a/char000b";
constexpr const char* notify_leaf = "/service000a/char000d";
constexpr const char* descriptor_leaf = "/service000a/char000d/desc000f";

// WriteValue's options: "type=<type>" always (empty when not given), then
// the others.
std::string write_options_text(const Options& options) {
    std::string text = "type=";
    Options others = options;
    if (const auto it = others.find("type"); it != others.end()) {
        if (it->second.containsValueOfType<std::string>()) {
            text += it->second.get<std::string>();
        } else {
            text += variant_text(it->second);
        }
        others.erase(it);
    }
    const std::string rest = dictionary_text(others);
    return rest.empty() ? text : text + " " + rest;
}

}  // namespace

GattObjects::GattObjects(sdbus::IConnection& bus, EventLog& log, const std::string& device_path,
                         GattHandler& handler)
    : log_(log), handler_(handler), device_path_(device_path) {
    service_ = sdbus::createObject(bus, device_path + service_leaf);
    service_->registerProperty("UUID").onInterface(bluez::service_interface).withGetter([] {
        return std::string(bluez::service_uuid);
    });
    service_->registerProperty("Primary").onInterface(bluez::service_interface).withGetter([] {
        return true;
    });
    service_->registerProperty("Device").onInterface(bluez::service_interface).withGetter([this] {
        return sdbus::ObjectPath(device_path_);
    });
    service_->registerProperty("Includes").onInterface(bluez::service_interface).withGetter([] {
        return std::vector<sdbus::ObjectPath>{};
    });
    service_->finishRegistration();

    command_ = make_characteristic(device_path + command_leaf, bluez::command_uuid,
                                   {"write-without-response", "write"}, Characteristic::command);
    notify_ = make_characteristic(device_path + notify_leaf, bluez::notify_uuid, {"notify"},
                                  Characteristic::notify);

    descriptor_ = sdbus::createObject(bus, device_path + descriptor_leaf);
    const std::string descriptor_path = descriptor_->getObjectPath();
    auto& descriptor = *descriptor_;
    descriptor.registerMethod("ReadValue")
        .onInterface(bluez::descriptor_interface)
        .withInputParamNames("options")
        .withOutputParamNames("value")
        .implementedAs([this, &descriptor](const Options& options) {
            return guarded([&] {
                log_call(log_, descriptor, "ReadValue", dictionary_text(options));
                return ByteArray{static_cast<std::uint8_t>(notifying_ ? 1 : 0), 0};
            });
        });
    descriptor.registerMethod("WriteValue")
        .onInterface(bluez::descriptor_interface)
        .withInputParamNames("value", "options")
        .implementedAs([this, &descriptor](const ByteArray& value, const Options& options) {
            guarded([&] {
                log_call(log_, descriptor, "WriteValue",
                         hex(value) + " " + write_options_text(options));
                // BlueZ keeps the CCC to itself: StartNotify is the way.
                throw bluez::not_permitted("Write not permitted");
            });
        });
    descriptor.registerProperty("UUID").onInterface(bluez::descriptor_interface).withGetter([] {
        return std::string(bluez::ccc_uuid);
    });
    descriptor.registerProperty("Characteristic")
        .onInterface(bluez::descriptor_interface)
        .withGetter([this] { return sdbus::ObjectPath(notify_path()); });
    descriptor.registerProperty("Value").onInterface(bluez::descriptor_interface).withGetter([] {
        return ByteArray{};
    });
    descriptor.registerProperty("Flags").onInterface(bluez::descriptor_interface).withGetter([] {
        return std::vector<std::string>{};
    });
    descriptor.finishRegistration();
}

GattObjects::~GattObjects() = default;

std::unique_ptr<sdbus::IObject> GattObjects::make_characteristic(const std::string& path,
                                                                 const char* uuid,
                                                                 std::vector<std::string> flags,
                                                                 Characteristic which) {
    auto object = sdbus::createObject(service_->getConnection(), path);
    sdbus::IObject& self = *object;
    const char* interface = bluez::characteristic_interface;

    self.registerMethod("ReadValue")
        .onInterface(interface)
        .withInputParamNames("options")
        .withOutputParamNames("value")
        .implementedAs([this, &self, which](sdbus::Result<ByteArray>&& result,
                                            const Options& options) {
            guarded([&] {
                log_call(log_, self, "ReadValue", dictionary_text(options));
                handler_.read_value(
                    which, make_reply(std::move(result), log_, "ReadValue", self.getObjectPath()));
            });
        });
    self.registerMethod("WriteValue")
        .onInterface(interface)
        .withInputParamNames("value", "options")
        .implementedAs([this, &self, which](sdbus::Result<>&& result, ByteArray value,
                                            const Options& options) {
            guarded([&] {
                log_call(log_, self, "WriteValue", hex(value) + " " + write_options_text(options));
                handler_.write_value(
                    which, make_reply(std::move(result), log_, "WriteValue", self.getObjectPath()),
                    std::move(value));
            });
        });
    self.registerMethod("StartNotify")
        .onInterface(interface)
        .implementedAs([this, &self, which](sdbus::Result<>&& result) {
            guarded([&] {
                log_call(log_, self, "StartNotify");
                handler_.start_notify(
                    which, make_reply(std::move(result), log_, "StartNotify", self.getObjectPath()),
                    current_sender(self));
            });
        });
    self.registerMethod("StopNotify")
        .onInterface(interface)
        .implementedAs([this, &self, which](sdbus::Result<>&& result) {
            guarded([&] {
                log_call(log_, self, "StopNotify");
                handler_.stop_notify(
                    which, make_reply(std::move(result), log_, "StopNotify", self.getObjectPath()),
                    current_sender(self));
            });
        });

    self.registerProperty("UUID").onInterface(interface).withGetter(
        [uuid] { return std::string(uuid); });
    self.registerProperty("Service").onInterface(interface).withGetter(
        [this] { return sdbus::ObjectPath(service_->getObjectPath()); });
    self.registerProperty("Flags").onInterface(interface).withGetter([flags] { return flags; });
    self.registerProperty("MTU").onInterface(interface).withGetter(
        [] { return std::uint16_t{23}; });
    if (which == Characteristic::notify) {
        self.registerProperty("Value").onInterface(interface).withGetter(
            [this] { return notify_value_; });
        self.registerProperty("Notifying").onInterface(interface).withGetter([this] {
            return notifying_;
        });
    } else {
        self.registerProperty("Value").onInterface(interface).withGetter(
            [this] { return command_value_; });
    }
    self.finishRegistration();
    return object;
}

void GattObjects::announce() {
    emit_interface_added(*service_, log_, bluez::service_interface);
    emit_interface_added(*command_, log_, bluez::characteristic_interface);
    emit_interface_added(*notify_, log_, bluez::characteristic_interface);
    emit_interface_added(*descriptor_, log_, bluez::descriptor_interface);
}

void GattObjects::withdraw() {
    emit_interface_removed(*descriptor_, log_, bluez::descriptor_interface);
    emit_interface_removed(*notify_, log_, bluez::characteristic_interface);
    emit_interface_removed(*command_, log_, bluez::characteristic_interface);
    emit_interface_removed(*service_, log_, bluez::service_interface);
}

void GattObjects::set_notifying(bool on) {
    if (notifying_ == on) {
        return;
    }
    notifying_ = on;
    emit_properties_changed(*notify_, &log_, bluez::characteristic_interface,
                            {{"Notifying", sdbus::Variant(on)}});
}

void GattObjects::notify(const Bytes& value) {
    notify_value_ = value;
    emit_properties_changed(*notify_, nullptr, bluez::characteristic_interface,
                            {{"Value", sdbus::Variant(notify_value_)}});
    log_.line("notify", notify_->getObjectPath() + " " + hex(value));
}

std::string GattObjects::notify_path() const {
    return notify_->getObjectPath();
}

}  // namespace gustwick::sim
