// The message sink: the one way every message leaves the program.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "gustwick/stopping/stop_request.h"

namespace gustwick::reporting {

class Sink {
public:
    virtual ~Sink() = default;
    // Emits one whole message. Safe to call from several threads; messages
    // never interleave and leave in the order in which they entered.
    virtual void send(std::string_view message) = 0;
};

// Whether a failed write to standard output means that its reader is gone for
// good, from the C runtime's errno and, on Windows, the system error behind
// it (_doserrno; 0 elsewhere). EPIPE on every platform, and EBADF: a closed
// standard output has no reader either. On Windows (every
// version, and wine) a pipe whose reader closed fails the write with
// ERROR_NO_DATA (232) or ERROR_BROKEN_PIPE (109), and under wine a Unix pipe
// (a host outside wine) whose reader closed it fails it with
// ERROR_PIPE_NOT_CONNECTED (233); the C runtime reports these as EINVAL or
// EPIPE: they count as gone too, a bare EINVAL does not.
bool reader_gone(int errno_value, unsigned long os_error);

// Writes each message as one line (stdout_line.h) to a file descriptor
// (standard output in the program) with a single write of the whole line (of
// each PIPE_BUF piece of a longer one, when a stop is watched) and no
// user-space buffering, so the host reading the pipe sees every line at once. Partial
// writes and EINTR are retried; other write errors drop the line, since the
// sink has no messages of its own. A negative `fd` writes no lines at all.
//
// A write that fails because the reader is gone for good (reader_gone: the
// host closed standard output): `on_closed` runs once, and later lines are
// not written any more.
//
// `stop`, when set, is the host's request to stop. Until it is raised every
// line is written whole, waiting as long as the reader takes. Once it is
// raised, a line that cannot be written at once (nobody reads) is given up,
// also one that was waiting already, and later lines with it: the host asked
// to stop, and the release must not wait for a reader. The descriptor's
// flags are left alone (it may be shared with the host): on POSIX the sink
// polls it for room next to the request's pipe before each piece of at most
// PIPE_BUF bytes, which then fits without waiting (a regular file, which
// never waits for a reader, is written without polling). On Windows the
// stop cancels the write under way (CancelSynchronousIo), and as a write
// cannot be tried there without waiting, every line after the stop is given
// up (the cancelled one may have been written in part).
//
// `post_message`, when set, receives the verbatim message after its line has
// been written, inside the same serialization: the Windows host channel.
class LineSink final : public Sink {
public:
    using PostMessage = std::function<void(std::string_view message)>;
    using OnClosed = std::function<void()>;

    explicit LineSink(int fd, PostMessage post_message = {}, OnClosed on_closed = {},
                      const stopping::StopRequest* stop = nullptr);
    void send(std::string_view message) override;

private:
    std::mutex mutex_;
    int fd_;
    PostMessage post_message_;
    OnClosed on_closed_;
#ifndef _WIN32
    int stop_fd_;  // readable once a stop is requested; -1: none
#else
    void cancel_write();
    const stopping::StopRequest* stop_;
    std::mutex writer_mutex_;
    void* writer_ = nullptr;              // the thread in a write to fd_, guarded by writer_mutex_
    stopping::StopRequest::Waker waker_;  // last: it calls cancel_write()
#endif
    bool closed_ = false;  // guarded by mutex_
    std::string line_;     // reused line buffer, guarded by mutex_
};

}  // namespace gustwick::reporting
