/*
 * Runs dbus-daemon as a child process whose standard output is a pipe, and takes the first line it
 * prints as the bus address. The constructor spawns the child, closes its own write end and blocks
 * in read_address, so a constructed bus can be connected to at once. pid_ marks a child that still
 * has to be killed and reaped; kill() clears it. SystemBusAddress is separate: it swaps an
 * environment variable of this process and puts it back.
 */
#include "tests/fakes/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace gustwick::platform::bluez::testing {
namespace {

constexpr auto start_limit = std::chrono::seconds(10);

class Pipe {
public:
    Pipe() {
        // Close-on-exec keeps both ends out of the daemon; the copy that dup2 makes on its
        // standard output lacks the flag and survives the exec.
        if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_read() { close_fd(fds_[0]); }
    void close_write() { close_fd(fds_[1]); }

private:
    // Takes the descriptor by reference and marks it closed, so the destructor does not close a
    // number again that may since belong to another file.
    static void close_fd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fds_[2] = {-1, -1};
};

// The first line the daemon prints: its address.
std::string read_address(int fd) {
    std::string text;
    // One deadline covers the whole line, however many reads it takes.
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("dbus-daemon printed no address");
        pollfd descriptor{fd, POLLIN, 0};
        // A timeout and an interrupted poll both return to the deadline check above.
        if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) throw std::runtime_error("dbus-daemon ended before printing its address");
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("reading dbus-daemon's address failed");
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text.substr(0, text.find('\n'));
}

}  // namespace

PrivateBus::PrivateBus(const std::optional<std::string>& listen) {
    Pipe output;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output.write_end(), STDOUT_FILENO);
    // It complains harmlessly about fd limits when not run as a service.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string config = std::string("--config-file=") + GUSTWICK_BUS_CONF;
    // argv keeps pointers into config and address, so both strings must live until posix_spawn
    // returns.
    const std::string address = listen ? "--address=" + *listen : std::string();
    std::vector<const char*> argv = {"dbus-daemon", config.c_str(), "--print-address=1",
                                     "--nofork"};
    if (listen) argv.push_back(address.c_str());
    argv.push_back(nullptr);
    const int r = posix_spawn(&pid_, GUSTWICK_DBUS_DAEMON, &actions, nullptr,
                              const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) throw std::runtime_error("cannot start dbus-daemon");
    // While this process held a write end, a daemon that died early would not show as end of file
    // in read_address.
    output.close_write();
    try {
        address_ = read_address(output.read_end());
    } catch (...) {
        // A constructor that throws gets no destructor call, so the child is reaped here.
        kill();
        throw;
    }
}

PrivateBus::~PrivateBus() {
    kill();
}

dbus::Connection PrivateBus::connect() const {
    return dbus::Connection::at_address(address_);
}

void PrivateBus::kill() {
    // Makes a second call harmless, and keeps -1 from ::kill, where it means every process that
    // may be signalled.
    if (pid_ <= 0) return;
    // SIGKILL: connections drop as on a crash, without the daemon's goodbyes.
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

SystemBusAddress::SystemBusAddress(const std::string& address) {
    // Copied into a string, because setenv may invalidate what getenv returned.
    if (const char* value = ::getenv("DBUS_SYSTEM_BUS_ADDRESS")) previous_ = value;
    set(address);
}

SystemBusAddress::~SystemBusAddress() {
    if (previous_) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_->c_str(), 1);
    } else {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
}

void SystemBusAddress::set(const std::string& address) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
}

}  // namespace gustwick::platform::bluez::testing
