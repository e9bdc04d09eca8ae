#include "gustwick/platform/winrt/com.h"

#include <array>
#include <charconv>
#include <climits>

#include <winstring.h>

namespace gustwick::platform::winrt {

HString::HString(std::wstring_view text) {
    if (FAILED(WindowsCreateString(text.data(), static_cast<UINT32>(text.size()), &handle_))) {
        handle_ = nullptr;
    }
}

HString HString::adopt(HSTRING handle) {
    HString text;
    text.handle_ = handle;
    return text;
}

HString& HString::operator=(HString&& other) noexcept {
    if (this != &other) {
        if (handle_) WindowsDeleteString(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

HString::~HString() {
    if (handle_) WindowsDeleteString(handle_);
}

HSTRING* HString::put() {
    if (handle_) WindowsDeleteString(std::exchange(handle_, nullptr));
    return &handle_;
}

std::wstring_view HString::view() const {
    UINT32 length = 0;
    const wchar_t* text = WindowsGetStringRawBuffer(handle_, &length);
    return {text, length};
}

std::string to_utf8(std::wstring_view text) {
    if (text.empty() || text.size() > INT_MAX) return {};
    const int size = static_cast<int>(text.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return {};
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, utf8.data(), length, nullptr, nullptr);
    return utf8;
}

std::string to_utf8(HSTRING text) {
    UINT32 length = 0;
    const wchar_t* raw = WindowsGetStringRawBuffer(text, &length);
    return to_utf8(std::wstring_view(raw, length));
}

std::string hresult_text(HRESULT result) {
    std::array<char, 8> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(),
                                   static_cast<unsigned long>(static_cast<DWORD>(result)), 16)
                         .ptr;
    std::string text = "0x";
    text.append(static_cast<std::size_t>(8 - (end - digits.data())), '0');
    text.append(digits.data(), end);
    return text;
}

}  // namespace gustwick::platform::winrt
