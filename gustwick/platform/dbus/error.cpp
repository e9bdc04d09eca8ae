/*
 * Turns failures of sd-bus into the Error exception, which keeps the D-Bus error name and the
 * message apart. An sd_bus_error that has a name keeps it, while a bare result code goes through
 * from_result(), which picks a name from the errno. A negative result given to checked() takes
 * that same path and is thrown.
 */
#include "gustwick/platform/dbus/error.h"

#include <systemd/sd-bus.h>

#include <cstring>

namespace gustwick::platform::dbus {

// The base class is built first, so it reads both strings before they are moved into the members.
Error::Error(std::string name, std::string message)
    : std::runtime_error(name + ": " + message),
      name_(std::move(name)),
      message_(std::move(message)) {}

Error Error::from(const sd_bus_error& error, int result) {
    if (error.name != nullptr) {
        return Error(error.name, error.message != nullptr ? error.message : "");
    }
    return from_result(result, "D-Bus call");
}

Error Error::from_result(int result, const std::string& what) {
    // The errno names sd-bus itself maps to D-Bus errors, for the common ones.
    const int code = result < 0 ? -result : result;
    const char* name = "org.freedesktop.DBus.Error.Failed";
    switch (code) {
        case ETIMEDOUT:
            name = "org.freedesktop.DBus.Error.Timeout";
            break;
        case ENOMEM:
            name = "org.freedesktop.DBus.Error.NoMemory";
            break;
        case EINVAL:
        case ENXIO:
        case EBADMSG:
            name = "org.freedesktop.DBus.Error.InvalidArgs";
            break;
        case ECONNRESET:
        case ENOTCONN:
            name = "org.freedesktop.DBus.Error.Disconnected";
            break;
        case EACCES:
        case EPERM:
            name = "org.freedesktop.DBus.Error.AccessDenied";
            break;
        default:
            break;
    }
    return Error(name, what + " failed: " + std::strerror(code));
}

int checked(int result, const char* what) {
    // Zero and positive results pass through, since sd-bus uses them for answers such as "nothing
    // more".
    if (result < 0) throw Error::from_result(result, what);
    return result;
}

}  // namespace gustwick::platform::dbus
