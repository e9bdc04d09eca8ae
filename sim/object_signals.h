// The signals BlueZ objects emit, each also written to the log, and the log
// line of a received call.
//
//   added <path> <interface>
//   removed <path> <interface>
//   changed <path> <interface> Key=value ... -Key ...   (-Key: invalidated)
//   call <Method> <path> [args ...] from=<sender>
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sim/dbus/object.h"
#include "sim/event_log.h"

namespace gustwick::sim {

using PropertyMap = std::map<std::string, dbus::Variant>;

// org.freedesktop.DBus.Properties.PropertiesChanged from `object`; logged
// as "changed" unless `log` is null.
void emit_properties_changed(dbus::Object& object, EventLog* log, const std::string& interface,
                             const PropertyMap& changed,
                             const std::vector<std::string>& invalidated = {});

// ObjectManager InterfacesAdded / InterfacesRemoved for `interface` of
// `object`, with the object's current properties.
void emit_interface_added(dbus::Object& object, EventLog& log, const std::string& interface);
void emit_interface_removed(dbus::Object& object, EventLog& log, const std::string& interface);
// Several interfaces of one object in one signal, logged one line each.
void emit_interfaces_added(dbus::Object& object, EventLog& log,
                           const std::vector<std::string>& interfaces);
void emit_interfaces_removed(dbus::Object& object, EventLog& log,
                             const std::vector<std::string>& interfaces);

// The sender of `call` ("?" when the message names none).
std::string call_sender(const dbus::Call& call);

// Logs "call <method> <path> <args> from=<sender>" for `call`; `args` is
// empty or already in log words.
void log_call(EventLog& log, const dbus::Call& call, std::string_view method,
              std::string_view args = {});

}  // namespace gustwick::sim
