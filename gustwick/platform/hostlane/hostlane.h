// hostlane: the host application's message channel, on Windows a named pipe
// that the host creates and gustwick writes to.
//
// A channel name is the namespace text, "/", and the host instance id, e.g.
// \\.\pipe\gustwick/3f2a ('/' is an ordinary character in a pipe name).
// Every write is one message of a message-mode pipe, so the host reads
// exactly the bytes of one write per read.
//
// The client never fails its owner: a host that is absent when the client is
// created, or that goes away later, costs the messages written meanwhile and
// nothing else. Whenever no pipe is open, each write makes one attempt to
// open it (no waiting for a busy pipe), so a host that comes back, or starts
// late, receives the messages from then on. A write that finds the pipe
// broken is made once more on a pipe opened anew, so a host that restarted
// in the meantime loses nothing.
//
// A write waits while the host's pipe is full; cancel() ends that wait from
// any thread.
#pragma once

#ifndef _WIN32
#error "hostlane exists on Windows only"
#endif

#include <string>
#include <string_view>

#include <windows.h>

namespace hostlane {

// The namespace of every channel name: \\.\pipe\gustwick
extern const std::string_view namespace_text;

class Client {
public:
    // `channel_name` is UTF-8. Tries to open the channel at once.
    explicit Client(std::string_view channel_name);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends `bytes` as one message. Returns whether the host received it;
    // never throws. Not safe for concurrent use: callers serialize writes.
    bool write(std::string_view bytes);

    // Ends a write that waits for the host, and fails every later one. Safe
    // from any thread, also during a write.
    void cancel();

    // Whether a pipe is open now (as of the last open or write).
    bool is_open() const { return pipe_ != INVALID_HANDLE_VALUE; }

private:
    void open();
    void close();
    // One write on the open pipe; false when it failed or was cancelled.
    bool send(std::string_view bytes);

    std::wstring name_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE cancelled_;  // manual-reset event, set by cancel()
    HANDLE written_;    // manual-reset event of the write under way
};

}  // namespace hostlane
