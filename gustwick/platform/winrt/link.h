// One link to a device: its GATT lookups and notification subscriptions, and
// its release.
//
// - MaintainConnection stays unset: it would make Windows keep or restore
//   the link after ours ended, and the instrument advertises only while
//   unconnected.
// - close() writes the descriptors off, unregisters, closes the services and
//   the device, then waits (bounded) for the GATT session's status to read
//   Closed, logs what Windows did, and closes the session last.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gustwick/platform/ble.h"
#include "gustwick/platform/winrt/abi.h"
#include "gustwick/platform/winrt/com.h"
#include "gustwick/platform/winrt/event_queue.h"
#include "gustwick/platform/winrt/lookup.h"
#include "gustwick/platform/winrt/notifications.h"
#include "gustwick/stopping/stop_gate.h"

namespace gustwick::platform::winrt {

class GattLink final : public Link {
public:
    using NewBuffer = std::function<ComRef<IBuffer>(std::uint32_t capacity)>;

    // `gate` and `new_buffer` outlive the link; each operation waits up to
    // `limit`.
    GattLink(std::string id, ComRef<IBluetoothLEDevice> device, std::shared_ptr<EventQueue> events,
             std::chrono::milliseconds limit, stopping::StopGate& gate,
             const NewBuffer& new_buffer);
    ~GattLink() override;
    GattLink(const GattLink&) = delete;
    GattLink& operator=(const GattLink&) = delete;

    // Discovers the services, uncached; the session is kept to watch the
    // link's end on release.
    void discover_services();

    void enable_notifications(std::string_view uuid, NotificationHandler on_notification) override;
    void write(std::string_view uuid, ByteView value) override;
    void close() override;

private:
    struct SessionWatch;

    ComRef<IGattCharacteristic> find(std::string_view uuid);
    SessionWatch watch_session();
    void await_drop(const bool& closed);

    std::string id_;
    ComRef<IBluetoothLEDevice> device_;
    std::shared_ptr<EventQueue> events_;
    std::chrono::milliseconds limit_;
    stopping::StopGate& gate_;
    const NewBuffer& new_buffer_;
    // Read by queued notifications: none is delivered once the link is closed.
    std::shared_ptr<bool> open_ = std::make_shared<bool>(true);
    GattLookup lookup_;
    Subscriptions subscriptions_;
    ComRef<IGattSession> session_;
};

}  // namespace gustwick::platform::winrt
