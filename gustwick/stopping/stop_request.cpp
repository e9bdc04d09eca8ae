/*
 * Keeps the first stop cause in one atomic and makes it visible to waits, through a pipe byte or
 * through callbacks under a mutex on Windows. StopSignals publishes its request in a process-wide
 * pointer, since the system hands the handlers no context of ours. The compare-exchange on the
 * cause settles every race: the one winner wakes the watchers, and a handler that loses knows a
 * stop is under way and ends the process. The request must outlive the StopSignals that points to
 * it.
 */
#include "gustwick/stopping/stop_request.h"

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include "gustwick/stopping/stop_gate.h"

namespace gustwick::stopping {
namespace {

// The request the installed handler raises: a signal handler can reach
// nothing else. Set and cleared only by StopSignals.
std::atomic<StopRequest*> installed{nullptr};

}  // namespace

int StopRequest::cause() const noexcept {
    const int cause = cause_.load(std::memory_order_acquire);
    // A request with cause 0 also reads as 0 here; only requested() tells it from no request,
    // because the empty value is -1.
    return cause == none ? 0 : cause;
}

#ifndef _WIN32

StopRequest::StopRequest() {
    // pipe and fcntl rather than pipe2, which macOS lacks.
    if (::pipe(fds_) != 0) throw std::runtime_error("cannot create the stop request's pipe");
    for (const int fd : fds_) {
        // Non-blocking, so that the write in a signal handler can never hang. On failure both ends
        // are closed by hand: the destructor does not run for an object whose constructor throws.
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
            ::close(fds_[0]);
            ::close(fds_[1]);
            throw std::runtime_error("cannot set up the stop request's pipe");
        }
    }
}

StopRequest::~StopRequest() {
    ::close(fds_[0]);
    ::close(fds_[1]);
}

bool StopRequest::request(int cause) noexcept {
    int expected = none;
    // Only the change from -1 succeeds. After request(15), request(2) finds 15, returns false and
    // writes no second byte.
    if (!cause_.compare_exchange_strong(expected, cause, std::memory_order_acq_rel)) return false;
    // A handler may interrupt code that has just failed and not yet read errno, so the write must
    // not disturb it.
    const int saved = errno;
    const char byte = 's';
    // The pipe is empty before the first request: one byte always fits.
    [[maybe_unused]] const ssize_t written = ::write(fds_[1], &byte, 1);
    errno = saved;
    return true;
}

namespace {

constexpr int stop_signals[] = {SIGTERM, SIGINT, SIGHUP};
// Same index as stop_signals. One shared copy is enough because only one StopSignals can be
// installed.
struct sigaction previous[std::size(stop_signals)];
struct sigaction previous_pipe;

// Limited to lock-free atomics and async-signal-safe calls: it may interrupt code that holds any
// lock, the allocator's included.
extern "C" void on_stop_signal(int signal) {
    StopRequest* request = installed.load(std::memory_order_acquire);
    if (request == nullptr || request->request(signal)) return;
    // A stop is under way already: this signal ends the process at once,
    // by its default action as soon as the handler returns (it is blocked
    // until then), as if there were no handler.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
}

}  // namespace

StopSignals::StopSignals(StopRequest& request) {
    StopRequest* expected = nullptr;
    // Claimed before any action changes, so a handler always finds its request, and a refused
    // second installation leaves the first one's actions and saved copies alone.
    if (!installed.compare_exchange_strong(expected, &request)) {
        throw std::logic_error("stop signals are already installed");
    }
    struct sigaction action {};
    action.sa_handler = &on_stop_signal;
    sigemptyset(&action.sa_mask);
    // Each handler blocks all three signals, so a SIGINT during SIGTERM's handler waits until the
    // cause is recorded and then counts as the second signal.
    for (const int signal : stop_signals) sigaddset(&action.sa_mask, signal);
    // Restartable system calls resume instead of failing with EINTR; waits learn of the stop from
    // the pipe.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(stop_signals); ++i) {
        ::sigaction(stop_signals[i], &action, &previous[i]);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &previous_pipe);
}

StopSignals::~StopSignals() {
    // Handlers go first, the pointer last: a signal in between that still reached our handler with
    // a null pointer would be swallowed.
    for (std::size_t i = 0; i < std::size(stop_signals); ++i) {
        ::sigaction(stop_signals[i], &previous[i], nullptr);
    }
    ::sigaction(SIGPIPE, &previous_pipe, nullptr);
    installed.store(nullptr, std::memory_order_release);
}

int closed_output_cause() {
    return SIGPIPE;
}

int exit_status(int cause) {
    // SIGTERM, 15, gives 143.
    return 128 + cause;
}

#else  // _WIN32

StopRequest::StopRequest() = default;
StopRequest::~StopRequest() = default;

bool StopRequest::request(int cause) noexcept {
    int expected = none;
    if (!cause_.compare_exchange_strong(expected, cause, std::memory_order_acq_rel)) return false;
    // The cause is set before the lock is taken. A waker being registered meanwhile is therefore
    // either in the list by now or sees requested() itself; it may run twice but is never missed.
    const std::lock_guard lock(mutex_);
    for (const auto& waker : wakers_) waker.second();
    return true;
}

StopRequest::Waker StopRequest::on_request(std::function<void()> wake) const {
    const std::lock_guard lock(mutex_);
    if (requested()) wake();
    const std::uint64_t id = next_waker_++;
    wakers_.emplace_back(id, std::move(wake));
    return Waker(this, id);
}

StopRequest::Waker::Waker(Waker&& other) noexcept {
    *this = std::move(other);
}

StopRequest::Waker& StopRequest::Waker::operator=(Waker&& other) noexcept {
    if (this != &other) {
        // Ends the registration held so far before taking the other's. The emptied source has no
        // owner, so its destructor removes nothing.
        reset();
        owner_ = std::exchange(other.owner_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

StopRequest::Waker::~Waker() {
    reset();
}

void StopRequest::Waker::reset() noexcept {
    if (owner_ == nullptr) return;
    // request() runs the wakers under this same mutex, so once reset() returns the callback is
    // neither running nor will run. For the same reason a waker must not end or add a
    // registration: the mutex is not recursive.
    const std::lock_guard lock(owner_->mutex_);
    std::erase_if(owner_->wakers_, [this](const auto& waker) { return waker.first == id_; });
    owner_ = nullptr;
}

namespace {

BOOL WINAPI on_console_event(DWORD event) {
    StopRequest* request = installed.load(std::memory_order_acquire);
    if (request == nullptr) return FALSE;
    // The shift by one keeps Ctrl-C, event 0, apart from the 0 that cause() gives before a
    // request.
    if (!request->request(static_cast<int>(event) + 1)) {
        ::TerminateProcess(::GetCurrentProcess(), 0);
        return TRUE;
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // Returning lets Windows end the process: hold on while the cycle
        // releases the radio; the program exits from its own thread.
        ::Sleep(static_cast<DWORD>((release_budget + std::chrono::seconds(1)).count()));
    }
    return TRUE;
}

}  // namespace

StopSignals::StopSignals(StopRequest& request) {
    StopRequest* expected = nullptr;
    if (!installed.compare_exchange_strong(expected, &request)) {
        throw std::logic_error("stop signals are already installed");
    }
    ::SetConsoleCtrlHandler(&on_console_event, TRUE);
}

StopSignals::~StopSignals() {
    ::SetConsoleCtrlHandler(&on_console_event, FALSE);
    installed.store(nullptr, std::memory_order_release);
}

int closed_output_cause() {
    return 0;
}

int exit_status(int /*cause*/) {
    return 0;
}

#endif

}  // namespace gustwick::stopping
