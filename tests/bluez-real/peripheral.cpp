// The instrument on a real controller: the simulator's instrument model
// served through bluetoothd's GATT server API (GattManager1) and advertised
// through LEAdvertisingManager1, on the system bus.
//
//   gustwick-bench-peripheral ADAPTER-PATH LOG-FILE [SCENARIO-FILE]
//       [--name NAME] [--disappear-after S] [--refuse-writes]
//
// The scenario file is the simulator's language; the peripheral takes its
// `stream` line and `drop-link after S` (the link is dropped from this side,
// with Device1.Disconnect on the peripheral's adapter). --disappear-after
// stops advertising and drops the link for good. --refuse-writes fails
// every write to the command characteristic. Logs "registered" once both
// registrations succeed, then the simulator's instrument lines.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gustwick/platform/dbus/connection.h"
#include "gustwick/platform/dbus/error.h"
#include "sim/bluez_names.h"
#include "sim/dbus/object.h"
#include "sim/event_log.h"
#include "sim/event_loop.h"
#include "sim/instrument.h"
#include "sim/object_signals.h"
#include "sim/scenario.h"
#include "sim/timer_queue.h"

namespace {

namespace dbus = gustwick::sim::dbus;  // our D-Bus layer and the object export
namespace sim = gustwick::sim;

// One subtree holds all exported objects. The object manager sits at app_path with the service and
// both characteristics nested below it, because bluetoothd learns a GATT application's layout by
// asking that path for its managed objects.
constexpr const char* app_path = "/gustwick/bench";
constexpr const char* service_path = "/gustwick/bench/service0";
constexpr const char* command_path = "/gustwick/bench/service0/char0";
constexpr const char* data_path = "/gustwick/bench/service0/char1";
constexpr const char* advert_path = "/gustwick/bench/advert0";
constexpr const char* service_iface = gustwick::sim::bluez::service_interface;
constexpr const char* char_iface = gustwick::sim::bluez::characteristic_interface;
constexpr const char* advert_iface = "org.bluez.LEAdvertisement1";

struct Options {
    std::string adapter;
    std::string log;
    sim::Scenario scenario;
    std::string name = "T410i 0001";
    std::optional<double> disappear_after;
    bool refuse_writes = false;
};

// Options may stand anywhere among the paths, since whatever isn't recognised is collected as
// positional and counted afterwards. An option that takes a value matches only when another
// argument follows it. Problems are thrown, so main prints the text and exits with 1.
Options parse(int argc, char** argv) {
    Options o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--name" && i + 1 < argc) {
            o.name = argv[++i];
        } else if (a == "--disappear-after" && i + 1 < argc) {
            // std::stod throws on text that doesn't start with a number, which ends the program
            // through the same handler as a usage error.
            o.disappear_after = std::stod(argv[++i]);
        } else if (a == "--refuse-writes") {
            o.refuse_writes = true;
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() < 2 || positional.size() > 3) {
        throw std::runtime_error(
            "usage: gustwick-bench-peripheral ADAPTER-PATH LOG-FILE [SCENARIO-FILE] [--name NAME] "
            "[--disappear-after S] [--refuse-writes]");
    }
    o.adapter = positional[0];
    o.log = positional[1];
    // Without a third path the scenario keeps its default-constructed state.
    if (positional.size() == 3) {
        std::ifstream in(positional[2]);
        std::stringstream text;
        text << in.rdbuf();
        o.scenario = sim::parse_scenario(text.str());
    }
    return o;
}

