/*
 * Decides whether a connected device can be taken over, through a chain of checks that answers
 * false at the first one that fails. The link state and bearers come first, then the two
 * characteristics are looked up, and their flags and notification state are read last. Nothing is
 * written to the device and no session is started, so asking leaves the link as it was.
 */
#include "gustwick/platform/bluez/left_over.h"

#include <string_view>

#include "gustwick/logging/log.h"
#include "gustwick/platform/bluez/lookup.h"
#include "gustwick/platform/bluez/names.h"
#include "gustwick/platform/bluez/proxies.h"
#include "gustwick/platform/bluez/quirks.h"

namespace gustwick::platform::bluez {
namespace {

constexpr std::string_view log_component = "bluez";
constexpr std::string_view bearer_le = names::bearer_le_interface;
constexpr std::string_view bearer_bredr = names::bearer_bredr_interface;

}  // namespace

bool is_left_over_instrument(Bus& bus, const std::string& device,
                             const InstrumentUuids& instrument) {
    // Comparing with true also turns away a device whose Connected property is unknown.
    if (Device1(bus, device).connected() != true) return false;
    // Only newer releases say which bearers a device has (quirks::bearers_row).
    if (quirks::is_classic_only(bus.objects().has(device, bearer_bredr),
                                bus.objects().has(device, bearer_le))) {
        logging::info(log_component, [&] {
            return device + " is not taken over (" + quirks::log_text(quirks::bearers_row()) + ")";
        });
        return false;
    }
    const auto notify = find_characteristic(bus, device, instrument.notify);
    const auto command = find_characteristic(bus, device, instrument.command);
    if (!notify || !command) return false;
    const auto notify_flags = GattCharacteristic1(bus, *notify).flags();
    const auto command_flags = GattCharacteristic1(bus, *command).flags();
    if (!notify_flags || !has_flag(*notify_flags, "notify")) return false;
    // Either write flag will do, because the link picks its write type from these same flags.
    if (!command_flags || (!has_flag(*command_flags, "write") &&
                           !has_flag(*command_flags, "write-without-response"))) {
        return false;
    }
    // A session acquired by another program shows as NotifyAcquired alone.
    const GattCharacteristic1 notifier(bus, *notify);
    // Here only a reported true counts against the device; either property alone is enough to
    // refuse it.
    return notifier.notifying() != true && notifier.notify_acquired() != true;
}

}  // namespace gustwick::platform::bluez
