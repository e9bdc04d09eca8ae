// The BlueZ client's one connection to the system bus, and the event loop
// that runs on it.
//
// The connection is opened lazily by ensure_ready() and kept for the life of
// the Bus; when it cannot be opened the failure is a BleFailure and the next
// ensure_ready() tries again, and after it drops the next ensure_ready()
// opens a new one. On every (re)connection the Bus subscribes to BlueZ's
// signals first, then learns who owns org.bluez and reads the whole object
// tree once (GetManagedObjects); from then on the signals keep the object
// cache current. It never polls BlueZ.
//
// Threading: no thread of its own. Messages are dispatched, and listeners
// and reply handlers run, only inside dispatch_until() and call(), on the
// thread that calls them. Neither may be called from inside a listener.
//
// Deferred tasks: work that must not run inside a bus callback (it calls
// BlueZ, or reports to the cycle) is queued with defer(). Only
// dispatch_until() runs it, never call(): a task runs in the first
// dispatch_until() turn that sees it due (the wait wakes for it), and every
// turn runs what is due before it looks at the wait's condition, so a wait
// whose condition held still runs what fell due before it returns.
//
// BlueZ's signals count only when they come from the unique name that owns
// org.bluez now (see signal_filter.h). When that owner goes away, or
// the connection drops, the cache is cleared, generation() changes, every
// listener hears bluez_lost(), and a call under way fails; the next
// ensure_ready() synchronises again once org.bluez is back.
//
// No exception crosses into sd-bus: an exception thrown by a listener is
// kept and rethrown from the dispatch_until() or call() that ran it.
//
// A stop gate, when watched, ends dispatch_until() and call() as the host
// asks the program to stop: its descriptor is polled with the bus's, and
// its deadline bounds every wait of the release (gustwick/stopping).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gustwick/platform/bluez/bus_clock.h"
#include "gustwick/platform/bluez/event_loop.h"
#include "gustwick/platform/bluez/match_rules.h"
#include "gustwick/platform/bluez/object_cache.h"
#include "gustwick/platform/bluez/registration.h"
#include "gustwick/platform/bluez/signal_decoding.h"
#include "gustwick/platform/bluez/signal_filter.h"
#include "gustwick/platform/dbus/connection.h"
#include "gustwick/platform/wait_loop.h"
#include "gustwick/stopping/stop_gate.h"

namespace gustwick::platform::bluez {

// What a listener hears. The object cache is updated before a listener
// hears of the change.
class BusListener {
public:
    virtual void interfaces_added(const std::string& /*path*/, const Interfaces& /*interfaces*/) {}
    virtual void interfaces_removed(const std::string& /*path*/,
                                    const std::vector<std::string>& /*interfaces*/) {}
    virtual void properties_changed(const std::string& /*path*/, const std::string& /*interface*/,
                                    const Properties& /*changed*/) {}
    // A GattCharacteristic1 Value changed (a notification): its bytes, valid
    // during the call only. Read in place and not kept in the object cache,
    // so that the notification path copies nothing.
    virtual void characteristic_value(const std::string& /*path*/,
                                      std::span<const std::uint8_t> /*value*/) {}
    // org.bluez went away or the connection dropped.
    virtual void bluez_lost(const std::string& /*reason*/) {}

protected:
    ~BusListener() = default;
};

class Bus {
    // What each kind of registration undoes (declared first: the handles name them).
    void unsubscribe(std::uint64_t id);
    void unwatch_fd(std::uint64_t id);
    void unfocus(std::uint64_t id);
    void cancel(std::uint64_t id);
    // What only the Bus's own test reads.
    friend struct BusProbe;

public:
    using Opener = std::function<dbus::Connection()>;

    // A registration with the Bus, undone by `Undo` when its handle is reset
    // or destroyed. Move-only; the Bus must outlive it.
    template <void (Bus::*Undo)(std::uint64_t)>
    using Registration = bluez::Registration<Bus, Undo>;

    // The system bus; honours DBUS_SYSTEM_BUS_ADDRESS. Its failure's message
    // ends with " at <the address tried>".
    static dbus::Connection open_system_bus();

    // `setup_timeout` bounds each call made while (re)connecting: AddMatch,
    // GetNameOwner, GetManagedObjects.
    explicit Bus(Opener opener = &Bus::open_system_bus,
                 Milliseconds setup_timeout = std::chrono::seconds(10));
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Waits answer `gate` from now on; it must outlive the Bus.
    void watch(stopping::StopGate& gate) { gate_ = &gate; }

    // Opens the connection if needed and synchronises with BlueZ if needed.
    // BleFailure when the bus cannot be reached or org.bluez has no owner.
    void ensure_ready();

    // The connection is open and has not dropped.
    bool is_open() const { return connection_.has_value() && !broken_; }
    // Changes each time what BlueZ told us so far became void.
    std::uint64_t generation() const { return generation_; }
    // Why it last became void.
    const std::string& lost_reason() const { return lost_reason_; }
    const ObjectCache& objects() const { return objects_; }

    // Dispatches messages until done() is true or the deadline passes;
    // returns done()'s last value. Each turn (first, and after every
    // dispatched message or wake) runs the due deferred tasks, then looks at
    // done(). `halted` (may be empty), looked at before a turn's tasks, ends
    // the wait at once with false: a failure kept for the waits. Without an
    // open connection it only waits.
    bool dispatch_until(const std::function<bool()>& done,
                        std::optional<Clock::time_point> deadline,
                        const std::function<bool()>& halted = {});

