/*
 * Builds D-Bus messages on an sd-bus object that is started on one end of a local socket pair, so
 * no daemon is involved. A signal is created on that bus and written by the caller, then receive()
 * turns it into something readable. Any sd-bus call that fails surfaces as a dbus::Error.
 */
#include "tests/fakes/detached_message.h"

#include <sys/socket.h>
#include <unistd.h>

#include "gustwick/platform/dbus/error.h"

namespace gustwick::platform::dbus {
namespace {

void check(int result, const char* what) {
    if (result < 0) throw Error("org.freedesktop.DBus.Error.Failed", what);
}

}  // namespace

DetachedMessages::DetachedMessages() {
    int ends[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), "socketpair failed");
    // Held as a member, so the far end stays open for as long as the bus uses its own end.
    peer_ = UnixFd(ends[1]);
    const int own = ends[0];
    if (sd_bus_new(&bus_) < 0) {
        ::close(own);
        check(-1, "sd_bus_new failed");
    }
    if (sd_bus_set_fd(bus_, own, own) < 0) {  // from here on the bus closes it
        ::close(own);
        sd_bus_unref(bus_);
        check(-1, "sd_bus_set_fd failed");
    }
    // Started, so that sd-bus lets messages be made on it.
    if (sd_bus_start(bus_) < 0) {
        sd_bus_unref(bus_);
        check(-1, "sd_bus_start failed");
    }
}

DetachedMessages::~DetachedMessages() {
    sd_bus_unref(bus_);
}

Message DetachedMessages::signal(const std::string& path, const std::string& interface,
                                 const std::string& member) {
    sd_bus_message* message = nullptr;
    check(
        sd_bus_message_new_signal(bus_, &message, path.c_str(), interface.c_str(), member.c_str()),
        "sd_bus_message_new_signal failed");
    return Message::adopt(message);
}

// sd-bus reads only sealed messages, so sealing must come before the rewind, and nothing can be
// appended afterwards.
void DetachedMessages::receive(Message& message) {
    check(sd_bus_message_seal(message.raw(), 1, 0), "sd_bus_message_seal failed");
    message.rewind();
}

}  // namespace gustwick::platform::dbus
