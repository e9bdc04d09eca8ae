// A private dbus-daemon for the tests that need a bus.
//
// The constructor starts `dbus-daemon --nofork` (found on PATH when the
// build was configured) with the allow-all configuration of sim/bus.conf
// and waits for its address; the destructor kills it and reaps it, so no
// daemon outlives its test, whatever the outcome.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "gustwick/platform/dbus/connection.h"

namespace gustwick::platform::bluez::testing {
namespace dbus = gustwick::platform::dbus;

class PrivateBus {
public:
    // Listens on a fresh socket, or on `listen` (e.g. "unix:path=/tmp/x/bus",
    // for a bus started again at the same address).
    explicit PrivateBus(const std::optional<std::string>& listen = std::nullopt);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    // A new connection to this bus.
    dbus::Connection connect() const;
    // Kills the daemon now: every connection to it drops.
    void kill();

private:
    pid_t pid_ = -1;
    std::string address_;
};

// Points DBUS_SYSTEM_BUS_ADDRESS, which the system bus connection honours,
// at `address` while it lives; restores the previous value after.
class SystemBusAddress {
public:
    explicit SystemBusAddress(const std::string& address);
    ~SystemBusAddress();
    SystemBusAddress(const SystemBusAddress&) = delete;
    SystemBusAddress& operator=(const SystemBusAddress&) = delete;
    void set(const std::string& address);

private:
    std::optional<std::string> previous_;
};

}  // namespace gustwick::platform::bluez::testing
