/*
 * Turns control operations into changes on the simulated adapters and devices, and logs the
 * standard calls seen on the bus. The constructor builds the adapters from the scenario and
 * installs two match rules; start() then claims the name and may arm a timer that creates hci0
 * later. Control operations find their target through adapter(), device() or instrument(), which
 * throw D-Bus errors when there is none. instruments_ is the list new adapters are built with, so
 * an operation that changes an instrument updates both that list and the adapters present.
 */
#include "sim/simulator.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "sim/bluez_names.h"
#include "sim/dbus_text.h"

namespace gustwick::sim {

namespace {

// The name is the last part only: "NoAdapter" goes out as org.gustwick.Error.NoAdapter.
dbus::Error control_error(const char* name, const std::string& text) {
    return dbus::Error(std::string("org.gustwick.Error.") + name, text);
}

// Brings an address into the form that lookups compare, and turns a parse failure into a D-Bus
// error the control caller can receive.
std::string control_address(const std::string& text) {
    try {
        return normalized_address(text);
    } catch (const ScenarioError& error) {
        throw control_error("InvalidArguments", error.what());
    }
}

// The standard interfaces sd-bus answers by itself; their calls are logged
// from a match rule, since no handler of ours sees them.
bool standard_interface(std::string_view interface) {
    return interface == "org.freedesktop.DBus.Properties" ||
           interface == "org.freedesktop.DBus.ObjectManager" ||
           interface == "org.freedesktop.DBus.Introspectable" ||
           interface == "org.freedesktop.DBus.Peer";
}

// "Get"/"GetAll"/"Set" arguments as log words.
std::string standard_call_args(dbus::Message& message) {
    const std::string member(message.member());
    std::string args;
    if (message.interface() != "org.freedesktop.DBus.Properties") {
        return args;
    }
    std::string interface;
    message >> interface;
    args = log_word(interface);
    if (member == "Get" || member == "Set") {
        std::string property;
        message >> property;
        args += " " + log_word(property);
    }
    if (member == "Set") {
        dbus::Variant value;
        message >> value;
        args += " " + variant_text(value);
    }
    return args;
}

}  // namespace

// Members are initialized in the order the class declares them, so scenario_ is filled before
// instruments_ and rules_ read it, and env_ comes after the members it is built from.
Simulator::Simulator(dbus::Connection& bus, EventLog& log, Scenario scenario)
    : bus_(bus),
      log_(log),
      scenario_(std::move(scenario)),
      instruments_(scenario_.devices),
      rules_(scenario_.rules),
      env_{bus_, timers_, log_, rules_, counts_, scenario_, watches_},
      root_(bus_.add_object_manager("/")),
      control_(bus_, log_, *this),
      appearance_(timers_) {
    // An adapter created here is not announced, because the service name is not claimed until
    // start().
    if (scenario_.adapter.present) {
        create_adapter(scenario_.adapter.powered);
    }
    for (const AdapterSettings& settings : scenario_.more_adapters) {
        more_adapters_.push_back(std::make_unique<Adapter>(env_, settings, instruments_));
    }

    // A peer that leaves the bus ends its discovery and notification
    // sessions, as in BlueZ.
    peers_watch_ = bus_.add_match(
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged'",
        [this](dbus::Message& message) {
            // Match callbacks run inside sd-bus: nothing may escape them.
            try {
                std::string name;
                std::string old_owner;
                std::string new_owner;
                message >> name >> old_owner >> new_owner;
                // Unique names start with ':' and an empty new owner means the connection is gone.
                // A well-known name that is merely released does not end any sessions.
                if (name.starts_with(':') && new_owner.empty()) {
                    for_each_adapter([&](Adapter& a) { a.peer_vanished(name); });
                }
            } catch (const std::exception& error) {
                log_.line("event", std::string("internal-error ") + log_word(error.what()));
            }
        });
    calls_watch_ = bus_.add_match("type='method_call'", [this](dbus::Message& message) {
        try {
            if (!standard_interface(message.interface())) {
                return;
            }
            std::string details = std::string(message.member()) + " " + std::string(message.path());
            std::string args;
            // The inner try keeps a call with malformed arguments in the log and still lets the
            // message be rewound below.
            try {
                args = standard_call_args(message);
            } catch (const dbus::Error&) {
                args = "<bad-arguments>";
            }
            // sd-bus reads the arguments again when it answers the call.
            message.rewind();
            if (!args.empty()) {
                details += " " + args;
            }
            log_.line("call", details + " from=" + std::string(message.sender()));
        } catch (const std::exception& error) {
            log_.line("event", std::string("internal-error ") + log_word(error.what()));
        }
    });
}

// Members are destroyed in reverse order: appearance_ cancels its task while timers_ still exists,
// and the adapters go before env_ and instruments_.
Simulator::~Simulator() = default;

void Simulator::start() {
    try {
        bus_.request_name(bluez::service_name);
    } catch (const dbus::Error& error) {
        throw std::runtime_error(std::string("cannot claim ") + bluez::service_name +
                                 " (BlueZ or another simulator on this bus?): " + error.message());
    }
    log_.line("event", std::string("ready ") + bluez::service_name + " " + bus_.unique_name());
    // The delay counts from the timer queue's current time, so 2.5 means two and a half seconds of
    // queue time after this call.
    if (scenario_.adapter.appears_after) {
        appearance_.after(seconds(*scenario_.adapter.appears_after), [this] {
            // add_adapter() may have created hci0 before the timer fires; replacing it here would
            // destroy an adapter in use.
            if (!adapter_) {
                create_adapter(true);
                adapter_->announce();
            }
        });
    }
}

// Works on a copy of the settings, so the power state chosen here does not alter the scenario.
// Callers make sure adapter_ is empty first.
void Simulator::create_adapter(bool powered) {
    AdapterSettings settings = scenario_.adapter;
    settings.powered = powered;
    adapter_ = std::make_unique<Adapter>(env_, settings, instruments_);
}

// Gives hci0 only, never one of more_adapters_. The reference is dead once remove_adapter() has
// run.
Adapter& Simulator::adapter() {
    if (!adapter_) {
        throw control_error("NoAdapter", "No adapter");
    }
    return *adapter_;
}

void Simulator::for_each_adapter(const std::function<void(Adapter&)>& action) {
    if (adapter_) {
        action(*adapter_);
    }
    for (const auto& other : more_adapters_) {
        action(*other);
    }
}

// Asks hci0 first, then the others in scenario order, and the first adapter that has the device
// wins. A bad address is reported before a missing adapter, and UnknownDevice means that adapters
// exist but none has it.
Device& Simulator::device(const std::string& address) {
    const std::string normalized = control_address(address);
    if (!adapter_ && more_adapters_.empty()) {
        throw control_error("NoAdapter", "No adapter");
    }
    Device* found = nullptr;
    for_each_adapter([&](Adapter& a) {
        if (found == nullptr) {
            found = a.device(normalized);
        }
    });
    if (found == nullptr) {
        throw control_error("UnknownDevice", "No device " + normalized);
    }
    return *found;
}

// Searches the instruments in range, not the adapters' devices, so it also works while no adapter
// is present. Adding or erasing an instrument invalidates the iterator.
std::vector<DeviceSettings>::iterator Simulator::instrument(const std::string& address) {
    const std::string normalized = control_address(address);
    const auto it = std::find_if(instruments_.begin(), instruments_.end(),
                                 [&](const DeviceSettings& d) { return d.address == normalized; });
    if (it == instruments_.end()) {
        throw control_error("UnknownDevice", "No device " + normalized);
    }
    return it;
}

void Simulator::remove_adapter() {
    // The adapter has to be withdrawn while it still exists. instruments_ stays as it is, so a
    // later add_adapter() starts with the current instruments.
    adapter().withdraw();
    adapter_.reset();
}

void Simulator::add_adapter() {
    if (adapter_) {
        throw control_error("AlreadyExists", "The adapter is present");
    }
    create_adapter(true);
    adapter_->announce();
}

void Simulator::set_powered(bool on) {
    adapter().set_powered(on);
}

void Simulator::end_discovery() {
    adapter().end_discovery();
}

void Simulator::drop_link(const std::string& address) {
    Device& target = device(address);
    if (!target.connected()) {
        throw control_error("NotConnected", target.address() + " is not connected");
    }
    target.drop_link("remote");
}

// Reaches every device on every adapter and, unlike the operations that take an address, reports
// no error when there is none.
void Simulator::stop_stream() {
    for_each_adapter([](Adapter& a) { a.for_each_device([](Device& d) { d.stop_stream(); }); });
}

void Simulator::start_stream() {
    for_each_adapter([](Adapter& a) { a.for_each_device([](Device& d) { d.start_stream(); }); });
}

void Simulator::send_notification(const std::string& address, const Bytes& value) {
    Device& target = device(address);
    if (!target.send_notification(value)) {
        throw control_error("NotConnected", target.address() + " has no resolved services");
    }
}

void Simulator::change_service(const std::string& address) {
    Device& target = device(address);
    if (!target.change_service()) {
        throw control_error("NotConnected", target.address() + " has no resolved services");
    }
}

void Simulator::set_name(const std::string& address, const std::string& name) {
    auto it = instrument(address);
    // An empty string removes the name instead of storing an empty one. The list is changed first,
    // so adapters created later see the new name too.
    it->name = name.empty() ? std::nullopt : std::optional<std::string>(name);
    for_each_adapter([&](Adapter& a) {
        if (Device* target = a.device(it->address)) {
            target->set_name(it->name);
        }
    });
}

void Simulator::remove_device(const std::string& address) {
    auto it = instrument(address);
    // The adapters go first: the address passed to them lives in the list entry, which erase()
    // destroys.
    for_each_adapter([&](Adapter& a) { a.remove_instrument(it->address); });
    instruments_.erase(it);
}

void Simulator::add_device(const std::string& device_line) {
    DeviceSettings settings;
    try {
        settings = parse_device(device_line);
    } catch (const ScenarioError& error) {
        throw control_error("InvalidArguments", error.what());
    }
    // Refuses a second entry for the same address before anything is changed, so a failed call
    // leaves the list and the adapters as they were.
    for (const DeviceSettings& known : instruments_) {
        if (known.address == settings.address) {
            throw control_error("AlreadyExists", settings.address + " is in range already");
        }
    }
    instruments_.push_back(settings);
    for_each_adapter([&](Adapter& a) { a.add_instrument(settings); });
}

void Simulator::quit() {
    // Only raises the flag; whoever runs the loop has to check quit_requested() and stop.
    quit_ = true;
    log_.line("event", "quit");
}

}  // namespace gustwick::sim
