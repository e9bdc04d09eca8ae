#include "gustwick/platform/winrt/link.h"

#include <algorithm>
#include <utility>

#include "gustwick/logging/log.h"
#include "gustwick/platform/winrt/async.h"
#include "gustwick/platform/winrt/buffer.h"
#include "gustwick/platform/winrt/gatt_status.h"
#include "gustwick/platform/winrt/quirks.h"
#include "gustwick/stopping/stopped.h"

namespace gustwick::platform::winrt {

namespace {

void close_quietly(const ComRef<IClosable>& closable) {
    if (closable) closable->Close();
}

}  // namespace

struct GattLink::SessionWatch {
    std::shared_ptr<bool> closed;  // none: the session cannot be watched
    EventRegistrationToken token{};
};

GattLink::GattLink(std::string id, ComRef<IBluetoothLEDevice> device,
                   std::shared_ptr<EventQueue> events, std::chrono::milliseconds limit,
                   stopping::StopGate& gate, const NewBuffer& new_buffer)
    : id_(std::move(id)),
      device_(std::move(device)),
      events_(std::move(events)),
      limit_(limit),
      gate_(gate),
      new_buffer_(new_buffer),
      lookup_(id_, events_, limit_),
      subscriptions_(id_, events_, limit_, open_) {}

GattLink::~GattLink() {
    close();
}

void GattLink::discover_services() {
    lookup_.discover_services(device_);
    session_ = lookup_.session();
}

ComRef<IGattCharacteristic> GattLink::find(std::string_view uuid) {
    if (!*open_) throw BleFailure("the link to " + id_ + " is closed");
    return lookup_.characteristic(uuid);
}

void GattLink::enable_notifications(std::string_view uuid, NotificationHandler on_notification) {
    subscriptions_.enable(find(uuid), uuid, std::move(on_notification));
}

void GattLink::write(std::string_view uuid, ByteView value) {
    const auto characteristic = find(uuid);
    const std::string what = "writing " + std::string(uuid);
    const auto buffer = new_buffer_(static_cast<std::uint32_t>(value.size()));
    check(fill_buffer(buffer.get(), value), what);
    std::uint32_t flags = 0;
    check(characteristic->get_CharacteristicProperties(&flags), what);
    const GattWriteOption option =
        !(flags & properties::write) && (flags & properties::write_without_response)
            ? GattWriteOption::without_response
            : GattWriteOption::with_response;
    ComRef<IGattCharacteristic::StatusOperation> operation;
    check(characteristic->WriteValueWithOptionAsync(buffer.get(), option, operation.put()), what);
    require_success(await_result(events_, operation, limit_, what), what);
}

void GattLink::close() {
    if (!*open_) return;
    *open_ = false;
    // Notifications off first, so the instrument stops streaming before the
    // link goes.
    subscriptions_.end(gate_);
    // Windows has no call that disconnects: the link lasts while the program
    // holds a GATT service or the BluetoothLEDevice (or a session that
    // maintains the connection, which gustwick never asks for) and drops a
    // while after the last one is closed. The session is kept, only to watch
    // its status, until it reads Closed or the wait's bound, and closed last:
    // once closed it reports nothing more.
    auto services = lookup_.release();
    const auto watch = watch_session();
    for (const auto& service : services) close_quietly(service.as<IClosable>());
    services.clear();
    close_quietly(device_.as<IClosable>());
    device_.reset();
    if (watch.closed) {
        const stopping::StopGate::Release release(gate_);
        await_drop(*watch.closed);
        session_->remove_SessionStatusChanged(watch.token);
    }
    close_quietly(session_.as<IClosable>());
    session_.reset();
}

// Registers for the session's SessionStatusChanged: `closed` is set, on the
// cycle's thread, once the status reads Closed.
GattLink::SessionWatch GattLink::watch_session() {
    SessionWatch watch;
    if (!session_) {
        logging::info("winrt", [&] {
            return "the link to " + id_ + " has no GATT session: it is let go without waiting";
        });
        return watch;
    }
    auto closed = std::make_shared<bool>(false);
    auto changed = EventDelegate<GattSession, GattSessionStatusChangedEventArgs>::make(
        [events = events_, closed](IGattSession*, IGattSessionStatusChangedEventArgs* args) {
            GattSessionStatus status = GattSessionStatus::active;
            if (!args || FAILED(args->get_Status(&status))) return;
            if (status == GattSessionStatus::closed) {
                events->post([closed] { *closed = true; });
            }
        });
    const HRESULT result = session_->add_SessionStatusChanged(changed.get(), &watch.token);
    if (FAILED(result)) {
        logging::info("winrt", [&] {
            return "cannot watch the link to " + id_ + " (" + hresult_description(result) +
                   "): it is let go without waiting";
        });
        return watch;
    }
    watch.closed = std::move(closed);
    return watch;
}

// Waits, bounded, for the session to read Closed (the link dropped) once
// nothing holds the link, and logs what Windows did.
void GattLink::await_drop(const bool& closed) {
    const auto released = EventQueue::Clock::now();
    const auto elapsed = [&] {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  EventQueue::Clock::now() - released)
                                  .count());
    };
    GattSessionStatus status = GattSessionStatus::active;
    if (SUCCEEDED(session_->get_SessionStatus(&status)) && status == GattSessionStatus::closed) {
        logging::info("winrt", [&] { return "the link to " + id_ + " was down already"; });
        return;
    }
    try {
        const auto limit = std::min(limit_, quirks::link_drop_limit);
        if (events_->run_until([&] { return closed; }, released + limit)) {
            logging::info("winrt", [&] {
                return "the link to " + id_ + " dropped " + elapsed() + " ms after its release";
            });
        } else {
            logging::info("winrt", [&] {
                return "the link to " + id_ + " was still up " + elapsed() +
                       " ms after its release; Windows drops it later";
            });
        }
    } catch (const BleFailure& failure) {
        logging::info("winrt", [&] { return std::string(failure.what()); });
    } catch (const Stopped&) {
        logging::info("winrt", [&] {
            return "the link to " + id_ + " was still up " + elapsed() +
                   " ms after its release; the stop's time is up";
        });
    }
}

}  // namespace gustwick::platform::winrt
