// A D-Bus error: its name ("org.bluez.Error.Failed") and its message, as a
// reply carries them or as this layer reports a failure of sd-bus itself.
#pragma once

#include <stdexcept>
#include <string>

#include <systemd/sd-bus.h>

namespace gustwick::platform::dbus {

class Error : public std::runtime_error {
public:
    Error(std::string name, std::string message);

    const std::string& name() const { return name_; }
    const std::string& message() const { return message_; }
    // "<name>: <message>", the form in which failures are reported.
    std::string text() const { return name_ + ": " + message_; }

    // From an sd-bus error; falls back to the errno's text where it has no name.
    static Error from(const sd_bus_error& error, int result);
    // From a negative sd-bus result, naming what failed.
    static Error from_result(int result, const std::string& what);

private:
    std::string name_;
    std::string message_;
};

// `result` unless it is negative, which throws Error::from_result().
int checked(int result, const char* what);

}  // namespace gustwick::platform::dbus
