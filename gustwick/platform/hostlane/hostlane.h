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
// late, receives the messages from then on.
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

    // Whether a pipe is open now (as of the last open or write).
    bool is_open() const { return pipe_ != INVALID_HANDLE_VALUE; }

private:
    void open();
    void close();

    std::wstring name_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

}  // namespace hostlane
