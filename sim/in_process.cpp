/*
 * Runs a simulator on its own thread and lets other threads drive it as if by plain calls. run()
 * queues a task, wakes the loop through an eventfd and blocks until the task is done; the control
 * operations are thin wrappers around it. Event log lines travel the other way: record() stores
 * them under mutex_, and the queries and waits read them from there. The condition variable
 * changed_ announces start, end, finished tasks and new lines alike, so each waiter checks its own
 * condition.
 */
#include "sim/in_process.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "sim/bluez_names.h"
#include "sim/event_log.h"
#include "sim/event_loop.h"
#include "sim/scenario.h"
#include "sim/simulator.h"

namespace gustwick::sim {

namespace {

// Upper bound for wait_for_calls() and wait_for_line(); they return sooner when their condition
// holds. run() and the constructor wait without a bound.
constexpr auto wait_limit = std::chrono::seconds(5);

// The loop's wake-up: readable while tasks are queued; never a signal.
class Wakeup final : public StopSource {
public:
    explicit Wakeup(int fd) : fd_(fd) {}
    int fd() const override { return fd_; }
    int take() const override {
        std::uint64_t count = 0;
        // One read resets the eventfd's counter to zero, so several wake-ups may collapse into
        // one; run_tasks() makes up for that by emptying the whole queue. With nothing to read,
        // the non-blocking descriptor gives EAGAIN and the loop ends.
        while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
        }
        return 0;
    }

private:
    int fd_;
};

}  // namespace

// The scenario is parsed on the calling thread, so a parse error is thrown before any thread or
// descriptor exists.
InProcessSimulator::InProcessSimulator(const std::string& bus_address,
                                       std::string_view scenario_text)
    : InProcessSimulator(bus_address, parse_scenario(scenario_text)) {}

InProcessSimulator::InProcessSimulator(const std::string& bus_address, Scenario scenario) {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    thread_ = std::thread(&InProcessSimulator::loop, this, bus_address, std::move(scenario));
    std::unique_lock lock(mutex_);
    // finished_ without started_ means that startup threw and failure_ holds the reason. A loop
    // that started and has already ended still counts as a successful construction.
    changed_.wait(lock, [this] { return started_ || finished_; });
    if (!started_) {
        lock.unlock();
        // The destructor does not run when a constructor throws, so the thread is joined and the
        // descriptor closed here.
        thread_.join();
        ::close(wake_fd_);
        std::rethrow_exception(failure_);
    }
}

InProcessSimulator::~InProcessSimulator() {
    {
        std::lock_guard lock(mutex_);
        // stopping_ is set before the wake-up, so the loop finds it when it wakes. The descriptor
        // is closed after the join because the loop still uses it until then.
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(wake_fd_);
}

void InProcessSimulator::loop(const std::string& bus_address, Scenario scenario) {
    try {
        // Locals go in reverse order: the simulator first, then the bus, then the log they write
        // to.
        EventLog log([this](std::string_view line) { record(line); });
        auto bus = dbus::Connection::at_address(bus_address);
        Simulator simulator(bus, log, std::move(scenario));
        simulator.start();
        const Wakeup wakeup(wake_fd_);
        {
            std::lock_guard lock(mutex_);
            control_ = &simulator.control();
            bus_ = &simulator.bus();
            started_ = true;
        }
        changed_.notify_all();
        try {
            // The queue is emptied before stopping_ is read. A task that slips in between the two
            // stays queued and is answered after the loop with an error.
            run_event_loop(bus, simulator.timers(), log, simulator.watches(), wakeup, [this] {
                run_tasks();
                std::lock_guard lock(mutex_);
                return stopping_;
            });
        } catch (...) {
            // The bus went (its daemon killed): queued tasks fail below.
        }
        // These objects were made on the simulator's bus, so they go while it still exists, and on
        // the thread that made them.
        objects_.clear();
        std::lock_guard lock(mutex_);
        control_ = nullptr;
        bus_ = nullptr;
    } catch (...) {
        std::lock_guard lock(mutex_);
        failure_ = std::current_exception();
    }
    std::deque<std::function<void()>> left;
    {
        std::lock_guard lock(mutex_);
        // Setting finished_ and taking the queue under one lock leaves no gap: a task is either in
        // `left` or refused by run(). Otherwise its caller could wait forever.
        finished_ = true;
        left.swap(tasks_);
    }
    for (auto& task : left) {
        task();  // with no simulator: each reports that
    }
    changed_.notify_all();
}

void InProcessSimulator::run_tasks() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) {
                return;
            }
            // The task is moved out and run with the mutex released, because it locks mutex_
            // itself and so does record() when the task causes a log line.
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

