#include "sim/control.h"

#include "sim/guard.h"
#include "sim/object_signals.h"

namespace gustwick::sim {

ControlObject::ControlObject(sdbus::IConnection& bus, EventLog& log, SimControl& control)
    : object_(sdbus::createObject(bus, control_path)) {
    sdbus::IObject& self = *object_;
    const char* interface = control_interface;

    // Methods without arguments.
    const std::pair<const char*, void (SimControl::*)()> plain[] = {
        {"RemoveAdapter", &SimControl::remove_adapter},
        {"AddAdapter", &SimControl::add_adapter},
        {"StopStream", &SimControl::stop_stream},
        {"StartStream", &SimControl::start_stream},
        {"Quit", &SimControl::quit},
    };
    for (const auto& [name, action] : plain) {
        self.registerMethod(name).onInterface(interface).implementedAs(
            [&log, &self, &control, name = std::string(name), action = action] {
                guarded([&] {
                    log_call(log, self, name);
                    (control.*action)();
                });
            });
    }

    self.registerMethod("SetPowered")
        .onInterface(interface)
        .withInputParamNames("on")
        .implementedAs([&log, &self, &control](bool on) {
            guarded([&] {
                log_call(log, self, "SetPowered", on ? "true" : "false");
                control.set_powered(on);
            });
        });
    self.registerMethod("DropLink")
        .onInterface(interface)
        .withInputParamNames("address")
        .implementedAs([&log, &self, &control](const std::string& address) {
            guarded([&] {
                log_call(log, self, "DropLink", log_word(address));
                control.drop_link(address);
            });
        });
    self.registerMethod("SendNotification")
        .onInterface(interface)
        .withInputParamNames("address", "value")
        .implementedAs([&log, &self, &control](const std::string& address,
                                               const std::vector<std::uint8_t>& value) {
            guarded([&] {
                log_call(log, self, "SendNotification", log_word(address) + " " + hex(value));
                control.send_notification(address, value);
            });
        });
    self.registerMethod("SetName")
        .onInterface(interface)
        .withInputParamNames("address", "name")
        .implementedAs(
            [&log, &self, &control](const std::string& address, const std::string& name) {
                guarded([&] {
                    log_call(log, self, "SetName", log_word(address) + " " + log_word(name));
                    control.set_name(address, name);
                });
            });
    self.registerMethod("RemoveDevice")
        .onInterface(interface)
        .withInputParamNames("address")
        .implementedAs([&log, &self, &control](const std::string& address) {
            guarded([&] {
                log_call(log, self, "RemoveDevice", log_word(address));
                control.remove_device(address);
            });
        });
    self.registerMethod("AddDevice")
        .onInterface(interface)
        .withInputParamNames("device_line")
        .implementedAs([&log, &self, &control](const std::string& device_line) {
            guarded([&] {
                log_call(log, self, "AddDevice", log_word(device_line));
                control.add_device(device_line);
            });
        });
    self.finishRegistration();
}

}  // namespace gustwick::sim
