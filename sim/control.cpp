#include "sim/control.h"

#include "sim/guard.h"
#include "sim/object_signals.h"

namespace gustwick::sim {

ControlObject::ControlObject(dbus::Connection& bus, EventLog& log, SimControl& control)
    : object_(bus, control_path) {
    dbus::Object& self = object_;
    const char* interface = control_interface;

    // A method without arguments.
    const auto plain = [&](const char* name, void (SimControl::*action)()) {
        self.method(interface, name, "", "",
                    [&log, &control, name = std::string(name), action](dbus::Call call) {
                        guarded([&] {
                            log_call(log, call, name);
                            (control.*action)();
                            call.reply();
                        });
                    });
    };

    // In name order: the order Introspect has always listed them in.
    plain("AddAdapter", &SimControl::add_adapter);
    self.method(interface, "AddDevice", "s", "", {"device_line"},
                [&log, &control](dbus::Call call) {
                    guarded([&] {
                        const auto device_line = call.read<std::string>();
                        log_call(log, call, "AddDevice", log_word(device_line));
                        control.add_device(device_line);
                        call.reply();
                    });
                });
    self.method(interface, "ChangeService", "s", "", {"address"},
                [&log, &control](dbus::Call call) {
                    guarded([&] {
                        const auto address = call.read<std::string>();
                        log_call(log, call, "ChangeService", log_word(address));
                        control.change_service(address);
                        call.reply();
                    });
                });
    self.method(interface, "DropLink", "s", "", {"address"}, [&log, &control](dbus::Call call) {
        guarded([&] {
            const auto address = call.read<std::string>();
            log_call(log, call, "DropLink", log_word(address));
            control.drop_link(address);
            call.reply();
        });
    });
    plain("EndDiscovery", &SimControl::end_discovery);
    plain("Quit", &SimControl::quit);
    plain("RemoveAdapter", &SimControl::remove_adapter);
    self.method(interface, "RemoveDevice", "s", "", {"address"}, [&log, &control](dbus::Call call) {
        guarded([&] {
            const auto address = call.read<std::string>();
            log_call(log, call, "RemoveDevice", log_word(address));
            control.remove_device(address);
            call.reply();
        });
    });
    self.method(
        interface, "SendNotification", "say", "", {"address", "value"},
        [&log, &control](dbus::Call call) {
            guarded([&] {
                const auto [address, value] = call.read<std::string, std::vector<std::uint8_t>>();
                log_call(log, call, "SendNotification", log_word(address) + " " + hex(value));
                control.send_notification(address, value);
                call.reply();
            });
        });
    self.method(interface, "SetName", "ss", "", {"address", "name"},
                [&log, &control](dbus::Call call) {
                    guarded([&] {
                        const auto [address, name] = call.read<std::string, std::string>();
                        log_call(log, call, "SetName", log_word(address) + " " + log_word(name));
                        control.set_name(address, name);
                        call.reply();
                    });
                });
    self.method(interface, "SetPowered", "b", "", {"on"}, [&log, &control](dbus::Call call) {
        guarded([&] {
            const bool on = call.read<bool>();
            log_call(log, call, "SetPowered", on ? "true" : "false");
            control.set_powered(on);
            call.reply();
        });
    });
    plain("StartStream", &SimControl::start_stream);
    plain("StopStream", &SimControl::stop_stream);
    self.finish();
}

}  // namespace gustwick::sim
