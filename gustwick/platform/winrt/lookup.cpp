/*
 * Finds a device's GATT services and then, service by service, the characteristics asked for by
 * UUID, waiting for each asynchronous WinRT call to answer. Both kinds of lookup run through one
 * template, which repeats attempts, checks the status and copies the result's vector view into a
 * plain vector. discover_services() has to come first, since session() and characteristic() read
 * the service list it fills. Characteristics found are kept until release() empties the cache and
 * gives the services away, which leaves their closing to the caller.
 */
#include "gustwick/platform/winrt/lookup.h"

#include <optional>
#include <type_traits>
#include <utility>

#include "gustwick/logging/log.h"
#include "gustwick/platform/ble.h"
#include "gustwick/platform/winrt/async.h"
#include "gustwick/platform/winrt/gatt_status.h"
#include "gustwick/platform/winrt/iid.h"
#include "gustwick/platform/winrt/quirks.h"

namespace gustwick::platform::winrt {

namespace {

// guid() reports malformed text by throwing a plain C string; callers here catch BleFailure, so it
// is turned into one.
GUID uuid_of(std::string_view text) {
    try {
        return guid(text);
    } catch (const char*) {
        throw BleFailure("not a characteristic UUID: " + std::string(text));
    }
}

template <class T>
using Interface = std::remove_pointer_t<typename T::abi>;

// Runs an uncached GATT lookup, `start(operation)`, to a successful result
// and returns the items that the result's getter `items` lists. One that
// answers Unreachable is made again while quirks::ask_lookup_again says so;
// any other failure throws BleFailure.
template <class Result, class Item, class Start>
std::vector<ComRef<Interface<Item>>> uncached_lookup(
    const std::shared_ptr<EventQueue>& events, std::chrono::milliseconds limit,
    const std::string& what, Start start,
    HRESULT (STDMETHODCALLTYPE Interface<Result>::*items)(IVectorView<Item>**)) {
    for (int attempt = 1;; ++attempt) {
        ComRef<IAsyncOperation<Result>> operation;
        check(start(operation.put()), what);
        auto result = await_result(events, operation, limit, what);
        if (!result) throw BleFailure(what + " failed (no result)");
        GattCommunicationStatus status = GattCommunicationStatus::unreachable;
        check(result->get_Status(&status), what);
        if (status == GattCommunicationStatus::success) {
            ComRef<IVectorView<Item>> view;
            check((result.get()->*items)(view.put()), what);
            // A null view counts as an empty list: count stays 0 and GetAt is not reached.
            UINT32 count = 0;
            if (view) check(view->get_Size(&count), what);
            std::vector<ComRef<Interface<Item>>> found(count);
            for (UINT32 i = 0; i < count; ++i) check(view->GetAt(i, found[i].put()), what);
            return found;
        }
        // This is the loop's only bound. With two attempts allowed, Unreachable on attempt 1 goes
        // round again; on attempt 2 ask_lookup_again() says no and require_success() throws.
        if (!quirks::ask_lookup_again(status, attempt)) require_success(status, what);
        logging::info("winrt", [&] { return what + ": unreachable, asking once more"; });
    }
}

}  // namespace

GattLookup::GattLookup(std::string id, std::shared_ptr<EventQueue> events,
                       std::chrono::milliseconds limit)
    : id_(std::move(id)), events_(std::move(events)), limit_(limit) {}

void GattLookup::discover_services(const ComRef<IBluetoothLEDevice>& device) {
    // The calls that take a cache mode belong to IBluetoothLEDevice3, not to the base interface;
    // where it is not offered, the query gives an empty reference.
    const auto device3 = device.as<IBluetoothLEDevice3>();
    if (!device3) throw BleFailure("Bluetooth LE device " + id_ + " offers no GATT access");
    const std::string what = "connecting to " + id_;
    const auto services = uncached_lookup<GattDeviceServicesResult>(
        events_, limit_, what,
        [&](IAsyncOperation<GattDeviceServicesResult>** operation) {
            // An uncached request has to reach the device itself, so it is also what makes Windows
            // connect; hence the "connecting to" in its failures.
            return device3->GetGattServicesWithCacheModeAsync(CacheMode::uncached, operation);
        },
        &IGattDeviceServicesResult::get_Services);
    for (const auto& service : services) {
        // find_in() needs IGattDeviceService3, so a service without it is dropped; if that leaves
        // none, discovery fails as if the device had listed none.
        if (auto service3 = service.as<IGattDeviceService3>()) services_.push_back(service3);
    }
    if (services_.empty()) throw BleFailure(what + " failed: no GATT services");
}

ComRef<IGattSession> GattLookup::session() const {
    ComRef<IGattSession> session;
    // front() needs a non-empty list, which holds from a successful discover_services() until
    // release(). A failed call is not reported: the reference stays empty, which the link takes as
    // having no session to watch.
    services_.front()->get_Session(session.put());
    return session;
}

ComRef<IGattCharacteristic> GattLookup::characteristic(std::string_view uuid) {
    const std::string key(uuid);
    // The key is the text as passed in, not the parsed GUID, so two spellings of one UUID are two
    // entries.
    if (const auto known = characteristics_.find(key); known != characteristics_.end()) {
        return known->second;
    }
    const GUID wanted = uuid_of(uuid);
    const std::string what = "looking up characteristic " + key + " on " + id_;
    // Keeps the latest failure only. If the first service fails, the second lacks the
    // characteristic and the third fails, the third's text is thrown; if the third has it, no
    // failure is reported.
    std::optional<std::string> failure;
    for (const auto& service : services_) {
        try {
            if (auto characteristic = find_in(*service.get(), wanted, what)) {
                // Only a hit is stored, so a characteristic that was not found is looked up on the
                // device again next time.
                characteristics_[key] = characteristic;
                return characteristic;
            }
        } catch (const BleFailure& failed) {
            failure = failed.what();
        }
    }
    if (failure) throw BleFailure(*failure);
    throw BleFailure("characteristic " + key + " not found on " + id_);
}

ComRef<IGattCharacteristic> GattLookup::find_in(IGattDeviceService3& service, const GUID& wanted,
                                                const std::string& what) {
    const auto found = uncached_lookup<GattCharacteristicsResult>(
        events_, limit_, what,
        [&](IAsyncOperation<GattCharacteristicsResult>** operation) {
            return service.GetCharacteristicsForUuidWithCacheModeAsync(wanted, CacheMode::uncached,
                                                                       operation);
        },
        &IGattCharacteristicsResult::get_Characteristics);
    // A service may list several characteristics with one UUID; the first is taken. An empty list
    // is not a failure: the empty reference sends characteristic() on to the next service.
    return found.empty() ? ComRef<IGattCharacteristic>() : found.front();
}

std::vector<ComRef<IGattDeviceService3>> GattLookup::release() {
    characteristics_.clear();
    // Leaves services_ empty, so session() must not be called after this.
    return std::exchange(services_, {});
}

}  // namespace gustwick::platform::winrt
