// gustwick.exe as a child process of a Windows test: started with its
// arguments, its standard output collected line by line, and ended (it
// never ends by itself) when the object goes.
#pragma once

#ifndef _WIN32
#error "Windows tests only"
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <windows.h>

#include "tests/fakes/fake_pipe_server.h"

namespace gustwick::testing {

// The program's path as Windows sees it (wine maps the Unix root to Z:).
inline std::wstring windows_path(std::string path) {
    if (!path.empty() && path.front() == '/') {
        path = "Z:" + path;
        for (char& c : path) {
            if (c == '/') c = '\\';
        }
    }
    return wide(path);
}

inline std::string lines_of(const std::vector<std::string>& messages) {
    std::string text;
    for (const auto& message : messages) text += message + "\n";
    return text;
}

class Gustwick {
public:
    // `read_lines`: the host reads this many complete lines, then closes its
    // end of standard output (0: it reads until the process ends; never_read:
    // it keeps a pipe of one page open and never reads it).
    // `invalid_output`: standard output is an invalid handle, as hosts that
    // read only the channel give it (the pipe still carries standard error).
    // Wine hands the child a null one: GetStdHandle gives NULL, a write fails
    // with ERROR_INVALID_HANDLE and the C runtime leaves descriptor 1 unopened.
    Gustwick(const std::wstring& program, const std::wstring& arguments, std::size_t read_lines = 0,
             bool invalid_output = false)
        : read_lines_(read_lines) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE write_end = nullptr;
        if (!CreatePipe(&read_end_, &write_end, &inherit, read_lines == never_read ? 4096 : 0))
            return;
        SetHandleInformation(read_end_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = invalid_output ? INVALID_HANDLE_VALUE : write_end;
        startup.hStdError = write_end;
        std::wstring command = L"\"" + program + L"\" " + arguments;
        started_ = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &startup, &process_);
        CloseHandle(write_end);
        if (read_lines != never_read) reader_ = std::thread([this] { read(); });
    }

    static constexpr std::size_t never_read = static_cast<std::size_t>(-1);

    // Bytes the host has not read (never_read).
    DWORD unread_bytes() const {
        DWORD bytes = 0;
        if (read_end_) PeekNamedPipe(read_end_, nullptr, 0, nullptr, &bytes, nullptr);
        return bytes;
    }

    ~Gustwick() { end(); }
    Gustwick(const Gustwick&) = delete;
    Gustwick& operator=(const Gustwick&) = delete;

    bool started() const { return started_; }

    // Waits up to `timeout` for the process to end by itself; its exit code,
    // or nothing while it still runs.
    std::optional<DWORD> wait_for_exit(std::chrono::milliseconds timeout) {
        if (!started_) return std::nullopt;
        if (WaitForSingleObject(process_.hProcess, static_cast<DWORD>(timeout.count())) !=
            WAIT_OBJECT_0)
            return std::nullopt;
        DWORD code = 0;
        GetExitCodeProcess(process_.hProcess, &code);
        return code;
    }

    // Ends the process and collects what it wrote before.
    void end() {
        if (started_) {
            TerminateProcess(process_.hProcess, 0);
            WaitForSingleObject(process_.hProcess, 10000);
            CloseHandle(process_.hThread);
            CloseHandle(process_.hProcess);
            started_ = false;
        }
        if (reader_.joinable()) reader_.join();
        if (read_end_) CloseHandle(std::exchange(read_end_, nullptr));
    }

    // Waits until at least `count` complete lines were written, or `timeout`.
    // Returns the output so far.
    std::string wait_for_lines(std::size_t count, std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return line_count() >= count || ended_; });
        return output_;
    }

    // Waits until `done(lines)` holds for the complete lines so far, or
    // `timeout`. Returns the lines.
    template <class Done>
    std::vector<std::string> wait_until(Done done, std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return done(lines_locked()) || ended_; });
        return lines_locked();
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_locked();
    }

private:
    std::size_t line_count() const {
        return static_cast<std::size_t>(std::count(output_.begin(), output_.end(), '\n'));
    }

    std::vector<std::string> lines_locked() const {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = output_.find('\n', start)) != std::string::npos;
             start = end + 1) {
            lines.push_back(output_.substr(start, end - start));
        }
        return lines;
    }

    void read() {
        char buffer[4096];
        DWORD read = 0;
        while (ReadFile(read_end_, buffer, sizeof buffer, &read, nullptr) && read > 0) {
            std::lock_guard lock(mutex_);
            output_.append(buffer, read);
            changed_.notify_all();
            if (read_lines_ > 0 && line_count() >= read_lines_) {
                CloseHandle(std::exchange(read_end_, nullptr));
                break;
            }
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    std::size_t read_lines_;
    HANDLE read_end_ = nullptr;
    PROCESS_INFORMATION process_{};
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool ended_ = false;
    std::thread reader_;
};

}  // namespace gustwick::testing
