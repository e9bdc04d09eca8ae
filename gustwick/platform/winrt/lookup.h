// A link's GATT lookups, uncached: its services on connection, and each
// characteristic by UUID on first use, then kept.
//
// - A lookup answered Unreachable is made again as quirks.h says.
// - A service that fails the characteristic lookup, or refuses it (Windows
//   keeps some services to itself), is passed over: the characteristic may
//   be in another one. Its failure is reported only if none has it.
// - Every failure is a BleFailure naming the lookup.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gustwick/platform/winrt/abi.h"
#include "gustwick/platform/winrt/com.h"
#include "gustwick/platform/winrt/event_queue.h"

namespace gustwick::platform::winrt {

class GattLookup {
public:
    // Each lookup waits up to `limit` for its answer; `id` names the device.
    GattLookup(std::string id, std::shared_ptr<EventQueue> events, std::chrono::milliseconds limit);

    // Discovers the device's GATT services; none is a failure.
    void discover_services(const ComRef<IBluetoothLEDevice>& device);
    // After discover_services(): the session of the first service; empty
    // when it offers none.
    ComRef<IGattSession> session() const;

    // The characteristic `uuid`, looked up in the services on first use.
    ComRef<IGattCharacteristic> characteristic(std::string_view uuid);

    // Forgets the characteristics and hands the services over, for closing.
    std::vector<ComRef<IGattDeviceService3>> release();

private:
    ComRef<IGattCharacteristic> find_in(IGattDeviceService3& service, const GUID& wanted,
                                        const std::string& what);

    std::string id_;
    std::shared_ptr<EventQueue> events_;
    std::chrono::milliseconds limit_;
    std::vector<ComRef<IGattDeviceService3>> services_;
    std::map<std::string, ComRef<IGattCharacteristic>> characteristics_;
};

}  // namespace gustwick::platform::winrt
