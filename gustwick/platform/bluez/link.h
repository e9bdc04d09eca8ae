// A link to one device: Device1.Connect (with the retries quirks.h allows)
// or taking over a device already connected, then the wait for its
// services; notifications and writes on its characteristics, found by UUID;
// and the close, which ends our notification sessions and disconnects a
// link we opened or took over (see facility.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gustwick/platform/ble.h"
#include "gustwick/platform/bluez/notifications.h"
#include "gustwick/platform/bluez/proxies.h"
#include "gustwick/platform/bluez/session.h"

namespace gustwick::platform::bluez {

class BluezLink final : public Link, public BusListener {
public:
    BluezLink(Session& session, std::string device);
    ~BluezLink() override;

    // Connects (or takes the link over) and waits for the services.
    void establish();

    void enable_notifications(std::string_view uuid, NotificationHandler on_notification) override;
    void write(std::string_view uuid, ByteView value) override;
    void close() override;

    void interfaces_removed(const std::string& path,
                            const std::vector<std::string>& interfaces) override;
    void properties_changed(const std::string& path, const std::string& interface,
                            const Properties& changed) override;

private:
    void connect_with_retries();
    void check_usable();
    std::string characteristic(std::string_view uuid);
    void end(bool quiet);
    void release_on_bluez(bool quiet);

    Session& session_;
    Device1 device_;
    std::uint64_t generation_;
    NotificationSession notifications_;
    Bus::Subscription subscription_;
    Bus::Focus focus_;
    bool connect_unanswered_ = false;
    bool owns_link_ = false;  // we connected it, or took it over as left over by an earlier run
    bool dropped_ = false;
    bool removed_ = false;
    bool closed_ = false;
};

}  // namespace gustwick::platform::bluez
