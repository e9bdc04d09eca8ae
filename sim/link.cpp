/*
 * Answers one connection's characteristic calls and joins the instrument to the device's GATT
 * objects. Each call gets the next number of its method and goes through screen_call with a
 * closure that does the work and answers the reply. A command write reaches the instrument, whose
 * readings come back through the Io callbacks to the GATT objects. The GattState is held by
 * reference and must outlive the link; its session set decides which peers catch_up has to ping.
 */
#include "sim/link.h"

#include <vector>

#include "sim/bluez_names.h"

namespace gustwick::sim {

// The sessions are a set, so a second StartNotify from one sender leaves the count as it was.
// Without GATT objects the session is only remembered.
void add_notify_session(GattState& gatt, const std::string& sender, bool linked) {
    gatt.sessions.insert(sender);
    if (gatt.objects) {
        gatt.objects->set_sessions(gatt.sessions.size(), linked);
    }
}

bool end_notify_session(GattState& gatt, const std::string& sender, bool linked) {
    // erase returns 0 for a sender that has no session; the GATT objects are then left alone.
    if (gatt.sessions.erase(sender) == 0) {
        return false;
    }
    if (gatt.objects) {
        gatt.objects->set_sessions(gatt.sessions.size(), linked);
    }
    return true;
}

void register_notify_sessions(GattState& gatt) {
    // btd_gatt_client_connected re-registers them (register_notify).
    if (gatt.objects && !gatt.sessions.empty()) {
        gatt.objects->set_sessions(gatt.sessions.size());
    }
}

// Members are built in declaration order: device_path_ is filled before instrument_, which needs
// it for the log path, since the parameter has been moved from by then. The Io callbacks capture
// `this`, so the link must stay at one address. The last argument is the longest notification: an
// MTU of 23 leaves 20 bytes.
Link::Link(Environment& env, std::string device_path, GattState& gatt,
           std::function<void()> on_stream_started)
    : env_(env),
      device_path_(std::move(device_path)),
      gatt_(gatt),
      ping_(env.bus),
      tasks_(env.timers),
      instrument_(
          env.timers, env.log, device_path_ + "/service000a/char000d", env.scenario.stream,
          Instrument::Io{
              .listening =
                  [this] { return gatt_.objects != nullptr && gatt_.objects->notifying(); },
              .notify = [this](const Bytes& value) { gatt_.objects->notify(value); },
              .catch_up = [this](std::function<void()> resume) { catch_up(std::move(resume)); },
              .stream_started = std::move(on_stream_started),
          },
          static_cast<std::size_t>(env.scenario.mtu - att_notify_overhead)) {}

Link::~Link() {
    // The GATT objects outlive the link, and the callback that catch_up leaves with them captures
    // `this`, so it has to be withdrawn here.
    if (gatt_.objects) {
        gatt_.objects->cancel_when_writable();
    }
}

void Link::close() {
    instrument_.stop_stream();
    for (const auto& pending : pending_writes_) {
        // The list holds weak pointers, so a reply that nobody keeps any longer is skipped.
        if (const auto reply = pending.lock()) {
            reply->fail(bluez::failed("Operation failed with ATT error: 0x0e"));
        }
    }
    pending_writes_.clear();
}

void Link::peer_vanished(const std::string& peer) {
    ping_.forget(peer);
}

bool Link::send_notification(const Bytes& value) {
    if (!gatt_.objects) {
        return false;
    }
    gatt_.objects->notify(value);
    return true;
}

void Link::write_value(Characteristic which, std::shared_ptr<Reply<>> reply,
                       std::vector<std::uint8_t> value) {
    // Drops the entries whose reply is gone, so the list does not grow with every write of a long
    // connection.
    std::erase_if(pending_writes_, [](const auto& pending) { return pending.expired(); });
    // Listed before screening, so close() can fail the write while its closure has yet to run.
    pending_writes_.push_back(reply);
    screen_call(env_.rules, "WriteValue", counts_.next("WriteValue"), reply, tasks_,
                [this, which, reply, value = std::move(value)] {
                    if (which != Characteristic::command) {
                        reply->fail(bluez::not_supported());
                        return;
                    }
                    // The instrument judges the write before the caller gets its answer. A wrong
                    // write of the start sequence is still answered with ok; it only keeps the
                    // stream from starting.
                    instrument_.on_write(value);
                    reply->ok();
                });
}

void Link::read_value(Characteristic /*which*/, std::shared_ptr<ValueReply> reply) {
    // Neither characteristic has the read property.
    screen_call(env_.rules, "ReadValue", counts_.next("ReadValue"), reply, tasks_,
                [reply] { reply->fail(bluez::not_permitted("Read not permitted")); });
}

void Link::start_notify(Characteristic which, std::shared_ptr<Reply<>> reply,
                        const std::string& sender) {
    screen_call(env_.rules, "StartNotify", counts_.next("StartNotify"), reply, tasks_,
                [this, which, reply, sender] {
                    if (which != Characteristic::notify) {
                        reply->fail(bluez::not_supported());
                        return;
                    }
                    // The session exists before the reply goes out, so a client that sees success
                    // is already counted.
                    add_notify_session(gatt_, sender, /*linked=*/true);
                    reply->ok();
                });
}

// Only numbers and screens the call; a call that passes is left for `proceed` to answer.
void Link::acquire_notify(std::shared_ptr<PendingCall> reply, std::function<void()> proceed) {
    screen_call(env_.rules, "AcquireNotify", counts_.next("AcquireNotify"), reply, tasks_,
                std::move(proceed));
}

void Link::stop_notify(Characteristic which, std::shared_ptr<Reply<>> reply,
                       const std::string& sender) {
    screen_call(env_.rules, "StopNotify", counts_.next("StopNotify"), reply, tasks_,
                [this, which, reply, sender] {
                    if (which != Characteristic::notify) {
                        reply->fail(bluez::not_supported());
                        return;
                    }
                    // A sender has one session however often it called StartNotify, so after two
                    // starts the second StopNotify fails.
                    if (!end_notify_session(gatt_, sender, /*linked=*/true)) {
                        reply->fail(bluez::failed("No notify session started"));
                        return;
                    }
                    reply->ok();
                });
}

void Link::catch_up(std::function<void()> resume) {
    // An acquired session's socket must have room again, and every
    // StartNotify peer must have answered a ping; `resume` always runs from
    // a later turn of the loop.
    auto ping_then_resume = [this, resume = std::move(resume)]() mutable {
        // ping() never calls back for an empty list, which would leave the stream waiting for
        // good, so a zero-delay task runs `resume` instead.
        if (gatt_.sessions.empty()) {
            tasks_.after(Duration::zero(), std::move(resume));
            return;
        }
        // The peers are copied as they are now; one that subscribes later is not waited for.
        ping_.ping(std::vector<std::string>(gatt_.sessions.begin(), gatt_.sessions.end()),
                   std::move(resume));
    };
    // Waits in two stages, socket room first and pings second. `resume` is moved out on the way,
    // so the closure is good for one run.
    if (gatt_.objects) {
        gatt_.objects->when_writable(std::move(ping_then_resume));
    } else {
        ping_then_resume();
    }
}

}  // namespace gustwick::sim
