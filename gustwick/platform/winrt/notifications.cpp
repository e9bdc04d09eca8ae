/*
 * Turns notifications on and off, and carries their values from WinRT's threads to the handler.
 * The delegate that enable() registers copies each value and posts it to the event queue; the
 * posted step calls the handler only while the shared open flag is true. The link clears that flag
 * before it calls end(), which uses the kept characteristics and tokens to undo each registration.
 */
#include "gustwick/platform/winrt/notifications.h"

#include <algorithm>
#include <utility>

#include "gustwick/logging/log.h"
#include "gustwick/platform/winrt/async.h"
#include "gustwick/platform/winrt/buffer.h"
#include "gustwick/platform/winrt/gatt_status.h"
#include "gustwick/stopping/stopped.h"

namespace gustwick::platform::winrt {

namespace {

// A device that is gone answers a write only after a while; the release
// does not wait for more than this per write.
constexpr std::chrono::milliseconds release_write_limit{2000};

}  // namespace

Subscriptions::Subscriptions(std::string id, std::shared_ptr<EventQueue> events,
                             std::chrono::milliseconds limit, std::shared_ptr<const bool> open)
    : id_(std::move(id)), events_(std::move(events)), limit_(limit), open_(std::move(open)) {}

void Subscriptions::enable(const ComRef<IGattCharacteristic>& characteristic, std::string_view uuid,
                           NotificationHandler on_notification) {
    const std::string what = "enabling notifications of " + std::string(uuid);
    // Shared by the delegate and the values still queued, so the handler lives until the last of
    // them is gone.
    auto handler = std::make_shared<NotificationHandler>(std::move(on_notification));
    auto value_changed = EventDelegate<GattCharacteristic, GattValueChangedEventArgs>::make(
        [events = events_, open = open_, handler, uuid = std::string(uuid)](
            IGattCharacteristic*, IGattValueChangedEventArgs* args) {
            ComRef<IBuffer> value;
            if (!args || FAILED(args->get_CharacteristicValue(value.put()))) return;
            // The bytes are copied here, on the WinRT thread, so the posted step needs neither the
            // event's arguments nor its buffer. `open` is read on delivery, not on arrival: values
            // queued before the link closed are dropped too.
            events->post([open, handler, uuid, bytes = buffer_bytes(value.get())] {
                if (*open) (*handler)(uuid, bytes);
            });
        });
    EventRegistrationToken token{};
    check(characteristic->add_ValueChanged(value_changed.get(), &token), what);
    // Recorded before the steps below, which may throw: even if the descriptor write fails, end()
    // still unregisters this handler.
    subscriptions_.push_back({characteristic, token});

    std::uint32_t flags = 0;
    check(characteristic->get_CharacteristicProperties(&flags), what);
    // Notify is preferred: a characteristic with both properties gets notify, one with indicate
    // alone gets indicate, and one with neither gets notify, leaving it to the write's status to
    // tell whether that works.
    const CccdValue cccd = (flags & properties::notify) || !(flags & properties::indicate)
                               ? CccdValue::notify
                               : CccdValue::indicate;
    ComRef<IGattCharacteristic::StatusOperation> operation;
    check(characteristic->WriteClientCharacteristicConfigurationDescriptorAsync(cccd,
                                                                                operation.put()),
          what);
    require_success(await_result(events_, operation, limit_, what), what);
}

void Subscriptions::end(stopping::StopGate& gate) {
    {
        // The inner block limits the release to the awaited writes; it is over before the handlers
        // are removed.
        const stopping::StopGate::Release release(gate);
        for (const auto& subscription : subscriptions_) {
            notifications_off(*subscription.characteristic.get());
        }
    }
    for (const auto& subscription : subscriptions_) {
        subscription.characteristic->remove_ValueChanged(subscription.token);
    }
    subscriptions_.clear();
}

// Catches both BleFailure and Stopped, so that one failed or abandoned write does not keep end()
// from the other subscriptions or from unregistering. The status is logged, not required to be
// success.
void Subscriptions::notifications_off(IGattCharacteristic& characteristic) {
    const std::string what = "writing notifications off on " + id_;
    try {
        ComRef<IGattCharacteristic::StatusOperation> operation;
        check(characteristic.WriteClientCharacteristicConfigurationDescriptorAsync(CccdValue::none,
                                                                                   operation.put()),
              what);
        // A limit_ of 5000 ms is cut to 2000 ms, one of 500 ms stays. The writes run one after
        // another, so three silent characteristics can take three such waits.
        const auto limit = std::min(limit_, release_write_limit);
        const auto status = await_result(events_, operation, limit, what);
        logging::info("winrt", [&] { return what + ": " + status_text(status); });
    } catch (const BleFailure& failure) {
        logging::info("winrt", [&] { return std::string(failure.what()); });
    } catch (const Stopped&) {
        logging::info("winrt", [&] { return what + ": abandoned, the stop's time is up"; });
    }
}

}  // namespace gustwick::platform::winrt