// Must not be called from the simulator's own thread: it would wait for a task that this same
// thread has to run. Exceptions from `task` are carried back and rethrown to the caller.
void InProcessSimulator::run(std::function<void(SimControl&, dbus::Connection&)> task) {
    bool done = false;
    std::exception_ptr error;
    {
        std::lock_guard lock(mutex_);
        if (finished_) {
            throw std::runtime_error("the simulator's loop has ended");
        }
        // Capturing the caller's locals by reference works because run() does not return before
        // `done` is set, which happens even when the task throws.
        tasks_.push_back([&, this] {
            try {
                SimControl* control = nullptr;
                dbus::Connection* bus = nullptr;
                {
                    std::lock_guard inner(mutex_);
                    control = control_;
                    bus = bus_;
                }
                if (control == nullptr) {
                    throw std::runtime_error("the simulator's loop has ended");
                }
                task(*control, *bus);
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard inner(mutex_);
                done = true;
            }
            changed_.notify_all();
        });
    }
    const std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done; });
    if (error) {
        std::rethrow_exception(error);
    }
}

void InProcessSimulator::drop_link(const std::string& address) {
    run([&](SimControl& control, dbus::Connection&) { control.drop_link(address); });
}

void InProcessSimulator::notify(const std::string& address, const Bytes& value) {
    run([&](SimControl& control, dbus::Connection&) { control.send_notification(address, value); });
}

void InProcessSimulator::add_device(const std::string& device_line) {
    run([&](SimControl& control, dbus::Connection&) { control.add_device(device_line); });
}

void InProcessSimulator::remove_device(const std::string& address) {
    run([&](SimControl& control, dbus::Connection&) { control.remove_device(address); });
}

void InProcessSimulator::set_powered(bool on) {
    run([&](SimControl& control, dbus::Connection&) { control.set_powered(on); });
}

void InProcessSimulator::change_service(const std::string& address) {
    run([&](SimControl& control, dbus::Connection&) { control.change_service(address); });
}

void InProcessSimulator::end_discovery() {
    run([](SimControl& control, dbus::Connection&) { control.end_discovery(); });
}

void InProcessSimulator::add_object(const std::string& path,
                                    std::function<void(dbus::Object&)> define) {
    // objects_ is touched on the simulator's thread alone, so it needs no lock. If `define`
    // throws, the half-built object is dropped and the caller gets the exception.
    run([&](SimControl&, dbus::Connection& bus) {
        auto object = std::make_unique<dbus::Object>(bus, path);
        define(*object);
        object->finish();
        objects_.push_back(std::move(object));
    });
}

void InProcessSimulator::emit_properties_changed(
    const std::string& path, const std::string& interface,
    const std::map<std::string, dbus::Variant>& changed) {
    run([&](SimControl&, dbus::Connection& bus) {
        dbus::Message signal =
            bus.new_signal(path, bluez::properties_interface, "PropertiesChanged");
        // The empty list is the signal's third argument, the invalidated properties.
        signal << interface << changed << std::vector<std::string>{};
        bus.send(signal);
    });
}

void InProcessSimulator::record(std::string_view line) {
    // "<time> <kind> <details>"
    const auto blank = line.find(' ');
    const std::string entry(blank == std::string_view::npos ? line : line.substr(blank + 1));
    {
        std::lock_guard lock(mutex_);
        log_.push_back(entry);
        if (entry.starts_with("call ")) {
            // For "call StartNotify /x from=:1.7" the text is "StartNotify /x" and the sender
            // ":1.7". Searching from the end keeps an earlier " from=" among the arguments in the
            // text.
            const auto from = entry.rfind(" from=");
            calls_.push_back(
                {entry.substr(5, from == std::string::npos ? std::string::npos : from - 5),
                 from == std::string::npos ? std::string() : entry.substr(from + 6)});
        }
    }
    changed_.notify_all();
}

std::vector<std::string> InProcessSimulator::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<std::string> InProcessSimulator::calls(const std::string& except) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const Call& call : calls_) {
        if (except.empty() || call.sender != except) {
            texts.push_back(call.text);
        }
    }
    return texts;
}

std::string InProcessSimulator::last_caller(const std::string& method) const {
    std::lock_guard lock(mutex_);
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
        // The added blank makes the whole method name match: "Get" does not find a "GetAll" call.
        // Without a match the result is empty.
        if (method.empty() || it->text.starts_with(method + " ")) {
            return it->sender;
        }
    }
    return {};
}

bool InProcessSimulator::wait_for_calls(std::size_t count) const {
    std::unique_lock lock(mutex_);
    // `count` is a total since the simulator started, not since this call. Returns false when the
    // time runs out.
    return changed_.wait_for(lock, wait_limit, [&] { return calls_.size() >= count; });
}

bool InProcessSimulator::wait_for_line(const std::string& line) const {
    std::unique_lock lock(mutex_);
    // Lines logged before the call count too, so a line that came early is not missed.
    return changed_.wait_for(lock, wait_limit, [&] {
        for (const auto& entry : log_) {
            if (entry == line) return true;
        }
        return false;
    });
}

}  // namespace gustwick::sim
