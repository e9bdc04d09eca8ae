// One connection to an instrument, from Connected to the link's end: the
// GATT objects once services are resolved, the notification sessions, the
// instrument's stream, and the calls numbered per link.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "sim/environment.h"
#include "sim/gatt.h"
#include "sim/instrument.h"
#include "sim/peer_ping.h"

namespace gustwick::sim {

class Link final : private GattHandler {
public:
    // `on_stream_started` runs whenever the instrument starts a stream.
    Link(Environment& env, std::string device_path, std::function<void()> on_stream_started);
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    // Pending calls of the link answer "Operation aborted".
    ~Link();

    // Registers and announces the GATT objects.
    void resolve_services();
    // Announces the GATT objects' removal and unregisters them.
    void close();

    // A bus peer left: its notification session ends.
    void peer_vanished(const std::string& peer);

    // A notification with any bytes; false when services are not resolved.
    bool send_notification(const Bytes& value);

    Instrument& instrument() { return instrument_; }

private:
    void write_value(Characteristic which, std::shared_ptr<Reply<>> reply,
                     std::vector<std::uint8_t> value) override;
    void read_value(Characteristic which, std::shared_ptr<ValueReply> reply) override;
    void start_notify(Characteristic which, std::shared_ptr<Reply<>> reply,
                      const std::string& sender) override;
    void stop_notify(Characteristic which, std::shared_ptr<Reply<>> reply,
                     const std::string& sender) override;

    void catch_up(std::function<void()> resume);

    Environment& env_;
    std::string device_path_;
    CallCounts counts_;
    std::set<std::string> listeners_;
    PeerPing ping_;
    TaskGroup tasks_;
    std::unique_ptr<GattObjects> gatt_;
    Instrument instrument_;
};

}  // namespace gustwick::sim