    // A deferred task, cancelled when its handle is reset or destroyed.
    using Task = EventLoop::Task;
    using Deferral = Registration<&Bus::cancel>;
    // Runs `task` in a dispatch_until(), outside every callback: in the next
    // turn, or in the first one once `due` has passed.
    [[nodiscard]] Deferral defer(Task task, std::optional<Clock::time_point> due = std::nullopt);

    // Calls `method` on a BlueZ object and waits for the reply, dispatching
    // meanwhile. CallError (call_error.h) when it fails or times out (a
    // timeout as org.freedesktop.DBus.Error.NoReply), or BleFailure with
    // lost_reason() when BlueZ or the connection is lost meanwhile.
    dbus::Message call(const std::string& path, const std::string& interface,
                       const std::string& method,
                       const std::function<void(dbus::Message&)>& arguments, Milliseconds timeout);
    // As call(), but the wait also ends once `settled()` is true (looked at
    // first and after every dispatched message), for a call whose outcome
    // shows in the object cache even when BlueZ never answers it. Then
    // nothing is returned and the call is given up: a reply that comes
    // later is dropped unseen.
    std::optional<dbus::Message> call_until(const std::function<bool()>& settled,
                                            const std::string& path, const std::string& interface,
                                            const std::string& method,
                                            const std::function<void(dbus::Message&)>& arguments,
                                            Milliseconds timeout);

    // Keeps a listener registered while it lives.
    using Subscription = Registration<&Bus::unsubscribe>;
    [[nodiscard]] Subscription subscribe(BusListener& listener);

    // Watches a descriptor of the caller's (a notification socket) in the
    // same waits that dispatch the bus: `ready` runs with poll()'s revents
    // whenever it has something, as a listener runs (no bus calls inside;
    // what it throws comes out of the wait). The descriptor must outlive
    // the watch.
    using FdHandler = EventLoop::FdHandler;
    using FdWatch = Registration<&Bus::unwatch_fd>;
    [[nodiscard]] FdWatch watch_fd(int fd, FdHandler ready);

    // While a Focus on a device lives, the bus daemon sends us the
    // PropertiesChanged of characteristics only for those below that device,
    // so that the notifications of every other instrument on the adapter are
    // not delivered to us at all; every device's and adapter's own changes
    // still are. Without a focus, and while foci of more than one device
    // live, every change below /org/bluez is followed. Narrowing subscribes
    // at once (a blocking AddMatch, bounded as in ensure_ready()); widening
    // again waits for the next ensure_ready(). The cache does not learn of
    // other devices' characteristics' changes (Notifying) meanwhile.
    using Focus = Registration<&Bus::unfocus>;
    [[nodiscard]] Focus focus_on(const std::string& path);

    // Where PropertiesChanged is followed (match_rules.h).
    using FollowedPath = bluez::FollowedPath;

private:
    // What the shared wait loop dispatches: one bus message, or one look at
    // the descriptors.
    class Events final : public EventSource {
    public:
        explicit Events(Bus& bus) : bus_(bus) {}
        bool dispatch_one() override;
        void wait_once(Deadline limit) override;

    private:
        Bus& bus_;
    };

    // The wait of dispatch_until() (which runs the tasks) or of call() (which
    // does not, nor wakes for them).
    bool run_until(EventLoop::Tasks tasks, const std::function<bool()>& done,
                   std::optional<Clock::time_point> deadline);

    std::vector<FollowedPath> wanted_paths() const;
    void refocus();
    void open_connection();
    void close_connection();
    void synchronise();
    // Nothing only when `settled` (may be empty) ended the wait.
    std::optional<dbus::Message> call_on(const std::string& destination, const std::string& path,
                                         const std::string& interface, const std::string& method,
                                         const std::function<void(dbus::Message&)>& arguments,
                                         Milliseconds timeout,
                                         const std::function<bool()>& settled = {});
    void drain();
    bool process_one();
    void rethrow_deferred();
    void wait_for_io(std::optional<Clock::time_point> deadline);
    void on_signal(dbus::Message& message) noexcept;
    void dispatch_signal(dbus::Message& message);
    void apply(const NameOwnerChangedSignal& signal);
    void apply(const InterfacesAddedSignal& signal);
    void apply(const InterfacesRemovedSignal& signal);
    void apply(const std::string& path, const PropertiesChangedSignal& signal);
    void connection_dropped();
    void lose(const std::string& reason);
    template <typename Event>
    void notify(const Event& event);

    Opener opener_;
    Milliseconds setup_timeout_;
    stopping::StopGate* gate_ = nullptr;
    stopping::StopGate unwatched_;  // answers the waits while no gate is watched
    Events events_{*this};
    int messages_since_look_ = 0;
    std::optional<dbus::Connection> connection_;
    std::vector<dbus::Slot> matches_;  // declared after connection_: released before it
    std::vector<std::pair<FollowedPath, dbus::Slot>> followed_;  // PropertiesChanged, likewise
    std::vector<std::pair<std::uint64_t, std::string>> foci_;
    std::uint64_t next_focus_id_ = 1;
    bool refocus_due_ = false;  // the rules are narrower than the foci ask for
    const sd_bus_message* dispatched_signal_ = nullptr;  // by the process() under way
    bool broken_ = false;
    bool synchronised_ = false;
    bool dispatching_ = false;
    std::uint64_t generation_ = 0;
    std::string lost_reason_;
    SignalFilter filter_;
    ObjectCache objects_;
    std::vector<std::pair<std::uint64_t, BusListener*>> listeners_;  // in id order
    std::string signal_path_;  // the path of the signal being dispatched
    std::uint64_t next_listener_id_ = 1;
    // The poll of the bus, the stop pipe and the watched descriptors, and the
    // deferred tasks.
    EventLoop loop_;
    std::exception_ptr deferred_;
};

}  // namespace gustwick::platform::bluez
