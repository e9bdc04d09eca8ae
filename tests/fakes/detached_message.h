// Messages made without a bus to carry them, readable as a received message
// is: for reading a body the way the BlueZ client reads it, in tests and in
// the fuzzers. The factory holds an sd-bus object on one end of a socket
// pair, never authenticated and never sending.
#pragma once

#include <systemd/sd-bus.h>

#include <string>

#include "gustwick/platform/dbus/message.h"
#include "gustwick/platform/dbus/unix_fd.h"

namespace gustwick::platform::dbus {

class DetachedMessages {
public:
    DetachedMessages();  // Error when sd-bus refuses
    ~DetachedMessages();
    DetachedMessages(const DetachedMessages&) = delete;
    DetachedMessages& operator=(const DetachedMessages&) = delete;

    // An empty signal, to be written.
    Message signal(const std::string& path, const std::string& interface,
                   const std::string& member);
    // Seals a written message and rewinds it to the start of its body, as a
    // message is when it arrives.
    static void receive(Message& message);

private:
    sd_bus* bus_ = nullptr;
    UnixFd peer_;  // the other end of the pair
};

}  // namespace gustwick::platform::dbus
