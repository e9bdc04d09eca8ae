// One connection to an instrument, from Connected to the link's end: the
// instrument's stream and the characteristic calls, numbered per link. The
// GATT objects and the clients' notify sessions belong to the device and
// outlive the link, as BlueZ keeps them (its default GATT cache; a client's
// sessions are armed again on the next connection).
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/environment.h"
#include "sim/gatt.h"
#include "sim/instrument.h"
#include "sim/peer_ping.h"

namespace gustwick::sim {

// A device's GATT objects (null until first exported) and the bus peers
// with a notify session on char000d.
struct GattState {
    std::unique_ptr<GattObjects> objects;
    std::set<std::string> sessions;
};

class Link {
public:
    using ValueReply = GattHandler::ValueReply;

    // `on_stream_started` runs whenever the instrument starts a stream.
    Link(Environment& env, std::string device_path, GattState& gatt,
         std::function<void()> on_stream_started);
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    // Pending calls of the link answer "Operation aborted".
    ~Link();

    // The link ends: the stream stops, and a pending WriteValue fails as
    // BlueZ fails an ATT request that the disconnection cancelled.
    void close();

    // A bus peer left: no more pings to it.
    void peer_vanished(const std::string& peer);

    // A notification with any bytes; false when the GATT objects are not
    // exported.
    bool send_notification(const Bytes& value);

    Instrument& instrument() { return instrument_; }

    // The characteristic calls while connected.
    void write_value(Characteristic which, std::shared_ptr<Reply<>> reply,
                     std::vector<std::uint8_t> value);
    void read_value(Characteristic which, std::shared_ptr<ValueReply> reply);
    void start_notify(Characteristic which, std::shared_ptr<Reply<>> reply,
                      const std::string& sender);
    void stop_notify(Characteristic which, std::shared_ptr<Reply<>> reply,
                     const std::string& sender);
    // AcquireNotify under the call rules; `proceed` hands out the socket.
    void acquire_notify(std::shared_ptr<PendingCall> reply, std::function<void()> proceed);

private:
    void catch_up(std::function<void()> resume);

    Environment& env_;
    std::string device_path_;
    GattState& gatt_;
    CallCounts counts_;
    PeerPing ping_;
    TaskGroup tasks_;
    Instrument instrument_;
    std::vector<std::weak_ptr<Reply<>>> pending_writes_;
};

// Adds or ends `sender`'s notify session; each session hears every
// notification. With a link (`linked`) Notifying follows whether any is
// left; without one, see GattObjects::set_sessions. False when ending a
// session that does not exist.
void add_notify_session(GattState& gatt, const std::string& sender, bool linked);
bool end_notify_session(GattState& gatt, const std::string& sender, bool linked);
// A new link registers every session again: Notifying true if any.
void register_notify_sessions(GattState& gatt);

}  // namespace gustwick::sim
