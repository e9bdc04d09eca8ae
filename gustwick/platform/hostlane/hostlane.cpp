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

Client::Client(std::string_view channel_name)
    : name_(utf16_from_utf8(channel_name)),
      cancelled_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      written_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    open();
}

Client::~Client() {
    close();
    if (written_) CloseHandle(written_);
    if (cancelled_) CloseHandle(cancelled_);
}

void Client::cancel() {
    if (cancelled_) SetEvent(cancelled_);
}

void Client::open() {
    if (name_.empty() || !cancelled_ || !written_) return;
    if (WaitForSingleObject(cancelled_, 0) == WAIT_OBJECT_0) return;
    // Identification level only: the pipe's owner may learn who wrote, but
    // can never act as gustwick's user.
    // Overlapped, so that a write waiting for a full pipe can be cancelled.
    HANDLE pipe = CreateFileW(
        name_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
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

bool Client::send(std::string_view bytes) {
    OVERLAPPED overlapped{};
    ResetEvent(written_);
    overlapped.hEvent = written_;
    const auto size = static_cast<DWORD>(bytes.size());
    if (!WriteFile(pipe_, bytes.data(), size, nullptr, &overlapped)) {
        if (GetLastError() != ERROR_IO_PENDING) return false;
        const HANDLE events[] = {written_, cancelled_};
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
            CancelIoEx(pipe_, &overlapped);
        }
    }
    DWORD written = 0;
    return GetOverlappedResult(pipe_, &overlapped, &written, TRUE) && written == size;
}

bool Client::write(std::string_view bytes) {
    if (bytes.size() > MAXDWORD) return false;
    // A pipe that was open when the write began is tried once more, opened
    // anew, when the write finds it broken: the host may be back already.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool was_open = pipe_ != INVALID_HANDLE_VALUE;
        if (!was_open) open();
        if (pipe_ == INVALID_HANDLE_VALUE) return false;
        if (send(bytes)) return true;
        // The host closed its end, the pipe broke, or the write was
        // cancelled: the next attempt looks for a host anew.
        close();
        if (!was_open) return false;
    }
    return false;
}

}  // namespace hostlane