// Joins two halves: bluetoothd's calls on the exported objects, and a sim::Instrument that exists
// only while a peer is using it. A command arrives in write_value, goes to the instrument, and its
// answers come back through notify as changes of the data characteristic's Value. device_ names
// the peer being served, and the exported callbacks capture `this`, so the object has to stay
// where it was built.
class Peripheral {
public:
    // Exports every object before register_all runs, because bluetoothd reads them back as part of
    // handling the registrations.
    Peripheral(dbus::Connection& bus, sim::TimerQueue& timers, sim::EventLog& log, Options options)
        : bus_(bus),
          timers_(timers),
          log_(log),
          options_(std::move(options)),
          tasks_(timers),
          manager_(bus.add_object_manager(app_path)),
          service_(bus, service_path),
          command_(bus, command_path),
          data_(bus, data_path),
          advert_(bus, advert_path) {
        service_
            .property<std::string>(service_iface, "UUID",
                                   [] { return std::string(gustwick::sim::bluez::service_uuid); })
            .property<bool>(service_iface, "Primary", [] { return true; })
            .finish();
        command_
            .property<std::string>(char_iface, "UUID",
                                   [] { return std::string(gustwick::sim::bluez::command_uuid); })
            .property<dbus::ObjectPath>(char_iface, "Service",
                                        [] { return dbus::ObjectPath(service_path); })
            .property<std::vector<std::string>>(
                char_iface, "Flags",
                [] {
                    return std::vector<std::string>{"write", "write-without-response"};
                })
            .method(char_iface, "WriteValue", "aya{sv}", "",
                    [this](dbus::Call call) { write_value(call); })
            .finish();
        // Value and Notifying are read from the members at the time of the request, so a property
        // read agrees with the last signal sent.
        data_
            .property<std::string>(char_iface, "UUID",
                                   [] { return std::string(gustwick::sim::bluez::notify_uuid); })
            .property<dbus::ObjectPath>(char_iface, "Service",
                                        [] { return dbus::ObjectPath(service_path); })
            .property<std::vector<std::string>>(char_iface, "Flags",
                                                [] { return std::vector<std::string>{"notify"}; })
            .property<std::vector<std::uint8_t>>(char_iface, "Value", [this] { return value_; })
            .property<bool>(char_iface, "Notifying", [this] { return notifying_; })
            .method(char_iface, "StartNotify", "", "",
                    [this](dbus::Call call) {
                        set_notifying(true);
                        call.reply();
                    })
            .method(char_iface, "StopNotify", "", "",
                    [this](dbus::Call call) {
                        set_notifying(false);
                        call.reply();
                    })
            .finish();
        advert_
            .property<std::string>(advert_iface, "Type", [] { return std::string("peripheral"); })
            .property<std::vector<std::string>>(advert_iface, "ServiceUUIDs",
                                                [] { return std::vector<std::string>{"fff0"}; })
            .property<std::string>(advert_iface, "LocalName", [this] { return options_.name; })
            .property<bool>(advert_iface, "Discoverable", [] { return true; })
            .method(advert_iface, "Release", "", "",
                    [this](dbus::Call call) {
                        // bluetoothd calls Release when it drops the advertisement on its own
                        // account. It is only logged; the GATT side carries on.
                        log_.line("advertisement-released", "-");
                        call.reply();
                    })
            .finish();
        // path_namespace matches the adapter and everything below it, so for /org/bluez/hci0 it
        // also covers /org/bluez/hci0/dev_XX, whichever peer that is. The path is taken from
        // options_ because the constructor's parameter has already been moved from.
        watch_ = bus.add_match(
            "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
            "member='PropertiesChanged',path_namespace='" +
                options_.adapter + "'",
            [this](dbus::Message& m) { device_changed(m); });
    }

    // The adapter is named before anything is advertised, so no peer can connect and read the old
    // name. Both registrations are asynchronous: bluetoothd queries the exported objects before it
    // replies, and this process can answer only from its event loop.
    void register_all() {
        name_adapter();
        auto app = bus_.new_method_call("org.bluez", options_.adapter, "org.bluez.GattManager1",
                                        "RegisterApplication");
        app.append(dbus::ObjectPath(app_path), std::map<std::string, dbus::Variant>{});
        app_call_ = bus_.call_async(
            app, [this](dbus::Message& reply) { registered("application", reply); },
            std::chrono::seconds(20));
        advertise();
        // The countdown starts here, not at the "registered" line, so the time the registrations
        // take is part of it.
        if (options_.disappear_after) {
            tasks_.after(sim::seconds(*options_.disappear_after), [this] { disappear(); });
        }
    }

    // Polled by the event loop as its condition to end, then read once more by main for the exit
    // status.
    bool failed() const { return failed_; }

private:
    // The instrument's GAP Device Name is its advertised name. BlueZ reads
    // that characteristic once connected and puts it in Device1.Name in
    // place of the advertised one; with the adapter's own name there
    // ("BlueZ 5.82") a connected instrument would no longer look like one.
    void name_adapter() {
        auto set = bus_.new_method_call("org.bluez", options_.adapter,
                                        "org.freedesktop.DBus.Properties", "Set");
        // Properties.Set takes interface, property and a variant, hence the wrapping of the plain
        // string.
        set.append(std::string("org.bluez.Adapter1"), std::string("Alias"),
                   dbus::Variant(options_.name));
        bus_.call(set, std::chrono::seconds(10));
    }

