// The instrument's GATT objects as BlueZ exports them below a connected
// device once its services are resolved:
//   <device>/service000a                   GattService1 0000fff0-...
//   <device>/service000a/char000b          GattCharacteristic1 0000fff1-...
//                                          (write-without-response, write)
//   <device>/service000a/char000d          GattCharacteristic1 0000fff2-...
//                                          (notify)
//   <device>/service000a/char000d/desc000f GattDescriptor1 00002902-...
// Calls are logged here and handed to a GattHandler; notifications are
// PropertiesChanged of "Value" on char000d, logged as "notify <path> <hex>".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gustwick/platform/dbus/object.h"
#include "sim/event_log.h"
#include "sim/readings.h"
#include "sim/reply.h"

namespace gustwick::sim {

enum class Characteristic { command, notify };  // FFF1, FFF2

class GattHandler {
public:
    using ValueReply = Reply<std::vector<std::uint8_t>>;

    virtual void write_value(Characteristic which, std::shared_ptr<Reply<>> reply,
                             std::vector<std::uint8_t> value) = 0;
    virtual void read_value(Characteristic which, std::shared_ptr<ValueReply> reply) = 0;
    virtual void start_notify(Characteristic which, std::shared_ptr<Reply<>> reply,
                              const std::string& sender) = 0;
    virtual void stop_notify(Characteristic which, std::shared_ptr<Reply<>> reply,
                             const std::string& sender) = 0;

protected:
    ~GattHandler() = default;
};

class GattObjects {
public:
    // Registers the objects; GetManagedObjects shows them from now on, and
    // announce() tells the listeners of InterfacesAdded.
    GattObjects(dbus::Connection& bus, EventLog& log, const std::string& device_path,
                GattHandler& handler);
    GattObjects(const GattObjects&) = delete;
    GattObjects& operator=(const GattObjects&) = delete;
    // Unregisters silently; withdraw() first for InterfacesRemoved.
    ~GattObjects();

    void announce();
    void withdraw();

    bool notifying() const { return notifying_; }
    // Emits PropertiesChanged "Notifying" when it changes.
    void set_notifying(bool on);

    void notify(const Bytes& value);

    std::string notify_path() const;

private:
    std::unique_ptr<dbus::Object> make_characteristic(const std::string& path, const char* uuid,
                                                      std::vector<std::string> flags,
                                                      Characteristic which);

    EventLog& log_;
    GattHandler& handler_;
    std::string device_path_;
    std::vector<std::uint8_t> command_value_;
    std::vector<std::uint8_t> notify_value_;
    bool notifying_ = false;
    std::unique_ptr<dbus::Object> service_;
    std::unique_ptr<dbus::Object> command_;
    std::unique_ptr<dbus::Object> notify_;
    std::unique_ptr<dbus::Object> descriptor_;
};

}  // namespace gustwick::sim
