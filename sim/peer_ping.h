// Flow control towards bus peers: a peer's answer to
// org.freedesktop.DBus.Peer.Ping (which every D-Bus library gives on its
// own) arrives only after the peer has read every message sent to it before.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

namespace gustwick::sim {

class PeerPing {
public:
    explicit PeerPing(sdbus::IConnection& bus) : bus_(bus) {}

    // Pings every peer and calls `done` once each has answered, failed or
    // timed out (1 s). `done` runs from the bus dispatch, never from within;
    // with no peers it is never called, so callers handle that case. Pings
    // still pending when the PeerPing goes away never call back.
    void ping(const std::vector<std::string>& peers, std::function<void()> done);

    // Forgets a peer that left the bus.
    void forget(const std::string& peer) { proxies_.erase(peer); }

private:
    sdbus::IConnection& bus_;
    std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;
};

}  // namespace gustwick::sim