    void advertise() {
        auto adv = bus_.new_method_call("org.bluez", options_.adapter,
                                        "org.bluez.LEAdvertisingManager1", "RegisterAdvertisement");
        adv.append(dbus::ObjectPath(advert_path), std::map<std::string, dbus::Variant>{});
        adv_call_ = bus_.call_async(
            adv, [this](dbus::Message& reply) { registered("advertisement", reply); },
            std::chrono::seconds(20));
    }

    // Shared by both replies, which may come in either order; `what` tells them apart in the log.
    // A failure leaves the counter alone, so "registered" can't appear after one, and failed_
    // makes the program end with status 1.
    void registered(const char* what, dbus::Message& reply) {
        if (reply.is_error()) {
            const dbus::Error error = reply.error();
            log_.line("register-failed", std::string(what) + " " + sim::log_word(error.what()));
            failed_ = true;
            return;
        }
        // The first success gives 1 and stays silent; the second gives 2 and logs the line that
        // tells a test the peripheral is ready.
        if (++registrations_ == 2) log_.line("registered", options_.adapter);
    }

    void write_value(dbus::Call& call) {
        auto [value, opts] =
            call.read<std::vector<std::uint8_t>, std::map<std::string, dbus::Variant>>();
        std::string device = "?";
        // BlueZ passes the writing peer's object path in the options. If the entry is absent or of
        // another type, the write is still served, under the name "?".
        if (auto it = opts.find("device");
            it != opts.end() && it->second.holds<dbus::ObjectPath>()) {
            device = it->second.get<dbus::ObjectPath>();
        }
        sim::log_call(log_, call, "WriteValue", sim::hex(value) + " device=" + device);
        // Refused after logging but before start_link, so the attempt shows in the log while no
        // instrument is created or changed by it.
        if (options_.refuse_writes) {
            call.fail(dbus::Error("org.bluez.Error.NotPermitted", "Write refused"));
            return;
        }
        // A fresh instrument is needed on the first write, after the link ended and reset the old
        // one, and when a different peer writes. Further writes from the same peer reach the same
        // instrument and keep its state.
        if (!instrument_ || device != device_) start_link(device);
        instrument_->on_write(value);
        call.reply();
    }

    // Replaces any instrument left from an earlier peer. The "/fff2" suffix only forms the label
    // handed to the instrument; no object is exported at that path.
    void start_link(const std::string& device) {
        device_ = device;
        instrument_ = std::make_unique<sim::Instrument>(
            timers_, log_, device + "/fff2", options_.scenario.stream,
            sim::Instrument::Io{
                .listening = [this] { return notifying_; },
                .notify = [this](const sim::Bytes& v) { notify(v); },
                .catch_up =
                    [this](std::function<void()> resume) {
                        // The pause runs as a 10 ms timer instead of a sleep, so the event loop
                        // keeps handling bus traffic before the instrument resumes.
                        tasks_.after(sim::seconds(0.01), std::move(resume));
                    },
                .stream_started =
                    [this] {
                        // The scenario's drop time counts from the start of the stream: with 5, a
                        // stream starting 3 s after connecting loses its link at about 8 s.
                        if (options_.scenario.drop_link_after) {
                            tasks_.after(sim::seconds(*options_.scenario.drop_link_after),
                                         [this] { drop_link(); });
                        }
                    },
            });
    }

    void notify(const sim::Bytes& value) {
        // Stored before the signal goes out, so a client reading Value in response gets the same
        // bytes. bluetoothd turns this property change into the notification sent over the air.
        value_ = value;
        sim::emit_properties_changed(data_, nullptr, char_iface,
                                     {{"Value", dbus::Variant(std::vector<std::uint8_t>(value))}});
    }

