/*
 * Runs scans and links over a Central by turning its callbacks into posted closures and its
 * commands into waits. A callback on the central's thread posts its arguments to events_; the
 * closure runs later, inside a wait of loop_ on the cycle's thread, and changes the state there,
 * so scan_, link_ and the link's flags need no lock. A link operation resets pending_, sends its
 * command and waits until the matching answer, a loss or the limit ends the wait. A closure may
 * throw, and the failure then leaves through the wait that ran it.
 */
#include "gustwick/platform/corebluetooth/facility.h"

#include <utility>

#include "gustwick/logging/log.h"
#include "gustwick/platform/corebluetooth/quirks.h"
#include "gustwick/platform/corebluetooth/uuid.h"

namespace gustwick::platform::corebluetooth {

namespace {

// Whole seconds, rounded down: 1000 ms and 1999 ms both give "1 s", and a limit below one second
// reads "0 s".
std::string seconds_text(std::chrono::milliseconds limit) {
    return std::to_string(limit.count() / 1000) + " s";
}

}  // namespace

// --- scan ---------------------------------------------------------------------

class Facility::ScanImpl final : public Scan {
public:
    ScanImpl(Facility& ble, AdvertisementHandler on_advertisement)
        : ble_(ble), on_advertisement_(std::move(on_advertisement)) {}

    void start() {
        // The radio is awaited first: if that throws, scan_ was never set to this scan and the
        // destructor's end() sends nothing.
        Central& central = ble_.powered_on_central();
        ble_.scan_ = this;
        central.scan(true);
    }

    ~ScanImpl() override { end(); }

    // The release scope covers the end of the scan, so that it is still carried out when a stop is
    // pending. The check stands outside the inner braces and reports that stop to the caller once
    // the scan has ended.
    void stop() override {
        {
            const stopping::StopGate::Release release(ble_.gate_);
            end();
        }
        ble_.gate_.check();
    }

    void advertisement(const DeviceHandle& device, const AdvertisementData& data) {
        on_advertisement_(device, data);
    }

    // The manager stopped scanning by itself (its state changed).
    void ended() { ble_.scan_ = nullptr; }

private:
    void end() {
        // A second call, a scan the manager ended by itself and a scan whose place a newer one
        // took all return here, so none of them sends a stop command.
        if (ble_.scan_ != this) return;
        ble_.scan_ = nullptr;
        ble_.central_->scan(false);
    }

    Facility& ble_;
    AdvertisementHandler on_advertisement_;
};

// --- link ---------------------------------------------------------------------

class Facility::LinkImpl final : public Link {
public:
    // Registers at once, because link_to() has to find this link for the answers that open() waits
    // for. The facility is held by reference and must outlive the link.
    LinkImpl(Facility& ble, std::string id) : ble_(ble), id_(std::move(id)) { ble_.link_ = this; }

    ~LinkImpl() override {
        const stopping::StopGate::Release release_scope(ble_.gate_);
        release();
        // After close() the facility may already hold a newer link, which this destructor must
        // leave in place.
        if (ble_.link_ == this) ble_.link_ = nullptr;
    }

    // Connects, then discovers the services and their characteristics.
    void open() {
        Central& central = *ble_.central_;
        // connected() ignores a report while this is false. It stays set once the link is up; a
        // disconnection or the release clears it.
        connecting_ = true;
        if (!central.connect(id_)) {
            // Cleared so that the release does not cancel, and wait for, a connection that was
            // never begun.
            connecting_ = false;
            throw BleFailure("device " + id_ + " is not known: no scan reported it");
        }
        await([this] { return connected_; }, "connecting to " + id_);
        // The empty uuid matches the answers of both kinds of discovery, so one discovery at a
        // time may be under way. Without the reset, a `done` left from an earlier step would end
        // the wait at once.
        pending_ = Pending{};
        central.discover_services(id_);
        await_pending("discovering the services of " + id_);
        const std::size_t services = central.service_count(id_);
        if (services == 0) {
            throw BleFailure("discovering the services of " + id_ + " failed: no services");
        }
        // Each service gets the full operation limit: with the default 10 s, three slow services
        // may take close to 30 s.
        for (std::size_t i = 0; i < services; ++i) {
            pending_ = Pending{};
            central.discover_characteristics(id_, i);
            await_pending("discovering the characteristics of " + id_);
        }
    }

