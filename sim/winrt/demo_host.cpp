// gustwick-demo-host GUSTWICK_EXE INSTANCE_ID [MATCH_STRING]
//
// A small host application for the demo: it creates the channel's pipe for
// INSTANCE_ID, starts gustwick.exe with INSTANCE_ID (and MATCH_STRING), and
// prints each line of gustwick's standard output and each message the pipe
// receives, side by side, until it is ended.
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <windows.h>

namespace {

// Standard output is shared by the main thread and the one in serve().
std::mutex print_mutex;

void print(const char* column, const std::string& text) {
    std::lock_guard lock(print_mutex);
    std::printf("%-8s| %s\n", column, text.c_str());
    std::fflush(stdout);
}

// With -1 as the input length the result counts the terminator: "ab" gives 3, so the string gets 2
// characters and the second call writes the terminator behind them. A failed conversion gives an
// empty string.
std::wstring wide(const char* utf8) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    std::wstring text(static_cast<std::size_t>(length > 0 ? length - 1 : 0), L'\0');
    if (length > 1) MultiByteToWideChar(CP_UTF8, 0, utf8, -1, text.data(), length);
    return text;
}

void serve(HANDLE pipe) {
    for (;;) {
        // ERROR_PIPE_CONNECTED means that a client arrived before this call, which is as good as
        // success.
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
        std::string message;
        char buffer[512];
        for (;;) {
            DWORD read = 0;
            const BOOL ok = ReadFile(pipe, buffer, sizeof buffer, &read, nullptr);
            // A message longer than the buffer arrives in parts, with ERROR_MORE_DATA on all but
            // the last: 1200 bytes come as 512, 512 and 176, and only the third read is `ok`.
            if (!ok && GetLastError() != ERROR_MORE_DATA) break;
            message.append(buffer, read);
            if (ok) {
                print("pipe", message);
                message.clear();
            }
        }
        // The single pipe instance can take the next client only after this.
        DisconnectNamedPipe(pipe);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: gustwick-demo-host GUSTWICK_EXE INSTANCE_ID [MATCH_STRING]\n");
        return 2;
    }
    const std::wstring channel = L"\\\\.\\pipe\\gustwick/" + wide(argv[2]);
    // Created before gustwick starts, so the name exists when it connects.
    HANDLE pipe = CreateNamedPipeW(channel.c_str(), PIPE_ACCESS_INBOUND,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 0,
                                   64 * 1024, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot create the pipe (error %lu)\n", GetLastError());
        return 1;
    }
    // Detached because it sits in blocking calls; it ends with the process.
    std::thread([pipe] { serve(pipe); }).detach();

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return 1;
    // Only the write end is for the child. If it also inherited the read end, its writes would not
    // fail once this host is gone.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    // Quoted so that spaces survive. CreateProcessW may write to this string, so it cannot be a
    // constant.
    std::wstring command = L"\"" + wide(argv[1]) + L"\" \"" + wide(argv[2]) + L"\"";
    if (argc > 3) command += L" \"" + wide(argv[3]) + L"\"";
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
        std::fprintf(stderr, "cannot start gustwick (error %lu)\n", GetLastError());
        return 1;
    }
    // ReadFile reports the end of output only when the last write handle is closed; with this copy
    // open the loop below would not end.
    CloseHandle(write_end);
    std::string pending;
    char buffer[512];
    DWORD read = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        pending.append(buffer, read);
        // A read can stop in mid-line or hold several lines: "a\nb" prints a and keeps b for the
        // next read.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            print("stdout", line);
            pending.erase(0, end + 1);
        }
    }
    // The output may end before the process does, and the exit code is final only after this.
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    return static_cast<int>(status);
}
