// The D-Bus layer answers a handler's dbus::Error with that error and any
// other exception with org.freedesktop.DBus.Error.Failed; BlueZ answers
// org.bluez.Error.Failed instead. Handlers run their bodies through
// guarded() so that other exceptions come out as BlueZ would send them.
#pragma once

#include <exception>

#include "gustwick/platform/dbus/error.h"

namespace gustwick::sim {

template <typename Body>
decltype(auto) guarded(Body&& body) {
    try {
        return body();
    } catch (const dbus::Error&) {
        throw;
    } catch (const std::exception& error) {
        throw dbus::Error("org.bluez.Error.Failed", error.what());
    }
}

}  // namespace gustwick::sim
