// The message sink: the one way every message leaves the program.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace gustwick::reporting {

class Sink {
public:
    virtual ~Sink() = default;
    // Emits one whole message. Safe to call from several threads; messages
    // never interleave and leave in the order in which they entered.
    virtual void send(std::string_view message) = 0;
};

// The line of standard output that carries `message`: the message with every
// CR and LF replaced by a space (so text from outside, such as a device name,
// can never split one message into two lines), then a line feed.
std::string stdout_line(std::string_view message);

// Writes each message as one line to a file descriptor (standard output in
// the program) with a single write of the whole line and no user-space
// buffering, so the host reading the pipe sees every line at once. Partial
// writes and EINTR are retried; other write errors drop the line, since the
// sink has no messages of its own.
//
// A write that fails with EPIPE means the reader is gone for good (the host
// closed standard output): `on_closed` runs once, and later lines are not
// written any more.
//
// `post_message`, when set, receives the verbatim message after its line has
// been written, inside the same serialization: the Windows host channel.
class LineSink final : public Sink {
public:
    using PostMessage = std::function<void(std::string_view message)>;
    using OnClosed = std::function<void()>;

    explicit LineSink(int fd, PostMessage post_message = {}, OnClosed on_closed = {});
    void send(std::string_view message) override;

private:
    std::mutex mutex_;
    int fd_;
    PostMessage post_message_;
    OnClosed on_closed_;
    bool closed_ = false;  // guarded by mutex_
    std::string line_;     // reused line buffer, guarded by mutex_
};

}  // namespace gustwick::reporting
