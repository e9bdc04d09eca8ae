// One D-Bus message, shared by reference count as sd-bus shares it.
//
// Written with `<<` (or append()) and read with `>>` (or read<T...>()) in
// the order of its body; a read of the wrong type or past the end throws
// Error. raw() gives the sd-bus message for reading in place where copying
// would cost (the notification path).
#pragma once

#include <systemd/sd-bus.h>

#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "gustwick/platform/dbus/value.h"

namespace gustwick::platform::dbus {

class Message {
public:
    Message() = default;
    // Takes a reference of its own: the caller keeps its own.
    static Message ref(sd_bus_message* message);
    // Adopts a reference the caller owned.
    static Message adopt(sd_bus_message* message) { return Message(message); }

    Message(const Message& other);
    Message& operator=(const Message& other);
    Message(Message&& other) noexcept : message_(std::exchange(other.message_, nullptr)) {}
    Message& operator=(Message&& other) noexcept;
    ~Message();

    sd_bus_message* raw() const { return message_; }
    explicit operator bool() const { return message_ != nullptr; }

    // Header fields; empty when the message has none.
    std::string_view path() const;
    std::string_view interface() const;
    std::string_view member() const;
    std::string_view sender() const;
    std::string_view signature() const;

    // Sends the message to one peer only (a signal is broadcast otherwise).
    void set_destination(const std::string& destination);

    bool is_error() const;
    // The error a reply carries (only when is_error()).
    Error error() const;

    template <typename T>
    Message& operator<<(const T& value) {
        Codec<T>::write(message_, value);
        return *this;
    }
    template <typename T>
    Message& operator>>(T& value) {
        Codec<T>::read(message_, value);
        return *this;
    }
    template <typename... T>
    void append(const T&... values) {
        (Codec<T>::write(message_, values), ...);
    }
    template <typename T>
    T read() {
        T value{};
        Codec<T>::read(message_, value);
        return value;
    }
    template <typename First, typename Second, typename... Rest>
    std::tuple<First, Second, Rest...> read() {
        std::tuple<First, Second, Rest...> values;
        std::apply([this](auto&... value) { (*this >> ... >> value); }, values);
        return values;
    }
    // Whether the body has been read to its end.
    bool at_end() const;
    // Back to the start of the body, for another reading.
    void rewind();

private:
    explicit Message(sd_bus_message* message) : message_(message) {}

    sd_bus_message* message_ = nullptr;
};

}  // namespace gustwick::platform::dbus
