// Test support for the device cycle over the scripted facility: a sink that
// records each message with the virtual time it was sent at, and the
// notification that carries a velocity reading.
#pragma once

#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "gustwick/reporting/sink.h"
#include "tests/fakes/fake_ble.h"

namespace gustwick::test_support {

struct Timed {
    platform::FakeBle::Time at;
    std::string message;
    bool operator==(const Timed&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Timed& timed) {
    return out << timed.at.count() << "ms " << timed.message;
}

// Records every message with the virtual time at which it was sent.
class TimedSink final : public reporting::Sink {
public:
    explicit TimedSink(const platform::FakeBle& ble) : ble_(ble) {}
    void send(std::string_view message) override {
        messages.push_back({ble_.now(), std::string(message)});
    }
    std::vector<Timed> messages;

private:
    const platform::FakeBle& ble_;
};

// The last 20-byte piece of a velocity frame: value, 01 00, two CRC bytes.
inline platform::FakeBle::Bytes velocity_piece(float value) {
    platform::FakeBle::Bytes bytes(8, 0);
    std::memcpy(bytes.data(), &value, 4);
    bytes[4] = 0x01;
    return bytes;
}

}  // namespace gustwick::test_support
