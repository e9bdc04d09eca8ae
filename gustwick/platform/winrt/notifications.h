// A link's notification subscriptions.
//
// - enable() registers ValueChanged before it writes the client
//   configuration descriptor, so no early notification is missed; values
//   reach the handler on the cycle's thread while the link is open.
// - end() writes each descriptor off, awaited but bounded and only logged,
//   so the instrument stops streaming before the link goes, then
//   unregisters.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gustwick/platform/ble.h"
#include "gustwick/platform/winrt/abi.h"
#include "gustwick/platform/winrt/com.h"
#include "gustwick/platform/winrt/event_queue.h"
#include "gustwick/stopping/stop_gate.h"

namespace gustwick::platform::winrt {

class Subscriptions {
public:
    // Each descriptor write waits up to `limit`; `id` names the device; no
    // value is delivered once `*open` is false.
    Subscriptions(std::string id, std::shared_ptr<EventQueue> events,
                  std::chrono::milliseconds limit, std::shared_ptr<const bool> open);

    // Throws BleFailure when registering or the descriptor write fails.
    void enable(const ComRef<IGattCharacteristic>& characteristic, std::string_view uuid,
                NotificationHandler on_notification);

    // Writes every descriptor off with `gate` released, then unregisters.
    // Failures change nothing of what follows.
    void end(stopping::StopGate& gate);

private:
    void notifications_off(IGattCharacteristic& characteristic);

    struct Subscription {
        ComRef<IGattCharacteristic> characteristic;
        EventRegistrationToken token;
    };

    std::string id_;
    std::shared_ptr<EventQueue> events_;
    std::chrono::milliseconds limit_;
    std::shared_ptr<const bool> open_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace gustwick::platform::winrt
