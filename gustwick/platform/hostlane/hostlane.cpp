#include "gustwick/platform/hostlane/hostlane.h"

#include <climits>

namespace hostlane {

const std::string_view namespace_text = "\\\\.\\pipe\\gustwick";

namespace {

std::wstring utf16_from_utf8(std::string_view text) {
    if (text.empty() || text.size() > INT_MAX) return {};
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    if (length <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

}  // namespace

Client::Client(std::string_view channel_name) : name_(utf16_from_utf8(channel_name)) {
    open();
}

Client::~Client() {
    close();
}

void Client::open() {
    if (name_.empty()) return;
    // Identification level only: the pipe's owner may learn who wrote, but
    // can never act as gustwick's user.
    HANDLE pipe = CreateFileW(name_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return;
    // Message read mode matches the host's message-type pipe. A byte-type
    // pipe refuses it; writing still works there, so that is no reason to
    // give up the pipe.
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    pipe_ = pipe;
}

void Client::close() {
    if (pipe_ == INVALID_HANDLE_VALUE) return;
    CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
}

bool Client::write(std::string_view bytes) {
    if (bytes.size() > MAXDWORD) return false;
    if (pipe_ == INVALID_HANDLE_VALUE) open();
    if (pipe_ == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok =
        WriteFile(pipe_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    if (ok && written == bytes.size()) return true;
    // The host closed its end (or the pipe broke): this message is lost;
    // the next write looks for a host anew.
    close();
    return false;
}

}  // namespace hostlane
