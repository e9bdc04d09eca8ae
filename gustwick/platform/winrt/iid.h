// Interface ids of the Windows Runtime, computed at compile time.
//
// A parameterized interface (IAsyncOperation<T>, TypedEventHandler<S, A>,
// IVectorView<T>) has no id of its own in the metadata: the runtime derives
// each instance's id from its type signature, as a name-based UUID (version
// 5, SHA-1) in the Windows Runtime's namespace 11f47ad5-7b73-42c0-abae-
// 878b1e16adee. A signature looks like
//   pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};rc(Windows.X.Y;{guid}))
// with "rc(name;{default interface})" for a runtime class, "enum(name;i4)"
// for an enumeration, "b1" for boolean and "string" for HSTRING.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <guiddef.h>

namespace gustwick::platform::winrt {

namespace detail {

constexpr std::uint32_t rotl(std::uint32_t value, int bits) {
    return (value << bits) | (value >> (32 - bits));
}

constexpr std::array<std::uint8_t, 20> sha1(const std::string& message) {
    std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string data = message;
    const std::uint64_t bit_length = static_cast<std::uint64_t>(message.size()) * 8;
    data.push_back(static_cast<char>(0x80));
    while (data.size() % 64 != 56) data.push_back('\0');
    for (int i = 7; i >= 0; --i) data.push_back(static_cast<char>((bit_length >> (8 * i)) & 0xFF));

    for (std::size_t chunk = 0; chunk < data.size(); chunk += 64) {
        std::uint32_t w[80] = {};
        for (int i = 0; i < 16; ++i) {
            for (int b = 0; b < 4; ++b) {
                w[i] = (w[i] << 8) | static_cast<std::uint8_t>(data[chunk + 4 * i + b]);
            }
        }
        for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            std::uint32_t f = 0, k = 0;
            if (i < 20) {
                f = (b & c) | (~b & d), k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d, k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d, k = 0xCA62C1D6;
            }
            const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
            e = d, d = c, c = rotl(b, 30), b = a, a = t;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
    }
    std::array<std::uint8_t, 20> digest{};
    for (int i = 0; i < 20; ++i)
        digest[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
    return digest;
}

constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw "not a hex digit";  // a compile-time error in a constant expression
}

}  // namespace detail

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (braces allowed around it).
constexpr GUID guid(std::string_view text) {
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36) throw "a GUID has 36 characters";
    std::uint8_t bytes[16] = {};
    std::size_t at = 0;
    for (int i = 0; i < 16; ++i) {
        if (text[at] == '-') ++at;
        bytes[i] = static_cast<std::uint8_t>(detail::hex_value(text[at]) * 16 +
                                             detail::hex_value(text[at + 1]));
        at += 2;
    }
    GUID g{};
    g.Data1 = (static_cast<unsigned long>(bytes[0]) << 24) | (bytes[1] << 16) | (bytes[2] << 8) |
              bytes[3];
    g.Data2 = static_cast<unsigned short>((bytes[4] << 8) | bytes[5]);
    g.Data3 = static_cast<unsigned short>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
    return g;
}

// The GUID's text as signatures spell it: lower case, in braces.
constexpr std::string guid_signature(const GUID& g) {
    constexpr char digits[] = "0123456789abcdef";
    std::string text = "{";
    const auto put = [&](std::uint64_t value, int hex_digits) {
        for (int i = hex_digits - 1; i >= 0; --i) text.push_back(digits[(value >> (4 * i)) & 0xF]);
    };
    put(g.Data1, 8);
    text.push_back('-');
    put(g.Data2, 4);
    text.push_back('-');
    put(g.Data3, 4);
    text.push_back('-');
    put(g.Data4[0], 2);
    put(g.Data4[1], 2);
    text.push_back('-');
    for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
    text.push_back('}');
    return text;
}

constexpr bool same_guid(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
}

// The id the runtime gives the type of signature `signature`.
constexpr GUID iid_from_signature(std::string_view signature) {
    // The namespace's bytes in network order, then the signature's UTF-8.
    std::string message = {'\x11', '\xf4', '\x7a', '\xd5', '\x7b', '\x73', '\x42', '\xc0',
                           '\xab', '\xae', '\x87', '\x8b', '\x1e', '\x16', '\xad', '\xee'};
    message.append(signature);
    const auto hash = detail::sha1(message);
    GUID g{};
    g.Data1 =
        (static_cast<unsigned long>(hash[0]) << 24) | (hash[1] << 16) | (hash[2] << 8) | hash[3];
    g.Data2 = static_cast<unsigned short>((hash[4] << 8) | hash[5]);
    g.Data3 = static_cast<unsigned short>((((hash[6] << 8) | hash[7]) & 0x0FFF) | 0x5000);
    g.Data4[0] = static_cast<unsigned char>((hash[8] & 0x3F) | 0x80);
    for (int i = 1; i < 8; ++i) g.Data4[i] = hash[8 + i];
    return g;
}

// Signature of a runtime class: its name and its default interface.
constexpr std::string runtime_class_signature(std::string_view name,
                                              const GUID& default_interface) {
    std::string signature = "rc(";
    signature.append(name);
    signature.push_back(';');
    signature.append(guid_signature(default_interface));
    signature.push_back(')');
    return signature;
}

// Signature of an instance of the parameterized interface or delegate
// `generic` with the arguments' signatures.
template <class... Arguments>
constexpr std::string pinterface_signature(const GUID& generic, const Arguments&... arguments) {
    std::string signature = "pinterface(" + guid_signature(generic);
    ((signature += ";", signature += std::string_view(arguments)), ...);
    signature.push_back(')');
    return signature;
}

}  // namespace gustwick::platform::winrt
