// Feeds arbitrary notifications to the decoder and checks what it must always
// hold: a reading only for the shapes the rules accept, the value taken from
// the right bytes, at most one message with the flag set only for velocity,
// and a value text that reads back as the widened value.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gustwick/device/decoder.h"
#include "gustwick/reporting/sink.h"
#include "gustwick/reporting/value_text.h"

namespace {

using gustwick::device::Quantity;
using gustwick::device::Reading;

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

std::uint32_t bits_at(std::span<const std::uint8_t> data, std::size_t index) {
    return std::uint32_t{data[index]} | std::uint32_t{data[index + 1]} << 8 |
           std::uint32_t{data[index + 2]} << 16 | std::uint32_t{data[index + 3]} << 24;
}

bool name_at_4(std::span<const std::uint8_t> data, std::string_view name) {
    return data.size() >= 4 + name.size() &&
           std::memcmp(data.data() + 4, name.data(), name.size()) == 0;
}

// Value text must read back exactly, stay within its buffer and agree with
// the std::string form.
void check_value_text(float value) {
    char text[gustwick::reporting::max_value_text_size + 1];
    const std::size_t size = gustwick::reporting::write_value_text(value, text);
    require(size > 0 && size < gustwick::reporting::max_value_text_size);
    text[size] = '\0';
    require(gustwick::reporting::value_text(value) == std::string_view(text, size));
    if (std::isnan(value)) {
        require(std::string_view(text, size) == "nan");
        return;
    }
    char* end = nullptr;
    const double back = std::strtod(text, &end);
    require(end == text + size);
    require(std::bit_cast<std::uint64_t>(back) == std::bit_cast<std::uint64_t>(double{value}));
}

class CountingSink final : public gustwick::reporting::Sink {
  public:
    void send(std::string_view message) override {
        ++count;
        last.assign(message);
    }
    int count = 0;
    std::string last;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::span<const std::uint8_t> data(bytes, size);

    const std::optional<Reading> reading = gustwick::device::decode_notification(data);
    // The rules as a table: which shape, which quantity, which value bytes.
    struct Expected {
        Quantity quantity;
        std::size_t value_at;
    };
    std::optional<Expected> expected;
    if (size == 11) {
        expected = Expected{Quantity::temperature, 3};
    } else if (size == 8 && data[4] == 0x01 && data[5] == 0x00) {
        expected = Expected{Quantity::velocity, 0};
    } else if (size >= 19 && name_at_4(data, "Temperature")) {
        expected = Expected{Quantity::temperature, 15};
    } else if (size >= 16 && name_at_4(data, "Velocity")) {
        expected = Expected{Quantity::velocity, 12};
    }
    require(reading.has_value() == expected.has_value());
    if (reading) {
        require(reading->quantity == expected->quantity);
        require(std::bit_cast<std::uint32_t>(reading->value) == bits_at(data, expected->value_at));
        require(std::bit_cast<std::uint64_t>(
                    gustwick::device::floatFromBytes(data, expected->value_at)) ==
                std::bit_cast<std::uint64_t>(double{reading->value}));
        check_value_text(reading->value);
    }

    CountingSink sink;
    bool notify_event = false;
    gustwick::device::NotificationDecoder decoder(sink, notify_event);
    decoder.notification_handler("", data);
    require(sink.count == (reading ? 1 : 0));
    require(notify_event == (reading && reading->quantity == Quantity::velocity));
    if (reading) {
        const std::string_view kind =
            reading->quantity == Quantity::velocity ? "Velocity:" : "Temperature:";
        require(sink.last == std::string(kind) + gustwick::reporting::value_text(reading->value));
    }

    // Value text on its own, for any leading four bytes.
    if (size >= 4) {
        check_value_text(std::bit_cast<float>(bits_at(data, 0)));
    }
    return 0;
}
