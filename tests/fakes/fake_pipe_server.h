// A host's end of a channel, for the Windows tests: a message-mode named pipe
// server that accepts one client at a time (again after each disconnect) and
// records every message it reads, exactly as read. Reads go through a small
// buffer, so a message longer than it is reassembled only by the pipe's own
// message boundaries (ERROR_MORE_DATA), never by guessing.
#pragma once

#ifndef _WIN32
#error "Windows tests only"
#endif

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <windows.h>

namespace gustwick::testing {

inline std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, text.data(), length);
    return text;
}

// A channel id that no other test (or earlier run) uses: the process id and
// the high-resolution counter (calls are far more than a tick apart).
inline std::string unique_instance_id(std::string_view what) {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    return "test-" + std::string(what) + "-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(now.QuadPart);
}

class PipeServer {
public:
    enum class Type { message, byte };

    // `default_timeout`: how long a client that waits for a busy pipe
    // (WaitNamedPipe with NMPWAIT_USE_DEFAULT_WAIT) would wait; 0 is the
    // system's 50 ms.
    // `in_buffer`: the pipe's inbound buffer; `reading`: whether the server
    // reads from the start (else it takes nothing until resume_reading()).
    explicit PipeServer(std::string_view name, Type type = Type::message,
                        std::chrono::milliseconds default_timeout = {}, DWORD in_buffer = 64 * 1024,
                        bool reading = true)
        : name_(wide(name)),
          type_(type),
          default_timeout_(default_timeout),
          in_buffer_(in_buffer),
          stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          reading_(CreateEventW(nullptr, TRUE, reading ? TRUE : FALSE, nullptr)) {
        // The first instance is created here, so that a client opening the
        // channel right after construction finds it.
        pipe_ = create_instance();
        thread_ = std::thread([this] { serve(); });
    }

    ~PipeServer() {
        close();
        CloseHandle(reading_);
    }
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    bool created() const { return created_; }

    // Ends the server: its pipe is gone, and a client's next write fails.
    void close() {
        if (!thread_.joinable()) return;
        SetEvent(stop_);
        thread_.join();
        CloseHandle(stop_);
    }

    // A server built not reading starts to read.
    void resume_reading() { SetEvent(reading_); }

    // Waits until at least `count` messages have arrived, or `timeout`.
    std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
        return messages_;
    }

    std::vector<std::string> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

    int connections() {
        std::lock_guard lock(mutex_);
        return connections_;
    }

private:
    HANDLE create_instance() {
        const DWORD type = type_ == Type::message ? PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE
                                                  : PIPE_TYPE_BYTE | PIPE_READMODE_BYTE;
        HANDLE pipe = CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                       type | PIPE_WAIT, 1, 0, in_buffer_,
                                       static_cast<DWORD>(default_timeout_.count()), nullptr);
        created_ = pipe != INVALID_HANDLE_VALUE;
        return pipe;
    }

    // Waits for the pending operation `overlapped` on the pipe; false when
    // the server is stopping (the operation is then cancelled).
    bool finish(OVERLAPPED& overlapped) {
        const HANDLE events[] = {overlapped.hEvent, stop_};
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) return true;
        CancelIoEx(pipe_, &overlapped);
        DWORD ignored = 0;
        GetOverlappedResult(pipe_, &overlapped, &ignored, TRUE);
        return false;
    }

    void serve() {
        if (pipe_ == INVALID_HANDLE_VALUE) return;
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        bool running = true;
        while (running) {
            ResetEvent(overlapped.hEvent);
            if (!ConnectNamedPipe(pipe_, &overlapped)) {
                const DWORD error = GetLastError();
                if (error == ERROR_IO_PENDING) {
                    if (!finish(overlapped)) break;
                } else if (error != ERROR_PIPE_CONNECTED) {
                    break;
                }
            }
            {
                std::lock_guard lock(mutex_);
                ++connections_;
            }
            running = read_messages(overlapped);
            DisconnectNamedPipe(pipe_);
        }
        CloseHandle(overlapped.hEvent);
        CloseHandle(pipe_);
    }

    // Reads messages until the client disconnects (true) or the server stops.
    bool read_messages(OVERLAPPED& overlapped) {
        char buffer[1024];
        std::string message;
        for (;;) {
            const HANDLE gate[] = {reading_, stop_};
            if (WaitForMultipleObjects(2, gate, FALSE, INFINITE) != WAIT_OBJECT_0) return false;
            ResetEvent(overlapped.hEvent);
            DWORD read = 0;
            BOOL ok = ReadFile(pipe_, buffer, sizeof buffer, nullptr, &overlapped);
            DWORD error = ok ? ERROR_SUCCESS : GetLastError();
            if (!ok && error == ERROR_IO_PENDING) {
                if (!finish(overlapped)) return false;
            } else if (!ok && error != ERROR_MORE_DATA) {
                return true;
            }
            ok = GetOverlappedResult(pipe_, &overlapped, &read, FALSE);
            error = ok ? ERROR_SUCCESS : GetLastError();
            if (!ok && error != ERROR_MORE_DATA) return true;
            message.append(buffer, read);
            if (ok || type_ == Type::byte) {
                std::lock_guard lock(mutex_);
                messages_.push_back(std::move(message));
                message.clear();
                arrived_.notify_all();
            }
        }
    }

    std::wstring name_;
    Type type_;
    std::chrono::milliseconds default_timeout_;
    DWORD in_buffer_;
    HANDLE stop_;
    HANDLE reading_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    bool created_ = false;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> messages_;
    int connections_ = 0;
    std::thread thread_;
};

}  // namespace gustwick::testing
