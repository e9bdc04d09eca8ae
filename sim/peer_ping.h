// Flow control towards bus peers: a peer's answer to
// org.freedesktop.DBus.Peer.Ping (which every D-Bus library gives on its
// own) arrives only after the peer has read every message sent to it before.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gustwick/platform/dbus/connection.h"

namespace gustwick::sim {

class PeerPing {
public:
    explicit PeerPing(platform::dbus::Connection& bus) : bus_(bus) {}

    // Pings every peer and calls `done` once each has answered, failed or
    // timed out (1 s). `done` runs from the bus dispatch, never from within;
    // with no peers it is never called, so callers handle that case. Pings
    // still pending when the PeerPing goes away never call back.
    void ping(const std::vector<std::string>& peers, std::function<void()> done);

    // Forgets a peer that left the bus; its pending pings never call back.
    void forget(const std::string& peer) { pending_.erase(peer); }

private:
    struct Pending {
        platform::dbus::Slot call;
        std::shared_ptr<bool> answered;
    };

    platform::dbus::Connection& bus_;
    // Per peer, its pings (answered ones until the next ping() drops them:
    // a call's slot is not released from within its own callback).
    std::map<std::string, std::list<Pending>> pending_;
};

}  // namespace gustwick::sim
