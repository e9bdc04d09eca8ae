// The CoreBluetooth framework as the facility uses it: one central manager
// on a serial queue of its own, the peripherals it reported (known by their
// identifier), and the events it answers with.
//
// central.mm implements it in Objective-C++. No C++ exception crosses this
// interface: Objective-C++ frames on GCC's Objective-C runtime cannot pass
// one on, so the facility's logic (facility.cpp) stays in C++.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gustwick/platform/corebluetooth/error_text.h"

namespace gustwick::platform::corebluetooth {

// The manager's states, with the framework's values.
enum class ManagerState : std::int64_t {
    unknown = 0,
    resetting = 1,
    unsupported = 2,
    unauthorized = 3,
    powered_off = 4,
    powered_on = 5,
};

// The app's Bluetooth permission, with the framework's values.
enum class Authorization : std::int64_t {
    not_determined = 0,
    restricted = 1,
    denied = 2,
    allowed_always = 3,
};

// What a characteristic allows, as far as the facility cares.
struct CharacteristicUse {
    bool write = false;
    bool write_without_response = false;
    bool notify = false;
    bool indicate = false;
};

// Called on the manager's queue thread, never on the caller's: copies only.
// Identifiers are the peripherals' NSUUID texts; UUIDs are in full form
// (uuid.h).
class CentralEvents {
public:
    virtual ~CentralEvents() = default;
    virtual void state_changed(ManagerState state) = 0;
    virtual void discovered(const std::string& id, const std::optional<std::string>& name,
                            std::optional<std::int16_t> rssi) = 0;
    virtual void connected(const std::string& id) = 0;
    virtual void connect_failed(const std::string& id, const std::optional<ErrorInfo>& error) = 0;
    virtual void disconnected(const std::string& id, const std::optional<ErrorInfo>& error) = 0;
    virtual void services_discovered(const std::string& id,
                                     const std::optional<ErrorInfo>& error) = 0;
    virtual void characteristics_discovered(const std::string& id,
                                            const std::optional<ErrorInfo>& error) = 0;
    virtual void notify_state_changed(const std::string& id, const std::string& uuid,
                                      const std::optional<ErrorInfo>& error) = 0;
    virtual void value_changed(const std::string& id, const std::string& uuid,
                               std::vector<std::uint8_t> value) = 0;
    virtual void written(const std::string& id, const std::string& uuid,
                         const std::optional<ErrorInfo>& error) = 0;
    // A write without response would be taken again.
    virtual void ready_to_write(const std::string& id) = 0;
    // Services were invalidated: the characteristics found are gone.
    virtual void services_changed(const std::string& id) = 0;
};

// Commands, on the cycle's thread. Each returns at once; the answer comes
// as an event. A command naming a peripheral or characteristic the central
// does not know (yet) does nothing and returns false.
class Central {
public:
    virtual ~Central() = default;
    // Scans for every peripheral, each advertisement reported.
    virtual void scan(bool on) = 0;
    virtual Authorization authorization() = 0;
    // The macOS release, as "12.1"; nothing when the system does not say.
    virtual std::optional<std::string> system_version() = 0;
    virtual bool connect(const std::string& id) = 0;
    virtual bool cancel(const std::string& id) = 0;
    virtual bool discover_services(const std::string& id) = 0;
    // Services found by the last discovery.
    virtual std::size_t service_count(const std::string& id) = 0;
    virtual bool discover_characteristics(const std::string& id, std::size_t service) = 0;
    // The characteristic `uuid` among those discovered; nothing when none.
    virtual std::optional<CharacteristicUse> characteristic(const std::string& id,
                                                            const std::string& uuid) = 0;
    virtual bool set_notify(const std::string& id, const std::string& uuid, bool on) = 0;
    virtual bool write(const std::string& id, const std::string& uuid,
                       std::span<const std::uint8_t> value, bool with_response) = 0;
    // Whether a write without response would be taken now: the framework
    // drops one written while it would not.
    virtual bool can_write_without_response(const std::string& id) = 0;
};

// The framework's central manager, with a serial queue of its own; `events`
// must outlive it. Made on first use of the radio.
std::unique_ptr<Central> make_central(CentralEvents& events);

}  // namespace gustwick::platform::corebluetooth
