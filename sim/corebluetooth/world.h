// The simulated radio behind the simulated framework: the scenario's
// adapter and instruments, run on a thread of their own in real time.
//
// The framework's methods hand their calls to it (any thread); it answers
// through the manager's delegate and the peripherals' delegates on the
// queue the manager was given. Rules of the scenario apply to the calls
// by their selector (see README.md).
//
// One per process, as the framework's connection to the system's Bluetooth
// service is: made on first use from GUSTWICK_CB_SCENARIO and
// GUSTWICK_CB_LOG.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "sim/corebluetooth/objects.h"

namespace gustwick::sim::corebluetooth {

class World {
public:
    static World& get();

    void manager_created(GWSimCentralManager* manager);
    void manager_gone(GWSimCentralManager* manager);
    // `filtered`: the scan names services.
    void scan(GWSimCentralManager* manager, bool on, bool duplicates, bool filtered);
    // Any thread.
    CBManagerAuthorization authorization() const;
    // The simulated macOS release, as "12.1".
    std::string system_version() const;
    bool can_send_without_response(GWSimPeripheral* peripheral) const;
    void connect(GWSimPeripheral* peripheral);
    void cancel(GWSimPeripheral* peripheral);
    void discover_services(GWSimPeripheral* peripheral);
    void discover_characteristics(GWSimPeripheral* peripheral, GWSimService* service);
    void set_notify(GWSimPeripheral* peripheral, GWSimCharacteristic* characteristic, bool on);
    void write(GWSimPeripheral* peripheral, GWSimCharacteristic* characteristic, NSData* value,
               CBCharacteristicWriteType type);

    class Impl;

private:
    World();
    std::unique_ptr<Impl> impl_;
};

}  // namespace gustwick::sim::corebluetooth
