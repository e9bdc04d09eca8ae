/*
 * Decorators that put timing and an outcome line around BLE calls. The facility hands out scans
 * and links wrapped in classes of the same interface, so later calls on those objects are logged
 * too, while its waits are forwarded without a line. Operations run through one template that
 * rethrows what it logs, so callers see the same results and exceptions as without the log.
 * Destructors use a second, noexcept path, and a flag in each wrapper decides whether the end of
 * its life still deserves a line.
 */
#include "gustwick/platform/logged_facility.h"

#include <chrono>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "gustwick/logging/log.h"

namespace gustwick::platform {
namespace {

constexpr std::string_view component = "ble";

// Runs `operation`, then logs `what` with how long it took and how it ended.
template <class Operation>
auto logged(const std::string& what, Operation&& operation) {
    const auto start = std::chrono::steady_clock::now();
    // Reads the clock anew at each call, so the duration covers the operation up to the moment its
    // message is built.
    const auto took = [&start] {
        return logging::milliseconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
    };
    try {
        // The decltype only inspects the type and does not run the operation. A void result cannot
        // be held in a variable, so that case needs its own branch.
        if constexpr (std::is_void_v<decltype(operation())>) {
            operation();
            logging::info(component, [&] { return what + ": done in " + took(); });
        } else {
            auto result = operation();
            logging::info(component, [&] { return what + ": done in " + took(); });
            return result;
        }
    } catch (const BleFailure& failure) {
        logging::info(component,
                      [&] { return what + ": failed in " + took() + ": " + failure.what(); });
        // A bare throw passes on the original exception object. Exceptions other than the two
        // caught here leave without a log line.
        throw;
    } catch (const Stopped&) {
        logging::info(component, [&] { return what + ": stopped in " + took(); });
        throw;
    }
}

// A destructor's release: logs how long it took; never throws.
template <class Release>
void logged_release(const std::string& what, Release&& release) noexcept {
    const auto start = std::chrono::steady_clock::now();
    // Outside the try block: an exception from the release itself would end the program through
    // noexcept, while one from logging is swallowed below.
    release();
    try {
        logging::info(component, [&] {
            return what + ": done in " +
                   logging::milliseconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - start)
                                                  .count());
        });
    } catch (...) {
        // Out of memory for a log line: nothing to do about it.
    }
}

class LoggedScan final : public Scan {
public:
    explicit LoggedScan(std::unique_ptr<Scan> inner) : inner_(std::move(inner)) {}
    ~LoggedScan() override {
        // After stop() the member's own destructor frees the inner scan with no line. Otherwise
        // the reset happens inside the timed call, so the duration includes the inner destructor.
        if (!stopped_) logged_release("release scan", [this] { inner_.reset(); });
    }
    void stop() override {
        // Set before the call, so a stop that throws also counts and the destructor adds no
        // release line after the failure line.
        stopped_ = true;
        logged("stop scan", [this] { inner_->stop(); });
    }

private:
    std::unique_ptr<Scan> inner_;
    bool stopped_ = false;
};

class LoggedLink final : public Link {
public:
    LoggedLink(std::unique_ptr<Link> inner, std::string id)
        : inner_(std::move(inner)), id_(std::move(id)) {}
    ~LoggedLink() override {
        if (!closed_) logged_release("release link " + id_, [this] { inner_.reset(); });
    }
    void enable_notifications(std::string_view uuid, NotificationHandler on_notification) override {
        logged("enable notifications " + std::string(uuid),
               [&] { inner_->enable_notifications(uuid, std::move(on_notification)); });
    }
    void write(std::string_view uuid, ByteView value) override {
        logged("write " + std::to_string(value.size()) + " bytes to " + std::string(uuid),
               [&] { inner_->write(uuid, value); });
    }
    void close() override {
        // Set first for the same reason as in LoggedScan: a failed close is reported once, as a
        // close and not again as a release.
        closed_ = true;
        logged("close link " + id_, [this] { inner_->close(); });
    }

private:
    std::unique_ptr<Link> inner_;
    std::string id_;
    bool closed_ = false;
};

}  // namespace

LoggedFacility::LoggedFacility(BleFacility& inner) : inner_(inner) {}

LoggedFacility::~LoggedFacility() = default;

void LoggedFacility::pause(Duration duration) {
    inner_.pause(duration);
}

void LoggedFacility::wait_until(const std::function<bool()>& done) {
    inner_.wait_until(done);
}

std::unique_ptr<Scan> LoggedFacility::start_scan(AdvertisementHandler on_advertisement) {
    auto scan =
        logged("start scan", [&] { return inner_.start_scan(std::move(on_advertisement)); });
    // Reached only when the start succeeded; a failed start has already thrown, so no wrapper ever
    // holds a scan that did not begin.
    return std::make_unique<LoggedScan>(std::move(scan));
}

std::unique_ptr<Link> LoggedFacility::connect(const DeviceHandle& device) {
    auto link = logged("connect " + device.id + " (" + device.name.value_or("") + ")",
                       [&] { return inner_.connect(device); });
    return std::make_unique<LoggedLink>(std::move(link), device.id);
}

}  // namespace gustwick::platform
