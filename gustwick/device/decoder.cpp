#include "gustwick/device/decoder.h"

#include <algorithm>
#include <bit>

#include "gustwick/logging/log.h"
#include "gustwick/reporting/messages.h"

namespace gustwick::device {

namespace {

constexpr std::string_view temperature_name = "Temperature";
constexpr std::string_view velocity_name = "Velocity";
// Where the name starts in a notification that begins with the reading's
// payload: right after the 4-byte character count.
constexpr std::size_t name_offset = 4;

float float_at(std::span<const std::uint8_t> bytes, std::size_t index) {
    const std::uint32_t bits = std::uint32_t{bytes[index]} | std::uint32_t{bytes[index + 1]} << 8 |
                               std::uint32_t{bytes[index + 2]} << 16 |
                               std::uint32_t{bytes[index + 3]} << 24;
    return std::bit_cast<float>(bits);
}

// Neither name can overlap a copy of itself shifted by fewer than four
// characters, so a name found at offset 4 is also its first occurrence.
bool name_at_offset_4(std::span<const std::uint8_t> data, std::string_view name) {
    return data.size() >= name_offset + name.size() &&
           std::equal(name.begin(), name.end(), data.begin() + name_offset,
                      [](char expected, std::uint8_t byte) {
                          return static_cast<std::uint8_t>(expected) == byte;
                      });
}

}  // namespace

double floatFromBytes(std::span<const std::uint8_t> bytestring, std::size_t index) {
    return float_at(bytestring, index);
}

std::optional<Reading> decode_notification(std::span<const std::uint8_t> data) {
    const std::size_t n = data.size();
    // Last 20-byte piece of a temperature frame: "ure", value, 2 bytes, CRC.
    if (n == 11) {
        return Reading{Quantity::temperature, float_at(data, 3)};
    }
    // Last piece of a velocity frame: value, 01 00, CRC. The 01 00 tells it
    // from a bare 8-byte header, whose bytes 4 and 5 belong to a length.
    if (n == 8 && data[4] == 0x01 && data[5] == 0x00) {
        return Reading{Quantity::velocity, float_at(data, 0)};
    }
    // A notification that begins with the payload: count, name, value.
    if (n >= 19 && name_at_offset_4(data, temperature_name)) {
        return Reading{Quantity::temperature, float_at(data, 15)};
    }
    if (n >= 16 && name_at_offset_4(data, velocity_name)) {
        return Reading{Quantity::velocity, float_at(data, 12)};
    }
    return std::nullopt;
}

NotificationDecoder::NotificationDecoder(reporting::Sink& sink, bool& notify_event)
    : sink_(sink), notify_event_(notify_event) {}

NotificationDecoder::~NotificationDecoder() {
    try {
        logging::info("decoder", [this] {
            return std::to_string(unmatched_) + " notifications of this link matched no rule";
        });
    } catch (...) {
        // Out of memory for a log line: nothing to do about it.
    }
}

void NotificationDecoder::notification_handler(std::string_view /*sender*/,
                                               std::span<const std::uint8_t> data) {
    const std::optional<Reading> reading = decode_notification(data);
    if (!reading) {
        ++unmatched_;
        return;
    }
    switch (reading->quantity) {
        case Quantity::temperature:
            sink_.send(reporting::messages::temperature(reading->value));
            break;
        case Quantity::velocity:
            sink_.send(reporting::messages::velocity(reading->value));
            notify_event_ = true;
            break;
    }
}

}  // namespace gustwick::device
