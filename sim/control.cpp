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

    // A method with one string argument.
    const auto with_string = [&](const char* name, const char* argument,
                                 void (SimControl::*action)(const std::string&)) {
        self.method(interface, name, "s", "", {argument},
                    [&log, &control, name = std::string(name), action](dbus::Call call) {
                        guarded([&] {
                            const auto value = call.read<std::string>();
                            log_call(log, call, name, log_word(value));
                            (control.*action)(value);
                            call.reply();
                        });
                    });
    };

    // In name order: the order Introspect has always listed them in.
    plain("AddAdapter", &SimControl::add_adapter);
    with_string("AddDevice", "device_line", &SimControl::add_device);
    with_string("ChangeService", "address", &SimControl::change_service);
    with_string("DropLink", "address", &SimControl::drop_link);
    plain("EndDiscovery", &SimControl::end_discovery);
    plain("Quit", &SimControl::quit);
    plain("RemoveAdapter", &SimControl::remove_adapter);
    with_string("RemoveDevice", "address", &SimControl::remove_device);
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
