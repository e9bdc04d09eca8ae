#include "gustwick/platform/bluez/link.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include "gustwick/logging/log.h"
#include "gustwick/platform/bluez/call_error.h"
#include "gustwick/platform/bluez/left_over.h"
#include "gustwick/platform/bluez/lookup.h"
#include "gustwick/platform/bluez/quirks.h"

namespace gustwick::platform::bluez {
namespace {

constexpr std::string_view log_component = "bluez";

// "write" completes before the next write is issued, so it wins when both
// are offered.
std::string write_type(const std::optional<std::vector<std::string>>& flags) {
    if (flags && !has_flag(*flags, "write") && has_flag(*flags, "write-without-response")) {
        return "command";
    }
    return "request";
}

}  // namespace

BluezLink::BluezLink(Session& session, std::string device)
    : session_(session),
      device_(session.bus, std::move(device)),
      generation_(session.bus.generation()),
      notifications_(session, device_.path()) {
    subscription_ = session_.bus.subscribe(*this);
    // Only this device's (and its adapter's) changes reach us meanwhile,
    // not the notifications of other instruments on the adapter.
    focus_ = session_.bus.focus_on(device_.path());
    session_.opened();
}

BluezLink::~BluezLink() {
    if (closed_) return;
    try {
        end(/*quiet=*/true);
    } catch (...) {
        // Closing quietly: a failed pass must not fail again here.
    }
}

void BluezLink::establish() {
    if (!device_.exists()) {
        throw BleFailure("Device " + device_.path() + " is not known to BlueZ");
    }
    const auto& timeouts = session_.timeouts;
    if (device_.connected() == true) {
        // Taken over only when it is a link left over by an earlier run;
        // a link another program holds is used but never ended by us.
        owns_link_ = is_left_over_instrument(session_.bus, device_.path(), session_.instrument);
    } else {
        connect_with_retries();
    }
    // Only what happens from now on counts.
    dropped_ = false;
    removed_ = false;
    const bool resolved = session_.wait(
        [this] { return dropped_ || removed_ || device_.services_resolved() == true; },
        Clock::now() + timeouts.services_resolved);
    if (removed_) {
        throw BleFailure("Device " + device_.path() + " was removed while connecting");
    }
    if (dropped_) {
        throw BleFailure("Device " + device_.path() +
                         " disconnected before its services were resolved");
    }
    if (!resolved) throw BleFailure("Timed out waiting for the services of " + device_.path());
}

// Connects, retrying what quirks.h says a new attempt may win: an
// attempt that ended aborted or cancelled (at most connect_attempts in
// all), and one refused while another attempt is pending (a killed
// run's, say; waited out for at most the connect timeout). When the
// other attempt brought the link up, it is taken over as an earlier
// run's link would be.
void BluezLink::connect_with_retries() {
    const auto& timeouts = session_.timeouts;
    const auto give_up_waiting_at = Clock::now() + timeouts.connect;
    int ended_attempts = 0;
    for (int attempt = 1;; ++attempt) {
        connect_unanswered_ = true;
        quirks::ConnectAnswer answer;
        try {
            // BlueZ may drop a Connect unanswered although the link comes
            // up (quirks.h): the device's state ends the wait as well.
            const bool answered = device_.connect(timeouts.connect, [this] {
                return quirks::connect_settled(device_.connected(), device_.services_resolved());
            });
            if (!answered) {
                logging::info(log_component, [&] {
                    return "Connect of " + device_.path() +
                           " left unanswered; its link is up and its services resolved (" +
                           quirks::log_text(quirks::unanswered_connect_row()) + ")";
                });
            }
            connect_unanswered_ = false;
            owns_link_ = true;
            return;
        } catch (const CallError& error) {
            // Without an answer the attempt may still be under way.
            connect_unanswered_ = quirks::is_unanswered(error);
            answer = quirks::on_connect_failure(error);
            const bool retry =
                answer == quirks::ConnectAnswer::retry_when_link_down
                    ? ++ended_attempts < timeouts.connect_attempts
                    : answer == quirks::ConnectAnswer::retry_after_delay &&
                          Clock::now() + timeouts.connect_retry_delay < give_up_waiting_at;
            if (!retry) throw;
            logging::info(log_component, [&] {
                return "Connect attempt " + std::to_string(attempt) + " failed (" + error.what() +
                       "); retrying (" + quirks::log_text(quirks::connect_row(error)->error) + ")";
            });
        }
        if (answer == quirks::ConnectAnswer::retry_when_link_down) {
            // BlueZ takes the ended attempt down before it accepts another
            // (quirks::ending_attempt_row).
            if (!quirks::attempt_taken_down(device_.connected())) {
                logging::info(log_component, [&] {
                    return "waiting for " + device_.path() + " to go down before the retry (" +
                           quirks::log_text(quirks::ending_attempt_row()) + ")";
                });
            }
            session_.wait([this] { return quirks::attempt_taken_down(device_.connected()); },
                          Clock::now() + timeouts.connect_retry_delay);
        } else {
            session_.wait([] { return false; }, Clock::now() + timeouts.connect_retry_delay);
            if (device_.connected() == true) {
                owns_link_ =
                    is_left_over_instrument(session_.bus, device_.path(), session_.instrument);
                logging::info(log_component, [&] {
                    return "the pending attempt connected " + device_.path() +
                           (owns_link_ ? "; taken over" : "; another program holds it");
                });
                return;
            }
        }
    }
}

// BlueZ sends a characteristic's Value PropertiesChanged once per
// StartNotify session, so another program's session would double every
// reading. An acquired session is ours alone: a socket that carries each
// notification once, and while it exists BlueZ refuses other programs'
// StartNotify. Notifications that came before the session was set up
// are not missed: the instrument streams only after the start sequence,
// written once this returns.
void BluezLink::enable_notifications(std::string_view uuid, NotificationHandler on_notification) {
    check_usable();
    const std::string path = characteristic(uuid);
    notifications_.enable(std::string(uuid), path, std::move(on_notification));
}

void BluezLink::write(std::string_view uuid, ByteView value) {
    check_usable();
    GattCharacteristic1 characteristic(session_.bus, this->characteristic(uuid));
    const Options options{{"type", dbus::Variant(write_type(characteristic.flags()))}};
    characteristic.write_value(std::vector<std::uint8_t>(value.begin(), value.end()), options,
                               session_.timeouts.write);
}

void BluezLink::close() {
    if (closed_) return;
    session_.throw_if_failed();
    end(/*quiet=*/false);
    session_.gate.check();  // a stop seen meanwhile leaves now
}

void BluezLink::interfaces_removed(const std::string& path,
                                   const std::vector<std::string>& interfaces) {
    if (path == device_.path() && has_flag(interfaces, device_interface)) removed_ = true;
}

void BluezLink::properties_changed(const std::string& path, const std::string& interface,
                                   const Properties& changed) {
    if (interface == device_interface && path == device_.path()) {
        if (changed_value<bool>(changed, "Connected") == false) dropped_ = true;
    }
}

void BluezLink::check_usable() {
    if (closed_) throw std::logic_error("BlueZ link used after close");
    session_.throw_if_failed();
    if (session_.bus.generation() != generation_) throw BleFailure(session_.bus.lost_reason());
}

std::string BluezLink::characteristic(std::string_view uuid) {
    std::optional<std::string> found = find_characteristic(session_.bus, device_.path(), uuid);
    if (found) return *found;
    // BlueZ can report the services resolved before it has exported every
    // characteristic: give it the services' time (quirks::late_characteristics_row).
    logging::info(log_component, [&] {
        return "waiting for " + std::string(uuid) + " on " + device_.path() + " (" +
               quirks::log_text(quirks::late_characteristics_row()) + ")";
    });
    dropped_ = false;
    removed_ = false;
    session_.wait(
        [&] {
            found = find_characteristic(session_.bus, device_.path(), uuid);
            return found || dropped_ || removed_;
        },
        Clock::now() + session_.timeouts.services_resolved);
    if (found) return *found;
    throw BleFailure("Characteristic " + std::string(uuid) + " not found on " + device_.path());
}

void BluezLink::end(bool quiet) {
    closed_ = true;
    subscription_.reset();
    focus_.reset();
    // Sockets first, then StopNotify and Disconnect (quirks::open_socket_crash_row).
    notifications_.close();
    session_.closed();
    release_on_bluez(quiet);
}

void BluezLink::release_on_bluez(bool quiet) {
    // After BlueZ or the bus went away there is no link left to end.
    if (session_.bus.generation() != generation_ || !session_.bus.is_open()) return;
    const stopping::StopGate::Release release(session_.gate);
    notifications_.stop_sessions();
    if (!owns_link_ && !connect_unanswered_) return;  // not ours to end
    if (!device_.exists()) return;
    const std::optional<bool> connected = device_.connected();
    // Connected may say false for a link that is up (quirks::unsignalled_connected_row).
    if (!quirks::needs_disconnect(connected)) return;
    if (connected != true) {
        logging::info(log_component, [&] {
            return "Disconnect of " + device_.path() + " although it reads not connected (" +
                   quirks::log_text(quirks::unsignalled_connected_row()) + ")";
        });
    }
    end_on_bluez(
        "Disconnect", [this] { device_.disconnect(session_.timeouts.disconnect); },
        &quirks::means_device_gone, quiet);
}

}  // namespace gustwick::platform::bluez
