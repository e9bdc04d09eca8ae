// A BlueZ call that failed: the D-Bus error's name and message kept apart,
// so that the backend decides by name (see quirks.h), never by parsing text.
// It is the seam's BleFailure at the same time, whose text the host sees:
// "<name>: <message>".
#pragma once

#include <string>
#include <string_view>

#include "gustwick/platform/ble.h"

namespace gustwick::platform::bluez {

class CallError : public BleFailure {
public:
    CallError(std::string name, std::string message)
        : BleFailure(name + ": " + message), name_(std::move(name)), message_(std::move(message)) {}

    const std::string& name() const { return name_; }
    const std::string& message() const { return message_; }
    bool is(std::string_view name) const { return name_ == name; }

private:
    std::string name_;
    std::string message_;
};

}  // namespace gustwick::platform::bluez
