// org.gustwick.Sim1 at /org/gustwick/sim: runtime control of the simulator
// for tests, on the same connection as the BlueZ objects.
//
//   RemoveAdapter()                    the controller goes away
//   AddAdapter()                       a powered controller appears
//   SetPowered(b on)                   as if the adapter's power changed
//   EndDiscovery()                     the kernel ends the scan by itself
//   DropLink(s address)                the instrument drops the link
//   StopStream() / StartStream()       silence / resume every connected instrument
//   SendNotification(s address, ay value)  one notification with any bytes
//   ChangeService(s address)           a Service Changed: the service moves
//   SetName(s address, s name)         a new advertised name ("" for none)
//   RemoveDevice(s address)            the instrument leaves radio range
//   AddDevice(s device_line)           an instrument enters radio range
//                                      (device_line: a scenario `device` line)
//   Quit()                             the simulator exits (status 0)
//
// Calls are logged like BlueZ calls. Errors: org.gustwick.Error.NoAdapter,
// .UnknownDevice, .NotConnected, .AlreadyExists, .InvalidArguments.
#pragma once

#include <memory>
#include <string>

#include "sim/dbus/object.h"
#include "sim/event_log.h"
#include "sim/readings.h"

namespace gustwick::sim {

inline constexpr const char* control_path = "/org/gustwick/sim";
inline constexpr const char* control_interface = "org.gustwick.Sim1";

// What the control methods do; errors are thrown as dbus::Error.
class SimControl {
public:
    virtual void remove_adapter() = 0;
    virtual void add_adapter() = 0;
    virtual void set_powered(bool on) = 0;
    // The kernel ends hci0's discovery by itself (its scan timeout, a
    // controller error); BlueZ starts it again without a word to clients.
    virtual void end_discovery() = 0;
    virtual void drop_link(const std::string& address) = 0;
    virtual void stop_stream() = 0;
    virtual void start_stream() = 0;
    virtual void send_notification(const std::string& address, const Bytes& value) = 0;
    // The instrument's service is re-exported at new handles (Service
    // Changed); its notify sessions end.
    virtual void change_service(const std::string& address) = 0;
    virtual void set_name(const std::string& address, const std::string& name) = 0;
    virtual void remove_device(const std::string& address) = 0;
    virtual void add_device(const std::string& device_line) = 0;
    virtual void quit() = 0;

protected:
    ~SimControl() = default;
};

class ControlObject {
public:
    ControlObject(dbus::Connection& bus, EventLog& log, SimControl& control);

private:
    dbus::Object object_;
};

}  // namespace gustwick::sim