    void set_notifying(bool on) {
        log_.line(on ? "start-notify" : "stop-notify", data_path);
        // Repeated requests are logged each time but signalled only on a change: two StartNotify
        // calls give two log lines and one Notifying signal.
        if (notifying_ == on) return;
        notifying_ = on;
        sim::emit_properties_changed(data_, nullptr, char_iface,
                                     {{"Notifying", dbus::Variant(on)}});
    }

    // The peer's Device1 on our adapter: a link that goes down ends the
    // instrument's side of it.
    void device_changed(dbus::Message& m) {
        auto [iface, changed] = m.read<std::string, std::map<std::string, dbus::Variant>>();
        // The match also delivers changes of the adapter and other interfaces; only a Device1
        // change that carries Connected says anything about a link.
        if (iface != "org.bluez.Device1") return;
        auto it = changed.find("Connected");
        if (it == changed.end() || !it->second.holds<bool>()) return;
        const std::string path(m.path());
        const bool up = it->second.get<bool>();
        log_.line(up ? "peer-connected" : "peer-disconnected", path);
        // Every peer's link is logged, but only the served one ends the instrument. notifying_
        // stays as it is, since StartNotify and StopNotify alone change it.
        if (!up && path == device_) {
            instrument_.reset();
            device_.clear();
        }
    }

    void drop_link() {
        // Nobody has written yet, or the peer has already gone, so there is no link to end.
        if (device_.empty()) return;
        log_.line("drop-link", device_);
        auto call = bus_.new_method_call("org.bluez", device_, "org.bluez.Device1", "Disconnect");
        drop_call_ = bus_.call_async(
            call,
            [this](dbus::Message& reply) {
                if (reply.is_error()) {
                    log_.line("drop-link-failed", sim::log_word(reply.error().what()));
                }
            },
            std::chrono::seconds(10));
        // Stops the instrument at once, without waiting for the reply. device_ stays set until the
        // Connected=false signal arrives, so that device_changed still recognises the peer.
        instrument_.reset();
    }

    // Advertising is withdrawn before the link is dropped, so the peer doesn't find the instrument
    // again once disconnected. The process keeps running with its GATT application registered.
    void disappear() {
        log_.line("disappear", "-");
        auto call =
            bus_.new_method_call("org.bluez", options_.adapter, "org.bluez.LEAdvertisingManager1",
                                 "UnregisterAdvertisement");
        call.append(dbus::ObjectPath(advert_path));
        adv_call_ = bus_.call_async(
            call, [](dbus::Message&) {}, std::chrono::seconds(10));
        drop_link();
    }

    // The bus, timers and log are borrowed; main declares them before the Peripheral, so they
    // outlive it.
    dbus::Connection& bus_;
    sim::TimerQueue& timers_;
    sim::EventLog& log_;
    Options options_;
    sim::TaskGroup tasks_;
    dbus::Slot manager_;
    dbus::Object service_;
    dbus::Object command_;
    dbus::Object data_;
    dbus::Object advert_;
    dbus::Slot watch_;
    dbus::Slot app_call_;
    // Holds the pending call for either registering or unregistering the advertisement; disappear
    // overwrites the earlier slot.
    dbus::Slot adv_call_;
    dbus::Slot drop_call_;
    std::vector<std::uint8_t> value_;
    bool notifying_ = false;
    int registrations_ = 0;
    bool failed_ = false;
    // Object path of the peer last served, empty when there is none. It can be set while
    // instrument_ is null, between drop_link and the disconnect signal.
    std::string device_;
    // Declared last and so destroyed first, while the members its callbacks use still exist.
    std::unique_ptr<sim::Instrument> instrument_;
};

}  // namespace

int main(int argc, char** argv) {
    try {
        Options options = parse(argc, argv);
        // Opened only after parsing, so a usage error reaches stderr and leaves the log untouched.
        sim::EventLog log(options.log);
        sim::TimerQueue timers(sim::Clock::now());
        const sim::StopSignals signals;
        auto bus = dbus::Connection::system();
        Peripheral peripheral(bus, timers, log, options);
        peripheral.register_all();
        sim::DescriptorWatches watches;
        // Returning from the loop isn't an error in itself; the exit status depends on whether a
        // registration failed.
        run_event_loop(bus, timers, log, watches, signals, [&] { return peripheral.failed(); });
        log.flush();
        return peripheral.failed() ? 1 : 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gustwick-bench-peripheral: %s\n", e.what());
        return 1;
    }
}
