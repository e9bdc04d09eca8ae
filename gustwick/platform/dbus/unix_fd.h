// A file descriptor owned by this program, and how one travels in a D-Bus
// message (type 'h').
//
// Reading one from a message duplicates the message's descriptor (with
// close-on-exec), since sd-bus closes its own when the message goes; writing
// one lets sd-bus take a duplicate of its own. Not a Variant's content:
// nothing this program reads carries a descriptor inside a variant.
#pragma once

#include <utility>

#include "gustwick/platform/dbus/value.h"

namespace gustwick::platform::dbus {

class UnixFd {
public:
    UnixFd() = default;
    // Takes ownership of `fd` (-1: none).
    explicit UnixFd(int fd) : fd_(fd) {}
    UnixFd(UnixFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UnixFd& operator=(UnixFd&& other) noexcept;
    ~UnixFd() { reset(); }
    UnixFd(const UnixFd&) = delete;
    UnixFd& operator=(const UnixFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes the descriptor held, if any.
    void reset();
    // A close-on-exec duplicate of `fd`; Error when the system refuses.
    static UnixFd duplicate(int fd);

private:
    int fd_ = -1;
};

template <>
struct Codec<UnixFd> {
    static std::string signature() { return "h"; }
    static void write(sd_bus_message* m, const UnixFd& value);
    static void read(sd_bus_message* m, UnixFd& value);
};

}  // namespace gustwick::platform::dbus
