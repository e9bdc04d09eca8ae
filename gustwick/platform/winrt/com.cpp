/*
 * Implements the owned HSTRING handle, the UTF-16 to UTF-8 conversion, and the wording of HRESULTs
 * for messages. A null handle is the Windows Runtime's own form of the empty string, so the
 * HString code uses null both for "nothing owned" and for empty text. The HRESULT functions build
 * on each other: the description joins the fixed-width hex with a meaning looked up in a table,
 * and leaves the meaning out when the lookup finds none.
 */
#include "gustwick/platform/winrt/com.h"

#include <array>
#include <charconv>
#include <climits>
#include <cstdint>

#include <winstring.h>

namespace gustwick::platform::winrt {

// A failed creation leaves the null handle, so the caller can't tell it from empty text.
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
    // Without this test a self-move would delete the string and then store the dead handle again.
    if (this != &other) {
        if (handle_) WindowsDeleteString(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

HString::~HString() {
    if (handle_) WindowsDeleteString(handle_);
}

// The callee overwrites the handle without looking at it, so a string still held must be deleted
// first or it would leak. The exchange also leaves null behind, so a call that fails without
// writing yields empty text.
HSTRING* HString::put() {
    if (handle_) WindowsDeleteString(std::exchange(handle_, nullptr));
    return &handle_;
}

// The view points into the string's own storage and ends with it. The length comes from the
// handle, so embedded null characters are kept.
std::wstring_view HString::view() const {
    UINT32 length = 0;
    const wchar_t* text = WindowsGetStringRawBuffer(handle_, &length);
    return {text, length};
}

std::string to_utf8(std::wstring_view text) {
    // WideCharToMultiByte counts in int and treats a zero size as an error, so both cases are
    // answered here with empty text.
    if (text.empty() || text.size() > INT_MAX) return {};
    const int size = static_cast<int>(text.size());
    // With no output buffer the call only measures. The size is passed explicitly, so no
    // terminator is counted: "T410i" needs 5 bytes.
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
    // Eight digits are the most a 32-bit value needs. to_chars writes no leading zeros, so S_OK
    // gives the single digit "0" and seven more are put in front. The DWORD cast keeps a failure
    // code, which is negative, from printing with a minus sign.
    std::array<char, 8> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(),
                                   static_cast<unsigned long>(static_cast<DWORD>(result)), 16)
                         .ptr;
    std::string text = "0x";
    text.append(static_cast<std::size_t>(8 - (end - digits.data())), '0');
    text.append(digits.data(), end);
    return text;
}

std::string_view hresult_meaning(HRESULT result) {
    struct Row {
        std::uint32_t result;
        std::string_view meaning;
    };
    static constexpr Row rows[] = {
        {0x80004001, "not implemented"},
        {0x80004002, "no such interface"},
        {0x80004004, "operation aborted"},
        {0x80004005, "unspecified failure"},
        {0x8000000E, "a method was called at an unexpected time"},
        {0x80040154, "class not registered"},
        {0x80070005, "access denied"},
        {0x8007001F, "a device attached to the system is not functioning"},
        {0x80070490, "element not found"},
        {0x8007048F, "the device is not connected"},
        {0x800704C7, "the operation was cancelled"},
        {0x800705B4, "the operation timed out"},
        {0x800710DF, "the device is not ready for use"},
        // E_BLUETOOTH_ATT_*: 0x80650000 + the ATT error code.
        {0x80650001, "ATT invalid handle"},
        {0x80650002, "ATT read not permitted"},
        {0x80650003, "ATT write not permitted"},
        {0x80650004, "ATT invalid PDU"},
        {0x80650005, "ATT insufficient authentication"},
        {0x80650006, "ATT request not supported"},
        {0x80650007, "ATT invalid offset"},
        {0x80650008, "ATT insufficient authorization"},
        {0x80650009, "ATT prepare queue full"},
        {0x8065000A, "ATT attribute not found"},
        {0x8065000B, "ATT attribute not long"},
        {0x8065000C, "ATT insufficient encryption key size"},
        {0x8065000D, "ATT invalid attribute value length"},
        {0x8065000E, "ATT unlikely error"},
        {0x8065000F, "ATT insufficient encryption"},
        {0x80650010, "ATT unsupported group type"},
        {0x80650011, "ATT insufficient resources"},
        {0x80651000, "ATT unknown error"},
    };
    // The table holds unsigned constants while failure HRESULTs are negative, so the comparison is
    // made unsigned.
    const auto value = static_cast<std::uint32_t>(result);
    for (const auto& row : rows) {
        if (row.result == value) return row.meaning;
    }
    // The rest of the ATT range: application and profile errors.
    if (value >= 0x80650080 && value <= 0x806500FF) return "ATT application or profile error";
    return {};
}

std::string hresult_description(HRESULT result) {
    std::string text = "HRESULT " + hresult_text(result);
    const std::string_view meaning = hresult_meaning(result);
    if (!meaning.empty()) {
        text += ": ";
        text += meaning;
    }
    return text;
}

}  // namespace gustwick::platform::winrt