    void enable_notifications(std::string_view uuid, NotificationHandler on_notification) override {
        const std::string what = "enabling notifications of " + std::string(uuid);
        const std::string key = full_uuid(uuid);
        const CharacteristicUse use = find(uuid);
        if (!use.notify && !use.indicate) {
            throw BleFailure(what + " failed: the characteristic does not notify");
        }
        // In place before the command, so a value that arrives while the confirmation is still
        // awaited is delivered.
        handlers_[key] = std::move(on_notification);
        pending_ = Pending{key, false, std::nullopt};
        ble_.central_->set_notify(id_, key, true);
        await_pending(what);
        // Listed only after the confirmation: release() turns off what is in this list and skips a
        // characteristic whose enabling failed.
        notifying_.push_back(key);
    }

    void write(std::string_view uuid, ByteView value) override {
        const std::string what = "writing " + std::string(uuid);
        const std::string key = full_uuid(uuid);
        const CharacteristicUse use = find(uuid);
        // With response unless the characteristic takes writes only without.
        const bool with_response = use.write || !use.write_without_response;
        if (!with_response) {
            // The framework drops a write without response while its queue
            // is full; it says when there is room again.
            await([this] { return ble_.central_->can_write_without_response(id_); }, what);
        }
        pending_ = Pending{key, false, std::nullopt};
        ble_.central_->write(id_, key, value, with_response);
        // A write without response has no answer to wait for, so the call returns right after the
        // command.
        if (with_response) await_pending(what);
    }

    void close() override {
        {
            const stopping::StopGate::Release release_scope(ble_.gate_);
            release();
        }
        ble_.gate_.check();
    }

    // --- events, on the cycle's thread ---------------------------------------

    const std::string& identifier() const { return id_; }

    void connected() {
        if (connecting_) connected_ = true;
    }
    void connect_failed(const std::optional<ErrorInfo>& error) {
        if (!connecting_ || connected_) return;
        // Cleared before the throw: the release that follows then finds no connection to cancel.
        connecting_ = false;
        throw BleFailure(error ? failure_text("connecting to " + id_, *error)
                               : "connecting to " + id_ + " failed");
    }
    // Throws when the link was in use: the wait under way fails with it.
    void disconnected(const std::optional<ErrorInfo>& error) {
        const bool was_up = connected_ || connecting_;
        connected_ = connecting_ = false;
        // A report for a link that is already down changes nothing and must not throw a second
        // time.
        if (!was_up) return;
        // Also while closing: a release step waiting on the link ends.
        lost_ = true;
        if (closing_) return;
        throw BleFailure("the link to " + id_ + " was lost" +
                         (error ? ": " + error_detail(*error) : std::string()));
    }
    // The manager left the powered-on state: its peripherals are gone,
    // with no word of a disconnection.
    void radio_gone() {
        // Does not throw; on_state() does so afterwards. With both flags down the release sends no
        // command to a peripheral that is gone.
        connected_ = connecting_ = false;
        lost_ = true;
    }
    // The characteristics found are gone; so are their notifications. The
    // start sequence is not run again on a link: the next pass connects anew.
    void services_changed() {
        // Noted even while closing, so that the loop in release() sends no further notify-off.
        services_gone_ = true;
        if (closing_ || !connected_) return;
        lost_ = true;
        throw BleFailure("the services of " + id_ + " changed");
    }
    void done(const std::string& uuid, const std::optional<ErrorInfo>& error) {
        // Takes the first answer that carries the awaited uuid and drops others. The error is only
        // stored here; await_pending() throws it.
        if (pending_.done || pending_.uuid != uuid) return;
        pending_.done = true;
        pending_.error = error;
    }
    void value(const std::string& uuid, const std::vector<std::uint8_t>& bytes) {
        if (closing_) return;
        const auto handler = handlers_.find(uuid);
        if (handler != handlers_.end()) {
            // The view covers bytes that belong to the posted event, so a handler that wants to
            // keep the value has to copy it.
            handler->second(uuid, ByteView(bytes.data(), bytes.size()));
        }
    }

private:
    struct Pending {
        std::string uuid;  // empty for discoveries
        bool done = false;
        std::optional<ErrorInfo> error;
    };

