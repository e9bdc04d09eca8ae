/*
 * Closes, moves and duplicates owned descriptors, and carries them through sd-bus messages. A
 * descriptor read from a message is still the message's, so read() stores a duplicate in the
 * UnixFd.
 */
#include "gustwick/platform/dbus/unix_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace gustwick::platform::dbus {

UnixFd& UnixFd::operator=(UnixFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void UnixFd::reset() {
    // Descriptor 0 is valid, so only negative values mean that nothing is held.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

UnixFd UnixFd::duplicate(int fd) {
    // Above the standard streams, so that it never stands in for one.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // checked() expects a negated errno, as sd-bus returns it.
    if (copy < 0) checked(-errno, "Duplicating a file descriptor");
    return UnixFd(copy);
}

void Codec<UnixFd>::write(sd_bus_message* m, const UnixFd& value) {
    const int fd = value.get();
    detail::write_checked(sd_bus_message_append_basic(m, SD_BUS_TYPE_UNIX_FD, &fd));
}

void Codec<UnixFd>::read(sd_bus_message* m, UnixFd& value) {
    int fd = -1;
    detail::read_present(sd_bus_message_read_basic(m, SD_BUS_TYPE_UNIX_FD, &fd));
    value = UnixFd::duplicate(fd);
}

}  // namespace gustwick::platform::dbus
