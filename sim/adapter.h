// org.bluez.Adapter1 at /org/bluez/hciN and the devices it knows.
//
// Properties: Address, AddressType, Name, Alias, Class, Powered (writable),
// Discoverable, Pairable, DiscoverableTimeout, PairableTimeout, Discovering,
// UUIDs, Roles. Methods: StartDiscovery, StopDiscovery, SetDiscoveryFilter,
// GetDiscoveryFilters, RemoveDevice. Discovery sessions belong to the bus
// peers that started them, as in BlueZ: one per peer (a second
// StartDiscovery is refused), Discovering is true while any peer has one,
// and a peer leaving the bus ends its session and forgets its filter.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sim/dbus/object.h"
#include "sim/device.h"
#include "sim/environment.h"

namespace gustwick::sim {

class Adapter {
public:
    // Registers the adapter object (visible to GetManagedObjects at once)
    // with one device per instrument in range; announce() tells the
    // ObjectManager's listeners.
    Adapter(Environment& env, const AdapterSettings& settings,
            const std::vector<DeviceSettings>& instruments);
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;
    ~Adapter();

    void announce();
    // The controller goes away: links drop, devices and then the adapter are
    // removed (InterfacesRemoved).
    void withdraw();

    bool powered() const { return powered_; }
    void set_powered(bool on);
    // The kernel ends the discovery by itself (mgmt Discovering 0): BlueZ
    // keeps Discovering and every session, and starts the scan again (at
    // once when a discovery filter is set, else after 5 s); devices are
    // silent meanwhile. Nothing without a discovery.
    void end_discovery();

    void peer_vanished(const std::string& peer);

    Device* device(std::string_view address);
    void for_each_device(const std::function<void(Device&)>& action);

    // An instrument comes into or leaves radio range; one seen by another
    // adapter is ignored.
    void add_instrument(const DeviceSettings& settings);
    void remove_instrument(std::string_view address);

private:
    void start_discovery(std::shared_ptr<Reply<>> reply, const std::string& sender);
    void stop_discovery(std::shared_ptr<Reply<>> reply, const std::string& sender);
    void set_discovering(bool on);
    bool every_rssi() const;
    bool drops_reports() const;
    void emit(const PropertyMap& changed);

    Environment& env_;
    AdapterSettings settings_;
    std::string path_;
    bool powered_;
    std::set<std::string> discovery_peers_;
    // Per peer that set a discovery filter: whether it has RSSI or Pathloss.
    std::map<std::string, bool> proximity_filters_;
    std::vector<std::unique_ptr<Device>> devices_;
    TaskGroup calls_;
    TaskGroup restart_;  // BlueZ starting an ended scan again
    std::unique_ptr<dbus::Object> object_;
};

}  // namespace gustwick::sim
