#include "sim/link.h"

#include <vector>

#include "sim/bluez_names.h"

namespace gustwick::sim {

Link::Link(Environment& env, std::string device_path, std::function<void()> on_stream_started)
    : env_(env),
      device_path_(std::move(device_path)),
      ping_(env.bus),
      tasks_(env.timers),
      instrument_(
          env.timers, env.log, device_path_ + "/service000a/char000d", env.scenario.stream,
          Instrument::Io{
              .listening = [this] { return gatt_ != nullptr && gatt_->notifying(); },
              .notify = [this](const Bytes& value) { gatt_->notify(value); },
              .catch_up = [this](std::function<void()> resume) { catch_up(std::move(resume)); },
              .stream_started = std::move(on_stream_started),
          }) {}

Link::~Link() = default;

void Link::resolve_services() {
    if (gatt_) {
        return;
    }
    GattHandler& handler = *this;
    gatt_ = std::make_unique<GattObjects>(env_.bus, env_.log, device_path_, handler);
    gatt_->announce();
}

void Link::close() {
    instrument_.stop_stream();
    if (gatt_) {
        gatt_->withdraw();
        gatt_.reset();
    }
    listeners_.clear();
}

void Link::peer_vanished(const std::string& peer) {
    ping_.forget(peer);
    if (listeners_.erase(peer) != 0 && listeners_.empty() && gatt_) {
        gatt_->set_notifying(false);
    }
}

bool Link::send_notification(const Bytes& value) {
    if (!gatt_) {
        return false;
    }
    gatt_->notify(value);
    return true;
}

void Link::write_value(Characteristic which, std::shared_ptr<Reply<>> reply,
                       std::vector<std::uint8_t> value) {
    screen_call(env_.rules, "WriteValue", counts_.next("WriteValue"), reply, tasks_,
                [this, which, reply, value = std::move(value)] {
                    if (which != Characteristic::command) {
                        reply->fail(bluez::not_supported());
                        return;
                    }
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
                    if (!gatt_) {
                        reply->fail(bluez::failed("Not connected"));
                        return;
                    }
                    listeners_.insert(sender);
                    gatt_->set_notifying(true);
                    reply->ok();
                });
}

void Link::stop_notify(Characteristic which, std::shared_ptr<Reply<>> reply,
                       const std::string& sender) {
    screen_call(env_.rules, "StopNotify", counts_.next("StopNotify"), reply, tasks_,
                [this, which, reply, sender] {
                    if (which != Characteristic::notify) {
                        reply->fail(bluez::not_supported());
                        return;
                    }
                    if (listeners_.erase(sender) == 0) {
                        reply->fail(bluez::failed("No notify session started"));
                        return;
                    }
                    if (listeners_.empty() && gatt_) {
                        gatt_->set_notifying(false);
                    }
                    reply->ok();
                });
}

void Link::catch_up(std::function<void()> resume) {
    if (listeners_.empty()) {
        tasks_.after(Duration::zero(), std::move(resume));
        return;
    }
    ping_.ping(std::vector<std::string>(listeners_.begin(), listeners_.end()), std::move(resume));
}

}  // namespace gustwick::sim
