// sdbus-c++ turns an sdbus::Error thrown by a method handler into an error
// reply; any other exception would unwind into sd-bus's C code. Handlers run
// their bodies through guarded() to keep that from happening.
#pragma once

#include <exception>

#include <sdbus-c++/Error.h>

namespace gustwick::sim {

template <typename Body>
decltype(auto) guarded(Body&& body) {
    try {
        return body();
    } catch (const sdbus::Error&) {
        throw;
    } catch (const std::exception& error) {
        throw sdbus::Error("org.bluez.Error.Failed", error.what());
    }
}

}  // namespace gustwick::sim
