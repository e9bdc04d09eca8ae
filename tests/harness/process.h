// Child processes of the end-to-end tests (the simulator, the real gustwick
// binary), each stopped in bounded time when its owner goes away, on success
// and on failure alike; and the files they leave.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace gustwick::e2e {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A child's standard input and output as a host may hand them over.
struct ChildStreams {
    bool close_stdin = false;
    enum class Output {
        as_asked,    // captured, or the log (capture_stdout)
        closed,      // no descriptor 1 at all
        unread_pipe  // a pipe of two pages that nobody reads
    } output = Output::as_asked;
};

// A child process. Its standard output is read line by line (with the time
// each line arrived) when `capture_stdout` is set, through a socket so that
// the test can stop reading as a host that goes away does; otherwise it
// goes to `log_path` together with standard error.
class Process {
public:
    struct Line {
        Clock::time_point at;
        std::string text;
    };

    Process(std::vector<std::string> argv, std::map<std::string, std::string> extra_env,
            bool capture_stdout, const std::string& log_path, ChildStreams streams = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int pid() const { return pid_; }
    // SIGTERM, then SIGKILL after `grace` (longer than gustwick's release of the
    // radio); returns the exit status (or -signal).
    int stop(std::chrono::milliseconds grace = 4000ms);
    void kill_now();
    bool running();
    // Sends `signal` (no waiting).
    void send_signal(int signal);
    // Stops reading standard output: the child's next write fails with EPIPE.
    void close_output();
    // Waits up to `timeout` for the child to end; its status (or -signal).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // User and system CPU time the child used, once it has ended.
    std::optional<double> cpu_seconds() const { return cpu_seconds_; }
    // Bytes waiting in the unread pipe (ChildStreams::Output::unread_pipe).
    int unread_bytes() const;

    // Lines read so far.
    std::vector<Line> lines();
    // Waits until `done(lines)` holds or `timeout` passes; returns whether it held.
    bool wait_for(const std::function<bool(const std::vector<Line>&)>& done,
                  std::chrono::milliseconds timeout);
    // Waits for a line equal to `text` after the first `from` lines; returns its index.
    std::optional<std::size_t> wait_for_line(const std::string& text,
                                             std::chrono::milliseconds timeout,
                                             std::size_t from = 0);

private:
    void read_output(int fd);

    int pid_ = -1;
    int output_ = -1;  // our end of the standard output socket
    int unread_ = -1;  // the read end of an unread pipe, kept open
    std::optional<int> status_;
    std::optional<double> cpu_seconds_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Line> lines_;
};

// A temporary directory, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The command line that runs `argv`, whose first word is one of this build's
// programs: on a cross-build, through the emulator that runs the tests.
std::vector<std::string> target_command(std::vector<std::string> argv);

std::string build_dir();   // where the binaries are
std::string source_dir();  // the project's sources

// Reads a whole file (empty when it does not exist).
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

}  // namespace gustwick::e2e