    void await(const std::function<bool()>& finished, const std::string& what,
               std::optional<std::chrono::milliseconds> limit = std::nullopt) {
        const auto bound = limit.value_or(ble_.limits_.operation);
        const auto lost = [this] { return lost_; };
        const bool ended =
            ble_.loop_.run_until([&] { return lost() || finished(); }, ble_.gate_.now() + bound);
        // A loss during closing sets the flag without throwing, so it is turned into a failure
        // here. It is tested before the limit, so a wait that a loss has ended is not reported as
        // a missing answer.
        if (lost_) throw BleFailure("the link to " + id_ + " was lost");
        if (!ended) throw BleFailure(what + " did not answer within " + seconds_text(bound));
    }

    void await_pending(const std::string& what,
                       std::optional<std::chrono::milliseconds> limit = std::nullopt) {
        await([this] { return pending_.done; }, what, limit);
        if (pending_.error) throw BleFailure(failure_text(what, *pending_.error));
    }

    CharacteristicUse find(std::string_view uuid) {
        // Refuses at once, where a command on a dead link would have to wait out its limit.
        if (closing_ || lost_ || !connected_) throw BleFailure("the link to " + id_ + " is closed");
        const auto use = ble_.central_->characteristic(id_, full_uuid(uuid));
        if (!use) throw BleFailure("characteristic " + std::string(uuid) + " not found on " + id_);
        return *use;
    }

    // Notifications off, each awaited (bounded), then the connection
    // cancelled and its end awaited; a failure of one step does not skip
    // the next, and none leaves the release.
    void release() {
        if (closing_) return;
        // Set before the first step: from here on disconnected() and services_changed() record
        // their news without throwing, values are dropped and find() refuses new work. It also
        // makes a later call return at once, as when the destructor follows close().
        closing_ = true;
        handlers_.clear();
        for (const std::string& uuid : notifying_) {
            // Nothing to turn off on a link that is down or a characteristic
            // that is gone.
            if (!connected_ || services_gone_) break;
            // With the default 2 s per step, two notifying characteristics and a framework that
            // does not answer, the release takes up to about 6 s: two steps here and one for the
            // cancel.
            step("turning notifications off on " + id_, [&] {
                pending_ = Pending{uuid, false, std::nullopt};
                ble_.central_->set_notify(id_, uuid, false);
                await_pending("turning notifications off on " + id_, ble_.limits_.release_step);
            });
        }
        notifying_.clear();
        if (connected_ || connecting_) {
            step("disconnecting from " + id_, [&] {
                ble_.central_->cancel(id_);
                await([this] { return !connected_ && !connecting_; }, "disconnecting from " + id_,
                      ble_.limits_.release_step);
            });
        }
        connected_ = connecting_ = false;
        // Frees the place for the next connect() even while the caller still holds this object.
        if (ble_.link_ == this) ble_.link_ = nullptr;
    }

    template <class Step>
    void step(const std::string& what, Step&& run) {
        // Both failures end here as log lines. The release also runs in the destructor, and an
        // exception leaving that would terminate the program.
        try {
            run();
        } catch (const BleFailure& failure) {
            logging::info("corebluetooth", [&] { return std::string(failure.what()); });
        } catch (const Stopped&) {
            logging::info("corebluetooth",
                          [&] { return what + ": abandoned, the stop's time is up"; });
        }
    }

