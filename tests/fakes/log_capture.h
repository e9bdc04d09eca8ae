// The diagnostic log turned on into a pipe, for a test that reads what was
// logged.
#pragma once

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gustwick/logging/log.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace gustwick::test_support {

// The log is on at `level` into the pipe from construction until lines() or
// destruction; the pipe holds what a test logs without a reader.
class LogCapture {
public:
    explicit LogCapture(logging::Level level = logging::Level::info) {
#ifdef _WIN32
        if (::_pipe(fds_, 1 << 16, _O_BINARY) != 0) fds_[0] = fds_[1] = -1;
#else
        if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
#endif
        logging::configure(level, fds_[1]);
    }
    ~LogCapture() {
        logging::configure(logging::Level::off);
        close_fd(fds_[0]);
        close_fd(fds_[1]);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool opened() const {
        return fds_[0] >= 0;
    }

    // Turns the log off and returns what was written so far.
    std::string text() {
        logging::configure(logging::Level::off);
        close_fd(std::exchange(fds_[1], -1));
        char buffer[4096];
        for (;;) {
#ifdef _WIN32
            const int got = fds_[0] < 0 ? 0 : ::_read(fds_[0], buffer, sizeof buffer);
#else
            const ssize_t got = fds_[0] < 0 ? 0 : ::read(fds_[0], buffer, sizeof buffer);
#endif
            if (got <= 0) break;
            text_.append(buffer, static_cast<std::size_t>(got));
        }
        return text_;
    }

    // The same, as whole lines without their line feeds.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream stream(text());
        for (std::string line; std::getline(stream, line);) out.push_back(line);
        return out;
    }

private:
    static void close_fd(int fd) {
#ifdef _WIN32
        if (fd >= 0) ::_close(fd);
#else
        if (fd >= 0) ::close(fd);
#endif
    }

    int fds_[2] = {-1, -1};
    std::string text_;  // what was read from the pipe
};

}  // namespace gustwick::test_support
