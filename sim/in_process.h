// The simulator inside a test process, on a thread of its own.
//
// It connects to the bus at the given address itself, claims org.bluez and
// runs its loop until it goes. Every member does its work on the
// simulator's thread and returns when it is done, so what the work emitted
// is on the bus by then; errors of the control operations come out as
// dbus::Error, as the control object would answer them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gustwick/platform/dbus/connection.h"
#include "sim/control.h"
#include "sim/dbus/object.h"
#include "sim/readings.h"
#include "sim/scenario.h"

namespace gustwick::sim {

class Simulator;

class InProcessSimulator {
public:
    // Throws what starting the simulator throws (a bad scenario, org.bluez
    // taken, no bus at `bus_address`).
    InProcessSimulator(const std::string& bus_address, std::string_view scenario_text);
    InProcessSimulator(const std::string& bus_address, Scenario scenario);
    // Stops the loop: org.bluez loses its owner with the connection.
    ~InProcessSimulator();
    InProcessSimulator(const InProcessSimulator&) = delete;
    InProcessSimulator& operator=(const InProcessSimulator&) = delete;

    // Runs `task` on the simulator's thread with what the control object
    // offers and the simulator's own connection (to send what BlueZ would).
    void run(std::function<void(SimControl&, dbus::Connection&)> task);

    // The control object's operations.
    void drop_link(const std::string& address);
    void notify(const std::string& address, const Bytes& value);
    void change_service(const std::string& address);
    void add_device(const std::string& device_line);
    void remove_device(const std::string& address);
    void set_powered(bool on);
    void end_discovery();

    // An object of any shape on org.bluez's connection (GetManagedObjects
    // reports it), kept until the simulator goes.
    void add_object(const std::string& path, std::function<void(dbus::Object&)> define);

    // A PropertiesChanged from org.bluez with whatever values.
    void emit_properties_changed(const std::string& path, const std::string& interface,
                                 const std::map<std::string, dbus::Variant>& changed);

    // The event log's lines, "<kind> <details>" without time stamps.
    std::vector<std::string> log() const;
    // "<Method> <path>[ <arguments>]" for every method call received, the
    // standard ones sd-bus answers included, in order; with `except`, none
    // of that unique name's.
    std::vector<std::string> calls(const std::string& except = {}) const;
    // The unique name that made the last call (of `method`, when given).
    std::string last_caller(const std::string& method = {}) const;
    // Waits (bounded, a few seconds) until `count` calls were received.
    bool wait_for_calls(std::size_t count) const;
    // Waits (bounded) until a log line equals `line`.
    bool wait_for_line(const std::string& line) const;

private:
    struct Call {
        std::string text;
        std::string sender;
    };

    void loop(const std::string& bus_address, Scenario scenario);
    void record(std::string_view line);
    void run_tasks();

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> log_;
    std::vector<Call> calls_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::unique_ptr<dbus::Object>> objects_;  // the simulator thread's
    SimControl* control_ = nullptr;
    dbus::Connection* bus_ = nullptr;
    bool started_ = false;
    bool finished_ = false;
    bool stopping_ = false;
    std::exception_ptr failure_;
    int wake_fd_ = -1;
    std::thread thread_;
};

}  // namespace gustwick::sim
