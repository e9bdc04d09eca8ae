/*
 * Checks the decoder at three levels: four bytes read as a float, the rule chosen for one
 * notification, and a run of notifications turned into messages, a flag and a log line. Small
 * helpers build the input from the bottom up, from value bytes to a counted name with its value,
 * then to a whole frame and its pieces. Two tables drive the parameterised tests, while plain
 * tests cover reads past the end and the arithmetic of split frames.
 */
#include "gustwick/device/decoder.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "gustwick/device/start_sequence.h"
#include "gustwick/reporting/sink.h"
#include "tests/fakes/log_capture.h"

namespace gustwick::device {
namespace {

// The decoder ignores a reading frame's command code; any will do here.
constexpr std::uint16_t reading_command = 0x0104;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes ascii(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Lowest byte first, for values and name counts alike: 21.5f has the bits 0x41AC0000 and becomes
// 00 00 AC 41.
Bytes le_bits(std::uint32_t bits) {
    return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
            static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
}

// Going through the bits keeps the sign of zero and the payload of a NaN.
Bytes le(float value) {
    return le_bits(std::bit_cast<std::uint32_t>(value));
}

Bytes filler(std::size_t size) {
    // 0xA5 is neither an ASCII letter nor part of 01 00, so filler cannot complete a name or the
    // velocity mark by accident.
    return Bytes(size, 0xA5);
}

// Payload data of a reading: counted name, value, the two bytes 01 00.
Bytes reading_data(std::string_view name, float value) {
    // The count takes 4 bytes, which puts the name at offset 4. "Temperature" gives 4 + 11 + 4 + 2
    // = 21 bytes, "Velocity" 18.
    return counted_text(name) + le(value) + Bytes{0x01, 0x00};
}

Bytes reading_frame(std::string_view name, float value) {
    // Framing adds an 8-byte header and a 2-byte CRC: 31 bytes for a temperature, 28 for a
    // velocity. The name moves to offset 12.
    return command_frame(reading_command, reading_data(name, value));
}

// The frame as it arrives when it is sent in pieces of at most 20 bytes.
std::vector<Bytes> pieces(const Bytes& frame) {
    std::vector<Bytes> out;
    for (std::size_t at = 0; at < frame.size(); at += max_write_size) {
        // The last piece takes what is left: 31 bytes split into 20 and 11, 28 into 20 and 8.
        const std::size_t end = std::min(frame.size(), at + max_write_size);
        out.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(at),
                         frame.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

Bytes without_header(const Bytes& frame) {
    // The frame must have at least 8 bytes. The payload's CRC stays on the end, so a temperature
    // leaves 23 bytes and a velocity 20.
    return Bytes(frame.begin() + 8, frame.end());
}

TEST(FloatFromBytes, ReadsLittleEndianAndWidensExactly) {
    // A different byte on each side of the value makes a read that is off by one come out wrong.
    const Bytes bytes = Bytes{0xEE} + le(23.4f) + Bytes{0xEE};
    EXPECT_EQ(floatFromBytes(bytes, 1), static_cast<double>(23.4f));
    // 23.4f widens to 23.399999618530273, which is not the double nearest to 23.4; rounding on the
    // way would hide that.
    EXPECT_NE(floatFromBytes(bytes, 1), 23.4);
    EXPECT_EQ(floatFromBytes(Bytes{0x00, 0x00, 0xAC, 0x41}), 21.5);  // index defaults to 0
    // The smallest subnormal float must survive widening instead of becoming zero.
    EXPECT_EQ(floatFromBytes(Bytes{0x01, 0x00, 0x00, 0x00}),
              static_cast<double>(std::numeric_limits<float>::denorm_min()));
    EXPECT_EQ(floatFromBytes(Bytes{0x00, 0x00, 0x80, 0xFF}),
              -std::numeric_limits<double>::infinity());
}

struct DecodeCase {
    std::string label;
    Bytes data;
    std::optional<Quantity> quantity;  // nothing: no reading
    // Kept as bits so that the comparison is exact; unused when no reading is expected.
    std::uint32_t value_bits = 0;      // bits of the expected value
};

// GoogleTest finds this overload by argument type and prints the label instead of a dump of the
// bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.label;
}

// Each label becomes part of a test name, so labels must be unique and hold only letters, digits
// and underscores.
std::vector<DecodeCase> decode_cases() {
    const float t = 21.5f;
    const float v = 23.4f;
    const std::uint32_t tb = std::bit_cast<std::uint32_t>(t);
    const std::uint32_t vb = std::bit_cast<std::uint32_t>(v);
    const Bytes temperature = ascii("Temperature");
    const Bytes velocity = ascii("Velocity");
    const Bytes count_t = le_bits(11);
    const Bytes count_v = le_bits(8);
    // The length cases sit on both sides of each limit. Rule 3 needs 4 + 11 + 4 = 19 bytes and
    // rule 4 needs 4 + 8 + 4 = 16; one byte fewer cuts the value short. Velocity_19_bytes is long
    // enough for rule 3 and must still fall through to rule 4 by its name.
    return {
        // Rule 1: any 11 bytes are the last piece of a temperature frame.
        {"Eleven_bytes_temperature_piece", ascii("ure") + le(t) + Bytes{1, 0, 0x12, 0x34},
         Quantity::temperature, tb},
        {"Eleven_bytes_holding_Velocity", Bytes{0, 0, 0} + velocity, Quantity::temperature,
         0x6F6C6556},  // "Velo" read as the value
        {"Eleven_zero_bytes", Bytes(11, 0), Quantity::temperature, 0},
        // Rule 2: 8 bytes with 01 00 at 4 and 5.
        {"Eight_bytes_velocity_piece", le(v) + Bytes{1, 0, 0x56, 0x78}, Quantity::velocity, vb},
        {"Eight_bytes_bare_header", command_frame(0x0020, {}), std::nullopt},
        {"Eight_bytes_00_00", le(v) + Bytes{0, 0, 0, 0}, std::nullopt},
        {"Eight_bytes_00_01", le(v) + Bytes{0, 1, 0, 0}, std::nullopt},
        {"Eight_bytes_01_01", le(v) + Bytes{1, 1, 0, 0}, std::nullopt},
        {"Seven_bytes_01_00", le(v) + Bytes{1, 0, 0}, std::nullopt},
        {"Nine_bytes_01_00", le(v) + Bytes{1, 0, 0, 0, 0}, std::nullopt},
        // Rule 3: "Temperature" at offset 4, at least 19 bytes.
        {"Temperature_19_bytes", count_t + temperature + le(t), Quantity::temperature, tb},
        {"Temperature_18_bytes", count_t + temperature + Bytes{0, 0, 0}, std::nullopt},
        {"Temperature_long", count_t + temperature + le(t) + filler(40), Quantity::temperature, tb},
        {"Temperature_count_ignored", filler(4) + temperature + le(t), Quantity::temperature, tb},
        {"Temperature_at_offset_3", filler(3) + temperature + le(t) + filler(1), std::nullopt},
        {"Temperature_at_offset_5", filler(5) + temperature + le(t), std::nullopt},
        {"Temperature_lower_case", count_t + ascii("temperature") + le(t), std::nullopt},
        {"Temperature_misspelt", count_t + ascii("Temperatura") + le(t), std::nullopt},
        // Rule 4: "Velocity" at offset 4, at least 16 bytes.
        {"Velocity_16_bytes", count_v + velocity + le(v), Quantity::velocity, vb},
        {"Velocity_15_bytes", count_v + velocity + Bytes{0, 0, 0}, std::nullopt},
        {"Velocity_19_bytes", count_v + velocity + le(v) + Bytes{1, 0, 0}, Quantity::velocity, vb},
        {"Velocity_at_offset_12", filler(12) + velocity + le(v), std::nullopt},
        {"Velocity_truncated_name", count_v + ascii("Velocit") + le(v) + filler(1), std::nullopt},
        // Whole frames in one notification: the name sits at offset 12.
        {"Whole_temperature_frame", reading_frame("Temperature", t), std::nullopt},
        {"Whole_velocity_frame", reading_frame("Velocity", v), std::nullopt},
        // Rule 5.
        {"Empty", Bytes{}, std::nullopt},
        {"One_byte", Bytes{0x01}, std::nullopt},
        {"Twelve_bytes", filler(12), std::nullopt},
    };
}

class DecodeNotificationTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeNotificationTest, AppliesTheFirstMatchingRule) {
    const DecodeCase& c = GetParam();
    const std::optional<Reading> reading = decode_notification(c.data);
    if (!c.quantity) {
        EXPECT_FALSE(reading.has_value());
        return;
    }
    ASSERT_TRUE(reading.has_value());
    EXPECT_EQ(reading->quantity, *c.quantity);
    // Comparing bits tells -0.0 from 0.0, which == on floats would not.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(reading->value), c.value_bits);
}

INSTANTIATE_TEST_SUITE_P(Rules, DecodeNotificationTest, testing::ValuesIn(decode_cases()),
                         [](const auto& info) { return info.param.label; });

TEST(DecodeNotification, ReadsNothingOutsideTheNotification) {
    // Each prefix sits in an allocation of exactly its size, so a read past its
    // end is caught under the address sanitizer; every build checks which
    // prefixes are long enough to give a reading.
    struct Source {
        Bytes full;
        std::size_t shortest_named;  // shortest prefix that rule 3 or 4 accepts
    };
    // A whole frame has its name at offset 12, so no length satisfies a name rule; the maximum
    // size_t leaves 11 as the one accepted length. No 8-byte prefix passes rule 2 either: bytes 4
    // and 5 are "Te", "Ve" or the zero upper half of the payload size.
    for (const Source& source :
         {Source{reading_data("Temperature", 1.0f), 19}, Source{reading_data("Velocity", 2.0f), 16},
          Source{reading_frame("Temperature", 3.0f), std::numeric_limits<std::size_t>::max()}}) {
        // Runs from the empty prefix up to and including the full input.
        for (std::size_t size = 0; size <= source.full.size(); ++size) {
            const Bytes prefix(source.full.begin(),
                               source.full.begin() + static_cast<std::ptrdiff_t>(size));
            EXPECT_EQ(decode_notification(prefix).has_value(),
                      size == 11 || size >= source.shortest_named)
                << size;
        }
    }
}

TEST(DecodeNotification, TakesOneReadingFromTheLastPieceOfASplitFrame) {
    struct Frame {
        std::string_view name;
        float value;
        Quantity quantity;
        std::size_t size;
        std::size_t last_piece_size;
    };
    // The sizes add up as header 8, count 4, name 11 or 8, value 4, the bytes 01 00, and CRC 2.
    for (const Frame& f : {Frame{"Temperature", -12.75f, Quantity::temperature, 31, 11},
                           Frame{"Velocity", 3.25f, Quantity::velocity, 28, 8}}) {
        SCOPED_TRACE(f.name);
        const Bytes frame = reading_frame(f.name, f.value);
        ASSERT_EQ(frame.size(), f.size);

        const std::vector<Bytes> split = pieces(frame);
        ASSERT_EQ(split.size(), 2u);
        EXPECT_EQ(split[1].size(), f.last_piece_size);
        // This piece has 20 bytes, long enough for both name rules; it is refused because the name
        // starts at 12, not 4.
        EXPECT_FALSE(decode_notification(split[0]).has_value());
        // A temperature value starts at frame offset 8 + 15 = 23, which is offset 3 of the second
        // piece. A velocity value starts at 8 + 12 = 20, offset 0, with 01 00 behind it.
        const std::optional<Reading> last = decode_notification(split[1]);
        ASSERT_TRUE(last.has_value());
        EXPECT_EQ(last->quantity, f.quantity);
        EXPECT_EQ(last->value, f.value);

        // The same reading when the notification carries the payload alone.
        const Bytes payload = without_header(frame);
        EXPECT_EQ(payload.size(), f.size - 8);
        // Now the name is at offset 4 and a name rule applies; the four bytes after the value are
        // ignored.
        const std::optional<Reading> whole = decode_notification(payload);
        ASSERT_TRUE(whole.has_value());
        EXPECT_EQ(whole->quantity, f.quantity);
        EXPECT_EQ(whole->value, f.value);
    }
}

class RecordingSink final : public reporting::Sink {
public:
    // Copies the text, so the messages can be compared after the viewed buffer has gone.
    void send(std::string_view message) override { messages.emplace_back(message); }
    std::vector<std::string> messages;
};

struct HandlerCase {
    std::string label;
    std::vector<Bytes> notifications;
    // Starting from true shows that neither a temperature nor an unmatched notification clears the
    // flag.
    bool notify_event_before;
    std::vector<std::string> messages;
    bool notify_event_after;
};

void PrintTo(const HandlerCase& c, std::ostream* os) {
    *os << c.label;
}

// The expected texts are those of the widened value, hence the long form of 23.4f. Negative zero
// keeps its sign, while a NaN loses both sign and payload. Taking piece [1] is valid because both
// kinds of reading frame split into two.
std::vector<HandlerCase> handler_cases() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Bytes temperature = without_header(reading_frame("Temperature", 21.5f));
    const Bytes velocity = without_header(reading_frame("Velocity", 23.4f));
    return {
        {"Temperature_reading", {temperature}, false, {"Temperature:21.5"}, false},
        {"Velocity_reading_sets_the_flag",
         {velocity},
         false,
         {"Velocity:23.399999618530273"},
         true},
        {"Velocity_last_piece",
         {pieces(reading_frame("Velocity", 100.0f))[1]},
         false,
         {"Velocity:100.0"},
         true},
        {"Temperature_last_piece",
         {pieces(reading_frame("Temperature", -0.0f))[1]},
         false,
         {"Temperature:-0.0"},
         false},
        {"Temperatures_alone_leave_the_flag_unset",
         {temperature, temperature, pieces(reading_frame("Temperature", 1.5f))[1]},
         false,
         {"Temperature:21.5", "Temperature:21.5", "Temperature:1.5"},
         false},
        {"Temperature_never_clears_the_flag", {temperature}, true, {"Temperature:21.5"}, true},
        {"No_match_no_message_no_change", {Bytes(12, 0)}, false, {}, false},
        {"No_match_never_clears_the_flag", {Bytes{}}, true, {}, true},
        {"Whole_frames_give_nothing",
         {reading_frame("Temperature", 1.0f), reading_frame("Velocity", 2.0f)},
         false,
         {},
         false},
        {"NaN",
         {without_header(reading_frame("Temperature", nan))},
         false,
         {"Temperature:nan"},
         false},
        {"Negative_NaN_with_payload",
         {le_bits(0xFFC01234) + Bytes{1, 0, 0, 0}},
         false,
         {"Velocity:nan"},
         true},
        {"Infinity",
         {without_header(reading_frame("Velocity", inf))},
         false,
         {"Velocity:inf"},
         true},
        {"Negative_infinity",
         {pieces(reading_frame("Velocity", -inf))[1]},
         false,
         {"Velocity:-inf"},
         true},
    };
}

class NotificationHandlerTest : public testing::TestWithParam<HandlerCase> {};

TEST_P(NotificationHandlerTest, SendsTheReadingAndFlagsOnlyVelocity) {
    const HandlerCase& c = GetParam();
    RecordingSink sink;
    bool notify_event = c.notify_event_before;
    test_support::LogCapture log;
    {
        // The inner block ends the decoder's life before the checks, since its destructor writes
        // the log line. The sink, the flag and the log capture are declared outside because they
        // must outlive it.
        NotificationDecoder decoder(sink, notify_event);
        for (const Bytes& notification : c.notifications) {
            decoder.notification_handler("0000fff2-0000-1000-8000-00805f9b34fb", notification);
        }
    }
    EXPECT_EQ(sink.messages, c.messages);
    EXPECT_EQ(notify_event, c.notify_event_after);
    // Each notification that matches a rule sends one message; the rest are
    // counted, and the count is logged when the link's decoder goes.
    const std::vector<std::string> lines = log.lines();
    // Stops the test before lines[0] is read if nothing was logged.
    ASSERT_EQ(lines.size(), 1U);
    std::smatch count;
    // The match results point into lines[0], so the vector has to stay alive and unchanged until
    // the count is read.
    ASSERT_TRUE(std::regex_match(
        lines[0], count,
        std::regex(R"(\d+\.\d{3} info decoder: (\d+) notifications of this link matched no rule)")))
        << lines[0];
    // Holds because a matching notification sends exactly one message: two whole frames without a
    // message must give a count of 2.
    EXPECT_EQ(std::stoull(count[1].str()), c.notifications.size() - c.messages.size());
}

INSTANTIATE_TEST_SUITE_P(Readings, NotificationHandlerTest, testing::ValuesIn(handler_cases()),
                         [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace gustwick::device
