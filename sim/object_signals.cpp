#include "sim/object_signals.h"

#include "sim/bluez_names.h"
#include "sim/dbus_text.h"

namespace gustwick::sim {

void emit_properties_changed(sdbus::IObject& object, EventLog* log, const std::string& interface,
                             const PropertyMap& changed,
                             const std::vector<std::string>& invalidated) {
    auto signal = object.createSignal(bluez::properties_interface, "PropertiesChanged");
    signal << interface << changed << invalidated;
    object.emitSignal(signal);
    if (log == nullptr) {
        return;
    }
    std::string details = object.getObjectPath() + " " + interface;
    const std::string values = dictionary_text(changed);
    if (!values.empty()) {
        details += " " + values;
    }
    for (const std::string& name : invalidated) {
        details += " -" + name;
    }
    log->line("changed", details);
}

void emit_interface_added(sdbus::IObject& object, EventLog& log, const std::string& interface) {
    object.emitInterfacesAddedSignal({interface});
    log.line("added", object.getObjectPath() + " " + interface);
}

void emit_interface_removed(sdbus::IObject& object, EventLog& log, const std::string& interface) {
    object.emitInterfacesRemovedSignal({interface});
    log.line("removed", object.getObjectPath() + " " + interface);
}

std::string current_sender(const sdbus::IObject& object) {
    const sdbus::Message* message = object.getCurrentlyProcessedMessage();
    return message != nullptr ? message->getSender() : std::string("?");
}

void log_call(EventLog& log, const sdbus::IObject& object, std::string_view method,
              std::string_view args) {
    std::string details = std::string(method) + " " + object.getObjectPath();
    if (!args.empty()) {
        details += " ";
        details += args;
    }
    details += " from=" + current_sender(object);
    log.line("call", details);
}

}  // namespace gustwick::sim
