#include "sim/peer_ping.h"

#include <chrono>
#include <exception>

namespace gustwick::sim {

void PeerPing::ping(const std::vector<std::string>& peers, std::function<void()> done) {
    for (auto& [peer, calls] : pending_) {
        calls.remove_if([](const Pending& call) { return *call.answered; });
    }
    auto remaining = std::make_shared<std::size_t>(peers.size());
    auto finish = std::make_shared<std::function<void()>>(std::move(done));
    for (const std::string& peer : peers) {
        platform::dbus::Message request =
            bus_.new_method_call(peer, "/", "org.freedesktop.DBus.Peer", "Ping");
        auto answered = std::make_shared<bool>(false);
        platform::dbus::Slot call = bus_.call_async(
            request,
            [remaining, finish, answered](platform::dbus::Message& /*reply*/) {
                *answered = true;
                // A failed or late answer also ends the wait: flow control
                // must not stall the stream for a peer that went away.
                if (--*remaining == 0) {
                    // `done` may end this PeerPing, and with it this callback.
                    const auto run = finish;
                    try {
                        (*run)();
                    } catch (...) {
                        // Runs inside sd-bus: nothing may unwind into it.
                        std::terminate();
                    }
                }
            },
            std::chrono::seconds(1));
        pending_[peer].push_back(Pending{std::move(call), std::move(answered)});
    }
}

}  // namespace gustwick::sim
