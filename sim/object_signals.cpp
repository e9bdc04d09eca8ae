/*
 * Sends the signals of a D-Bus object over that object's own connection and then logs them, so log
 * lines follow the order of sending. The forms for one interface pass a one-element list to the
 * forms for several. Received calls are logged here too, with the sender looked up by call_sender.
 */
#include "sim/object_signals.h"

#include "sim/bluez_names.h"
#include "sim/dbus_text.h"

namespace gustwick::sim {

void emit_properties_changed(dbus::Object& object, EventLog* log, const std::string& interface,
                             const PropertyMap& changed,
                             const std::vector<std::string>& invalidated) {
    dbus::Message signal = object.connection().new_signal(
        object.path(), bluez::properties_interface, "PropertiesChanged");
    // The order is fixed by the D-Bus standard: interface name, changed properties with values,
    // then the names of invalidated ones.
    signal << interface << changed << invalidated;
    object.connection().send(signal);
    // A null log silences only the log line; the signal has already gone out.
    if (log == nullptr) {
        return;
    }
    std::string details = object.path() + " " + interface;
    const std::string values = dictionary_text(changed);
    // With only invalidated names there is no value text, and skipping it avoids a double blank.
    if (!values.empty()) {
        details += " " + values;
    }
    for (const std::string& name : invalidated) {
        details += " -" + name;
    }
    log->line("changed", details);
}

void emit_interface_added(dbus::Object& object, EventLog& log, const std::string& interface) {
    emit_interfaces_added(object, log, {interface});
}

void emit_interface_removed(dbus::Object& object, EventLog& log, const std::string& interface) {
    emit_interfaces_removed(object, log, {interface});
}

void emit_interfaces_added(dbus::Object& object, EventLog& log,
                           const std::vector<std::string>& interfaces) {
    object.connection().emit_interfaces_added(object.path(), interfaces);
    // Two interfaces make one signal but two log lines, so each line names a single interface.
    for (const std::string& interface : interfaces) {
        log.line("added", object.path() + " " + interface);
    }
}

void emit_interfaces_removed(dbus::Object& object, EventLog& log,
                             const std::vector<std::string>& interfaces) {
    object.connection().emit_interfaces_removed(object.path(), interfaces);
    for (const std::string& interface : interfaces) {
        log.line("removed", object.path() + " " + interface);
    }
}

std::string call_sender(const dbus::Call& call) {
    std::string sender = call.sender();
    // The placeholder keeps the from= field of a log line from being empty.
    return sender.empty() ? std::string("?") : sender;
}

void log_call(EventLog& log, const dbus::Call& call, std::string_view method,
              std::string_view args) {
    std::string details = std::string(method) + " " + call.path();
    // The separating blank is added only along with arguments, so a call without them has one
    // blank before from=.
    if (!args.empty()) {
        details += " ";
        details += args;
    }
    details += " from=" + call_sender(call);
    log.line("call", details);
}

}  // namespace gustwick::sim
