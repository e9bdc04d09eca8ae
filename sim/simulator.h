// The simulator as a whole: BlueZ's object tree (ObjectManager at "/", the
// adapters and their devices; the control object's adapter operations are
// hci0's), the instruments in radio range, and the control
// object, all on one connection that claims org.bluez.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gustwick/platform/dbus/connection.h"
#include "sim/adapter.h"
#include "sim/call_rules.h"
#include "sim/control.h"
#include "sim/environment.h"
#include "sim/event_log.h"
#include "sim/event_loop.h"
#include "sim/scenario.h"
#include "sim/timer_queue.h"

namespace gustwick::sim {

class Simulator final : private SimControl {
public:
    Simulator(dbus::Connection& bus, EventLog& log, Scenario scenario);
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;
    ~Simulator();

    // Claims org.bluez (the objects are in place before anybody can see
    // the name) and logs "event ready org.bluez <unique-name>". Throws
    // std::runtime_error when the name is taken or not allowed.
    void start();

    // What the control object offers, for a simulator inside a test.
    SimControl& control() { return *this; }
    dbus::Connection& bus() { return bus_; }
    TimerQueue& timers() { return timers_; }
    DescriptorWatches& watches() { return watches_; }
    bool quit_requested() const { return quit_; }

private:
    void remove_adapter() override;
    void add_adapter() override;
    void set_powered(bool on) override;
    void end_discovery() override;
    void drop_link(const std::string& address) override;
    void stop_stream() override;
    void start_stream() override;
    void send_notification(const std::string& address, const Bytes& value) override;
    void change_service(const std::string& address) override;
    void set_name(const std::string& address, const std::string& name) override;
    void remove_device(const std::string& address) override;
    void add_device(const std::string& device_line) override;
    void quit() override;

    void create_adapter(bool powered);
    Adapter& adapter();
    // hci0, if present, and the others.
    void for_each_adapter(const std::function<void(Adapter&)>& action);
    Device& device(const std::string& address);
    std::vector<DeviceSettings>::iterator instrument(const std::string& address);

    dbus::Connection& bus_;
    EventLog& log_;
    Scenario scenario_;
    std::vector<DeviceSettings> instruments_;
    TimerQueue timers_{Clock::now()};
    CallRules rules_;
    CallCounts counts_;
    DescriptorWatches watches_;
    Environment env_;
    bool quit_ = false;

    dbus::Slot root_;                   // the ObjectManager at "/"
    std::unique_ptr<Adapter> adapter_;  // hci0
    std::vector<std::unique_ptr<Adapter>> more_adapters_;
    ControlObject control_;
    TaskGroup appearance_;
    dbus::Slot peers_watch_;
    dbus::Slot calls_watch_;
};

}  // namespace gustwick::sim
