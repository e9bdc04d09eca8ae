// A second client of the instrument on the real daemon: another program
// that subscribes to the instrument's notifications before or after
// gustwick, through the same client library gustwick uses.
//
//   gustwick-bench-subscriber ADAPTER-PATH LOG-FILE ACTION...
//
// Actions run in order:
//   find          StartDiscovery until a device named "T410i..." is known
//                 below the adapter (30 s), then StopDiscovery
//   connect       Device1.Connect, then waits for ServicesResolved (30 s)
//   wait-char     waits until the known instrument has its fff2 (60 s)
//   start-notify  StartNotify on fff2
//   stop-notify   StopNotify on fff2
//   hold S        follows the bus for S seconds
// Every outcome is a line of LOG-FILE: "<action> ok", "<action> error
// <D-Bus name>: <message>", and "value <hex>" for each Value signal of fff2
// heard. Ends with status 0 once every action ran (a failed call is an
// outcome, not an end), 1 when the bus or the device cannot be reached.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "gustwick/device/characteristics.h"
#include "gustwick/platform/ble.h"
#include "gustwick/platform/bluez/bus.h"
#include "gustwick/platform/bluez/call_error.h"
#include "gustwick/platform/bluez/proxies.h"

namespace {

using namespace std::chrono_literals;
namespace bluez = gustwick::platform::bluez;
using bluez::Clock;

constexpr const char* notify_uuid = gustwick::device::NOTIFY_UUID.data();
constexpr auto call_timeout = 30s;

class Subscriber : public bluez::BusListener {
public:
    Subscriber(std::string adapter, const std::string& log_file)
        : adapter_(std::move(adapter)), log_(log_file, std::ios::app) {
        bus_.ensure_ready();
        subscription_ = bus_.subscribe(*this);
    }

    void run(const std::vector<std::string>& actions) {
        for (std::size_t i = 0; i < actions.size(); ++i) {
            const std::string& action = actions[i];
            if (action == "hold" && i + 1 < actions.size()) {
                const auto seconds = std::chrono::duration<double>(std::stod(actions[++i]));
                bus_.dispatch_until(
                    [] { return false; },
                    Clock::now() + std::chrono::duration_cast<Clock::duration>(seconds));
                log("hold ok");
            } else if (action == "find") {
                find();
            } else if (action == "connect") {
                outcome(action, [&] {
                    bluez::Device1(bus_, device()).connect(call_timeout);
                    wait_for("ServicesResolved", 30s, [&] {
                        return bluez::Device1(bus_, device_).services_resolved().value_or(false);
                    });
                });
            } else if (action == "wait-char") {
                wait_for("the instrument's fff2", 60s, [&] { return !characteristic().empty(); });
                log("wait-char ok " + characteristic());
            } else if (action == "start-notify") {
                outcome(action, [&] { notify().start_notify(call_timeout); });
            } else if (action == "stop-notify") {
                outcome(action, [&] { notify().stop_notify(call_timeout); });
            } else {
                throw std::runtime_error("unknown action " + action);
            }
        }
    }

private:
    void characteristic_value(const std::string& path,
                              std::span<const std::uint8_t> value) override {
        if (path != characteristic()) return;
        std::string hex;
        char byte[3];
        for (const auto b : value) {
            std::snprintf(byte, sizeof byte, "%02x", b);
            hex += byte;
        }
        log("value " + hex);
    }

    // The instrument known below the adapter: by name, connected ones first.
    std::string instrument() {
        std::string found;
        for (const auto& path : bus_.objects().paths_with(bluez::device_interface, adapter_)) {
            const bluez::Device1 device(bus_, path);
            if (!device.name().value_or("").starts_with("T410i")) continue;
            if (device.connected().value_or(false)) return path;
            if (found.empty()) found = path;
        }
        return found;
    }

    const std::string& device() {
        if (device_.empty()) device_ = instrument();
        if (device_.empty()) throw std::runtime_error("no instrument known below " + adapter_);
        return device_;
    }

    std::string characteristic() {
        const std::string of = device_.empty() ? instrument() : device_;
        if (of.empty()) return {};
        for (const auto& path : bus_.objects().paths_with(bluez::characteristic_interface, of)) {
            if (bus_.objects().get<std::string>(path, bluez::characteristic_interface, "UUID") ==
                notify_uuid)
                return path;
        }
        return {};
    }

    bluez::GattCharacteristic1 notify() {
        const std::string path = characteristic();
        if (path.empty()) throw std::runtime_error("the instrument has no fff2");
        return bluez::GattCharacteristic1(bus_, path);
    }

    void find() {
        bluez::Adapter1 adapter(bus_, adapter_);
        outcome("start-discovery", [&] { adapter.start_discovery(call_timeout); });
        wait_for("a device named T410i", 30s, [&] { return !instrument().empty(); });
        device_ = instrument();
        log("find ok " + device_);
        outcome("stop-discovery", [&] { adapter.stop_discovery(call_timeout); });
    }

    // The devices below the adapter, for a failure's message.
    std::string known() {
        std::string text;
        for (const auto& path : bus_.objects().paths_with(bluez::device_interface, adapter_)) {
            const bluez::Device1 device(bus_, path);
            text += path + " name '" + device.name().value_or("?") + "' connected " +
                    (device.connected().value_or(false) ? "yes" : "no") + " characteristics " +
                    std::to_string(
                        bus_.objects().paths_with(bluez::characteristic_interface, path).size()) +
                    "; ";
        }
        return text.empty() ? "none" : text;
    }

    template <typename Condition>
    void wait_for(const std::string& what, Clock::duration limit, Condition condition) {
        if (!bus_.dispatch_until(condition, Clock::now() + limit))
            throw std::runtime_error("no " + what + " within the limit; known: " + known());
    }

    // A BlueZ call whose failure is an outcome to log, not an end.
    template <typename Call>
    void outcome(const std::string& action, Call call) {
        try {
            call();
            log(action + " ok");
        } catch (const bluez::CallError& error) {
            log(action + " error " + error.name() + ": " + error.message());
        }
    }

    void log(const std::string& line) { log_ << line << std::endl; }

    std::string adapter_;
    std::ofstream log_;
    bluez::Bus bus_;
    bluez::Bus::Subscription subscription_;
    std::string device_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: gustwick-bench-subscriber ADAPTER-PATH LOG-FILE ACTION...\n");
        return 2;
    }
    try {
        Subscriber subscriber(argv[1], argv[2]);
        subscriber.run(std::vector<std::string>(argv + 3, argv + argc));
    } catch (const std::exception& error) {
        std::ofstream(argv[2], std::ios::app) << "failed: " << error.what() << std::endl;
        std::fprintf(stderr, "gustwick-bench-subscriber: %s\n", error.what());
        return 1;
    }
    return 0;
}