    Facility& ble_;
    std::string id_;
    bool connecting_ = false;
    bool connected_ = false;
    bool closing_ = false;
    bool lost_ = false;
    bool services_gone_ = false;
    Pending pending_;
    std::map<std::string, NotificationHandler> handlers_;
    std::vector<std::string> notifying_;
};

// --- the facility ---------------------------------------------------------------

Facility::Facility(MakeCentral make_central, const stopping::StopRequest* stop, Limits limits)
    : make_central_(std::move(make_central)),
      limits_(limits),
      gate_(stop),
      events_(gate_),
      loop_(events_, gate_) {}

Facility::~Facility() {
    // The central first: its thread stops calling the events.
    central_.reset();
}

void Facility::pause(Duration duration) {
    // The condition never holds, so a quiet pause lasts until its deadline; an event that throws
    // or a stop ends it early.
    loop_.run_until([] { return false; }, gate_.now() + duration);
}

void Facility::wait_until(const std::function<bool()>& done) {
    // Without a deadline: only `done`, a failure thrown by an event or a stop ends this wait.
    loop_.run_until(done, std::nullopt);
}

std::unique_ptr<Scan> Facility::start_scan(AdvertisementHandler on_advertisement) {
    auto scan = std::make_unique<ScanImpl>(*this, std::move(on_advertisement));
    scan->start();
    // Comes after start(), which has made the central and so set macos_. The flag limits the
    // account to one per facility; a start that throws leaves it unset for the next attempt.
    if (!quirks_noted_) {
        quirks_noted_ = true;
        // Each row that applies to this macOS, as the log's account of it.
        for (const quirks::Row& row : quirks::rows()) {
            if (macos_ && quirks::applies(row, *macos_)) {
                logging::info("corebluetooth", [&] { return quirks::log_text(row, *macos_); });
            }
        }
    }
    return scan;
}

std::unique_ptr<Link> Facility::connect(const DeviceHandle& device) {
    // Has to come first, because open() uses central_ without a check of its own.
    powered_on_central();
    // A lost link still holds this place until it is released, so the caller has to close or
    // destroy it before connecting again.
    if (link_ != nullptr) throw BleFailure("a link to " + link_->identifier() + " is open already");
    auto link = std::make_unique<LinkImpl>(*this, device.id);
    // If this throws, `link` is destroyed on the way out, and its destructor cancels a connection
    // that was begun.
    link->open();
    return link;
}

Central& Facility::powered_on_central() {
    if (!central_) {
        // A central may report its state while it is being made. The report is only queued and
        // runs in the waits below, when central_ is set.
        central_ = make_central_(*this);
        const auto text = central_->system_version();
        // Without a readable version macos_ stays empty and start_scan() logs no quirk rows.
        macos_ = text ? quirks::parse_version(*text) : std::nullopt;
    }
    // While the system's permission prompt is open the manager says
    // nothing, or unauthorized with the answer not given yet: the search
    // waits for the user, for as long as it takes.
    const auto undecided = [this] {
        return state_ == ManagerState::unknown ||
               (state_ == ManagerState::unauthorized &&
                central_->authorization() == Authorization::not_determined);
    };
    // Resetting passes: the manager reports the state it settles in. So
    // does unauthorized from an app that is allowed, where the quirks table
    // says a cold start may show it for a moment.
    const auto passing = [this] {
        return state_ == ManagerState::resetting ||
               (state_ == ManagerState::unauthorized &&
                central_->authorization() == Authorization::allowed_always &&
                quirks::waits_out_unauthorized_while_allowed(macos_));
    };
    // The first wait is unlimited, the second gives a passing state the operation limit. A state
    // that falls back to undecided in the meantime starts the round again. One that is still
    // passing at the limit is judged as it stands: a manager that keeps resetting for the default
    // 10 s fails with the resetting text.
    do {
        loop_.run_until([&] { return !undecided(); }, std::nullopt);
        loop_.run_until([&] { return undecided() || !passing(); }, gate_.now() + limits_.operation);
    } while (undecided());
    if (const auto text =
            unusable_state_text(static_cast<std::int64_t>(state_),
                                static_cast<std::int64_t>(central_->authorization()))) {
        throw BleFailure(*text);
    }
    return *central_;
}

Facility::LinkImpl* Facility::link_to(const std::string& id) {
    // Null for a released link or another device, so late events are dropped. Call it inside the
    // posted closures, not on the central's thread, because link_ belongs to the cycle's thread.
    return link_ != nullptr && link_->identifier() == id ? link_ : nullptr;
}

void Facility::on_state(ManagerState state) {
    // Stored before anything below can throw, so that the next powered_on_central() judges by the
    // new state.
    state_ = state;
    logging::info("corebluetooth", [&] {
        return "manager state " + std::to_string(static_cast<std::int64_t>(state));
    });
    if (state == ManagerState::powered_on) return;
    // Leaving the powered-on state ends the scan and every connection; the
    // phase under way fails with the state's text.
    const bool in_use = scan_ != nullptr || link_ != nullptr;
    // ended() clears scan_, which is why in_use was worked out beforehand.
    if (scan_ != nullptr) scan_->ended();
    if (link_ != nullptr) link_->radio_gone();
    // With no scan or link the state is just kept for the next use of the radio. The text can be
    // dereferenced because powered_on, the state without one, has returned above.
    if (in_use) {
        throw BleFailure(
            *unusable_state_text(static_cast<std::int64_t>(state),
                                 static_cast<std::int64_t>(central_->authorization())));
    }
}

// --- events, handed from the central's thread -------------------------------------

void Facility::state_changed(ManagerState state) {
    events_.post([this, state] { on_state(state); });
}

void Facility::discovered(const std::string& id, const std::optional<std::string>& name,
                          std::optional<std::int16_t> rssi) {
    // The arguments are references that may be gone when the closure runs, so it holds copies.
    events_.post([this, id, name, rssi] {
        // A report that was queued before the scan ended arrives here without a scan and is
        // dropped.
        if (scan_ == nullptr) return;
        AdvertisementData data;
        data.rssi = rssi;
        scan_->advertisement(DeviceHandle{name, id}, data);
    });
}

void Facility::connected(const std::string& id) {
    events_.post([this, id] {
        if (auto* link = link_to(id)) link->connected();
    });
}

void Facility::connect_failed(const std::string& id, const std::optional<ErrorInfo>& error) {
    events_.post([this, id, error] {
        if (auto* link = link_to(id)) link->connect_failed(error);
    });
}

void Facility::disconnected(const std::string& id, const std::optional<ErrorInfo>& error) {
    events_.post([this, id, error] {
        if (auto* link = link_to(id)) link->disconnected(error);
    });
}

void Facility::services_discovered(const std::string& id, const std::optional<ErrorInfo>& error) {
    events_.post([this, id, error] {
        if (auto* link = link_to(id)) link->done({}, error);
    });
}

void Facility::characteristics_discovered(const std::string& id,
                                          const std::optional<ErrorInfo>& error) {
    events_.post([this, id, error] {
        if (auto* link = link_to(id)) link->done({}, error);
    });
}

void Facility::notify_state_changed(const std::string& id, const std::string& uuid,
                                    const std::optional<ErrorInfo>& error) {
    events_.post([this, id, uuid, error] {
        if (auto* link = link_to(id)) link->done(uuid, error);
    });
}

void Facility::value_changed(const std::string& id, const std::string& uuid,
                             std::vector<std::uint8_t> value) {
    events_.post([this, id, uuid, value = std::move(value)] {
        if (auto* link = link_to(id)) link->value(uuid, value);
    });
}

void Facility::written(const std::string& id, const std::string& uuid,
                       const std::optional<ErrorInfo>& error) {
    events_.post([this, id, uuid, error] {
        if (auto* link = link_to(id)) link->done(uuid, error);
    });
}

void Facility::ready_to_write(const std::string&) {
    // Wakes the wait; the write asks the central again.
    events_.post([] {});
}

void Facility::services_changed(const std::string& id) {
    events_.post([this, id] {
        if (auto* link = link_to(id)) link->services_changed();
    });
}

}  // namespace gustwick::platform::corebluetooth
