// Another program on the bus that talks to BlueZ (the simulator, in tests):
// it holds discovery or notification sessions of its own, or leaves a link
// behind when it goes.
#pragma once

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "gustwick/platform/dbus/connection.h"
#include "gustwick/platform/dbus/unix_fd.h"
#include "sim/in_process.h"

namespace gustwick::platform::bluez::testing {
namespace dbus = gustwick::platform::dbus;

class OtherProgram {
public:
    explicit OtherProgram(const std::string& address)
        : bus_(dbus::Connection::at_address(address)) {}

    std::string name() const { return bus_.unique_name(); }

    // Calls `method` on org.bluez and waits for the answer: "ok" or
    // "<error name>: <message>". An acquired notify socket is kept open.
    std::string call(const std::string& path, const char* interface, const char* method) {
        auto message = bus_.new_method_call("org.bluez", path, interface, method);
        const bool acquire = std::string_view(method) == "AcquireNotify";
        if (acquire) {
            message << std::map<std::string, dbus::Variant>{};
        }
        try {
            auto reply = bus_.call(message, std::chrono::seconds(5));
            if (acquire) {
                reply >> acquired_;
            }
            return "ok";
        } catch (const dbus::Error& error) {
            return error.name() + ": " + error.message();
        }
    }

    // Starts a discovery of its own and waits until `device` is known.
    void discover(const sim::InProcessSimulator& simulator, const std::string& device) {
        expect_ok(call("/org/bluez/hci0", "org.bluez.Adapter1", "StartDiscovery"));
        if (!simulator.wait_for_line("added " + device + " org.bluez.Device1")) {
            throw std::runtime_error(device + " was not discovered");
        }
    }

    // Connects `device` as a program that found it by a scan of its own, and
    // waits for its services: Connect may answer before they are resolved.
    void connect(const sim::InProcessSimulator& simulator, const std::string& device) {
        discover(simulator, device);
        expect_ok(call("/org/bluez/hci0", "org.bluez.Adapter1", "StopDiscovery"));
        expect_ok(call(device, "org.bluez.Device1", "Connect"));
        if (!simulator.wait_for_line("changed " + device +
                                     " org.bluez.Device1 ServicesResolved=true")) {
            throw std::runtime_error(device + " resolved no services");
        }
    }

private:
    static void expect_ok(const std::string& outcome) {
        if (outcome != "ok") {
            throw std::runtime_error(outcome);
        }
    }

    dbus::Connection bus_;
    dbus::UnixFd acquired_;  // an acquired session lasts while it is open
};

}  // namespace gustwick::platform::bluez::testing
