// The instrument's GATT objects as BlueZ exports them below a connected
// device once its services are resolved (at these handles unless told
// others):
//   <device>/service000a                   GattService1 0000fff0-...
//   <device>/service000a/char000b          GattCharacteristic1 0000fff1-...
//                                          (write-without-response, write,
//                                          unless the device says otherwise)
//   <device>/service000a/char000d          GattCharacteristic1 0000fff2-...
//                                          (notify)
//   <device>/service000a/char000d/desc000f GattDescriptor1 00002902-...
// Calls are logged here and handed to a GattHandler; notifications are
// logged as "notify <path> <hex>", once each however many sessions get them.
//
// Notification sessions on char000d, as BlueZ keeps them (src/gatt-client.c
// since 5.46; the socket pair since 5.51): each StartNotify session makes a
// notification one PropertiesChanged of "Value" (BlueZ's notify_cb runs once
// per registered client); at most one acquired session (AcquireNotify) gets
// one datagram per notification on a SOCK_SEQPACKET socket and none of the
// signals. AcquireNotify answers NotPermitted "Notify acquired" while a
// session is acquired and InProgress while any StartNotify session exists,
// one still being set up included (BlueZ queues the client before its CCC
// write, and Notifying turns true only once that write is done);
// StartNotify answers NotPermitted "Notify acquired" while one is acquired;
// StopNotify from anyone ends the acquired session. The session ends as
// soon as its client closes its end (BlueZ watches the socket for a
// hang-up) or when end_acquired() is called (the link went: BlueZ shuts the
// socket down). A notification that finds the socket full is dropped at
// once, as BlueZ's non-blocking sendmsg() drops it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gustwick/platform/dbus/unix_fd.h"
#include "sim/dbus/object.h"
#include "sim/event_log.h"
#include "sim/event_loop.h"
#include "sim/readings.h"
#include "sim/reply.h"

namespace gustwick::sim {

enum class Characteristic { command, notify };  // FFF1, FFF2

// What an ATT notification spends of the MTU besides its value: opcode and
// handle. A notification carries at most MTU - 3 bytes.
inline constexpr std::size_t att_notify_overhead = 3;

class GattHandler {
public:
    using ValueReply = Reply<std::vector<std::uint8_t>>;

    virtual void write_value(Characteristic which, std::shared_ptr<Reply<>> reply,
                             std::vector<std::uint8_t> value) = 0;
    virtual void read_value(Characteristic which, std::shared_ptr<ValueReply> reply) = 0;
    virtual void start_notify(Characteristic which, std::shared_ptr<Reply<>> reply,
                              const std::string& sender) = 0;
    virtual void stop_notify(Characteristic which, std::shared_ptr<Reply<>> reply,
                             const std::string& sender) = 0;
    // AcquireNotify passes the call rules here, if the handler applies them;
    // `proceed` then hands out the socket.
    virtual void acquire_notify(std::shared_ptr<PendingCall> /*reply*/,
                                std::function<void()> proceed) {
        proceed();
    }

protected:
    ~GattHandler() = default;
};

// The service's handle, which names its objects (service000a, ...); after a
// Service Changed the service comes back at other handles.
inline constexpr std::uint16_t default_first_handle = 0x0a;

class GattObjects {
public:
    // Registers the objects; GetManagedObjects shows them from now on, and
    // announce() tells the listeners of InterfacesAdded. `mtu` is the
    // links' ATT MTU: the MTU property, AcquireNotify's answer, and the
    // bound of every notification's length.
    // `command_flags`: the Flags of the command characteristic.
    GattObjects(dbus::Connection& bus, EventLog& log, const std::string& device_path,
                GattHandler& handler, std::uint16_t mtu, DescriptorWatches& watches,
                std::vector<std::string> command_flags = {"write-without-response", "write"},
                std::uint16_t first_handle = default_first_handle);
    GattObjects(const GattObjects&) = delete;
    GattObjects& operator=(const GattObjects&) = delete;
    // Unregisters silently; withdraw() first for InterfacesRemoved.
    ~GattObjects();

    void announce();
    void withdraw();

    // Whether any session hears notifications (StartNotify or acquired).
    bool notifying() const { return notifying_ || acquired_; }
    // StartNotify sessions: none, or at least one. Emits PropertiesChanged
    // "Notifying" when that changes.
    void set_notifying(bool on);
    // How many StartNotify sessions there are: one PropertiesChanged each.
    // Notifying follows whether any is `registered` with a link: without a
    // link (BlueZ clears every session's registration on disconnect) a
    // session that ends turns it false although others remain, and a new
    // one leaves it as it is, until a link registers them again.
    void set_sessions(std::size_t count, bool registered = true);
    // Ends the acquired session, if any: the link went.
    void end_acquired();
    // Runs `then` once the acquired session's socket has room again (at
    // once without a session or when it has): the maximum rate's pacing.
    void when_writable(std::function<void()> then);
    // Forgets a waiting when_writable() (its caller goes away).
    void cancel_when_writable();

    // One notification; bytes beyond MTU - 3 are cut off, as the ATT layer
    // does.
    void notify(const Bytes& value);

    std::string notify_path() const;

private:
    std::unique_ptr<dbus::Object> make_characteristic(const std::string& path, const char* uuid,
                                                      std::vector<std::string> flags,
                                                      Characteristic which);
    void acquire_notify(dbus::Call call);
    void hand_out_socket(const std::shared_ptr<Reply<dbus::UnixFd, std::uint16_t>>& reply);
    // The acquired session's client closed its end: the session ends.
    void reap_acquired();
    void release_acquired();
    void send_datagram(const Bytes& value);
    // Whether a StartNotify on char000d is still unanswered.
    bool starting() const;

    EventLog& log_;
    GattHandler& handler_;
    std::string device_path_;
    std::uint16_t mtu_;
    std::vector<std::uint8_t> command_value_;
    std::vector<std::uint8_t> notify_value_;
    bool notifying_ = false;
    std::size_t sessions_ = 0;
    std::vector<std::weak_ptr<PendingCall>> starting_;  // StartNotify calls on char000d
    DescriptorWatches& watches_;
    dbus::UnixFd acquired_;              // our end of the acquired session's socket
    DescriptorWatches::Watch hangup_;    // its client closing its end
    DescriptorWatches::Watch writable_;  // room on it, while when_writable() waits
    std::function<void()> on_writable_;
    std::unique_ptr<dbus::Object> service_;
    std::unique_ptr<dbus::Object> command_;
    std::unique_ptr<dbus::Object> notify_;
    std::unique_ptr<dbus::Object> descriptor_;
};

}  // namespace gustwick::sim
