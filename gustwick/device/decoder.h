// The notification decoder: turns the instrument's notifications into
// "Temperature:" and "Velocity:" messages.
//
// Rules, first match decides (n = notification length):
//   1. n == 11: temperature, value at offset 3 (last 20-byte piece of a
//      temperature frame).
//   2. n == 8 and bytes 4,5 are 01 00: velocity, value at offset 0 (last
//      piece of a velocity frame).
//   3. "Temperature" at offset 4 and n >= 19: temperature, value at 15.
//   4. "Velocity" at offset 4 and n >= 16: velocity, value at 12.
//   5. anything else is dropped silently.
// Every rule's length test covers every byte it reads; no input can make the
// decoder read outside the notification. No CRC is checked, no frame is
// reassembled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "gustwick/reporting/sink.h"

namespace gustwick::device {

// The 32-bit IEEE 754 value stored little-endian at bytestring[index ..
// index+3], widened exactly to 64 bits. The caller guarantees the 4 bytes.
double floatFromBytes(std::span<const std::uint8_t> bytestring, std::size_t index = 0);

enum class Quantity { temperature, velocity };

struct Reading {
    Quantity quantity;
    float value;
};

// Applies the rules above; nothing for a notification that matches none.
std::optional<Reading> decode_notification(std::span<const std::uint8_t> data);

// The callback given to the BLE facility for NOTIFY_UUID.
class NotificationDecoder {
public:
    // `notify_event` is the device cycle's reading-seen flag; the decoder only
    // ever sets it, and only for velocity readings.
    NotificationDecoder(reporting::Sink& sink, bool& notify_event);
    // Logs how many notifications matched no rule (GUSTWICK_LOG=info):
    // "<n> notifications of this link matched no rule".
    ~NotificationDecoder();
    NotificationDecoder(const NotificationDecoder&) = delete;
    NotificationDecoder& operator=(const NotificationDecoder&) = delete;

    // Sends at most one reading message; `sender` (the characteristic) is
    // not used.
    void notification_handler(std::string_view sender, std::span<const std::uint8_t> data);

private:
    reporting::Sink& sink_;
    bool& notify_event_;
    std::uint64_t unmatched_ = 0;  // the first piece of every two-piece frame among them
};

}  // namespace gustwick::device
