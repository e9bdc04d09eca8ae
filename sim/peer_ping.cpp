#include "sim/peer_ping.h"

#include <chrono>
#include <exception>

namespace gustwick::sim {

void PeerPing::ping(const std::vector<std::string>& peers, std::function<void()> done) {
    auto remaining = std::make_shared<std::size_t>(peers.size());
    auto finish = std::make_shared<std::function<void()>>(std::move(done));
    for (const std::string& peer : peers) {
        auto& proxy = proxies_[peer];
        if (!proxy) {
            proxy = sdbus::createProxy(bus_, peer, "/");
        }
        proxy->callMethodAsync("Ping")
            .onInterface("org.freedesktop.DBus.Peer")
            .withTimeout(std::chrono::seconds(1))
            .uponReplyInvoke([remaining, finish](const sdbus::Error* /*error*/) {
                // A failed or late answer also ends the wait: flow control
                // must not stall the stream for a peer that went away.
                if (--*remaining == 0) {
                    try {
                        (*finish)();
                    } catch (...) {
                        // Runs inside sd-bus: nothing may unwind into it.
                        std::terminate();
                    }
                }
            });
    }
}

}  // namespace gustwick::sim
