/*
 * Starts a child with its descriptors and environment arranged, gathers its output and makes sure
 * it is collected. The constructor forks; for captured output a reader thread then turns the
 * socket's bytes into timed lines, which the waiting calls examine under the mutex. An exit is
 * noticed by polling: running() collects the child, and stop(), send_signal(), wait_exit() and
 * kill_now() ask it first, so that a collected pid is not signalled. Small helpers for temporary
 * directories, command lines and whole files follow.
 */
#include "tests/harness/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace gustwick::e2e {

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> extra_env,
                 bool capture_stdout, const std::string& log_path, ChildStreams streams) {
    using Output = ChildStreams::Output;
    if (streams.output != Output::as_asked) capture_stdout = false;
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls.
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::string key = text.substr(0, text.find('='));
        // Names that extra_env sets are left out here; given twice, it would be up to the child
        // which value counts.
        if (extra_env.count(key) == 0) env_text.push_back(text);
    }
    for (const auto& [key, value] : extra_env) env_text.push_back(key + "=" + value);
    std::vector<char*> env;
    for (auto& text : env_text) env.push_back(text.data());
    env.push_back(nullptr);

    int out[2] = {-1, -1};
    // Close-on-exec keeps these originals out of the child's program. dup2 clears the flag on its
    // copies, so those on 1 and 2 get through.
    if (capture_stdout && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    int unread[2] = {-1, -1};
    if (streams.output == Output::unread_pipe) {
        if (::pipe2(unread, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        ::fcntl(unread[1], F_SETPIPE_SZ, 8192);
    }
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) throw std::runtime_error("cannot open " + log_path);
    const pid_t parent = ::getpid();

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test process
        // Had the parent died before prctl took effect, no death signal would come; a changed
        // parent pid shows that.
        if (::getppid() != parent) ::_exit(127);
        ::setpgid(0, 0);
        ::dup2(capture_stdout ? out[1] : log_fd, STDOUT_FILENO);
        if (streams.output == Output::unread_pipe) ::dup2(unread[1], STDOUT_FILENO);
        ::dup2(log_fd, STDERR_FILENO);
        if (streams.output == Output::closed) ::close(STDOUT_FILENO);
        if (streams.close_stdin) ::close(STDIN_FILENO);
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    ::close(log_fd);
    // The read end stays open, unread: without it the child's writes would fail instead of filling
    // the pipe.
    if (unread[1] >= 0) {
        ::close(unread[1]);
        unread_ = unread[0];
    }
    if (capture_stdout) {
        ::close(out[1]);
        output_ = out[0];
        reader_ = std::thread([this, fd = out[0]] { read_output(fd); });
    }
}

Process::~Process() {
    // The child has to end first: that closes its end of the socket, on which the reader finishes.
    // Joining before could wait forever.
    stop();
    if (reader_.joinable()) reader_.join();
    if (unread_ >= 0) ::close(unread_);
}

int Process::unread_bytes() const {
    int bytes = -1;
    if (unread_ >= 0) ::ioctl(unread_, FIONREAD, &bytes);
    return bytes;
}

void Process::read_output(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const auto now = Clock::now();
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t end;
        const std::lock_guard lock(mutex_);
        // After reading "ab\ncd", "ab" is stored and "cd" waits for its newline; text still
        // unfinished when the output ends is not stored.
        while ((end = pending.find('\n')) != std::string::npos) {
            lines_.push_back({now, pending.substr(0, end)});
            pending.erase(0, end + 1);
        }
        changed_.notify_all();
    }
    ::close(fd);
}

bool Process::running() {
    if (status_) return false;
    int status = 0;
    rusage usage{};
    if (::wait4(pid_, &status, WNOHANG, &usage) == pid_) {
        // Exit code 3 gives 3 and death by SIGKILL (9) gives -9, so the sign tells the two apart.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        cpu_seconds_ = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        return false;
    }
    return true;
}

int Process::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return -1;
    if (!running()) return *status_;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + grace;
    while (Clock::now() < deadline) {
        if (!running()) return *status_;
        std::this_thread::sleep_for(10ms);
    }
    // Sets status_ on both its paths, so the dereference below holds even if the child ended by
    // itself meanwhile.
    kill_now();
    return *status_;
}

void Process::send_signal(int signal) {
    // A child that has ended but is not yet collected keeps its pid, so no other process can take
    // it between check and signal.
    if (running()) ::kill(pid_, signal);
}

void Process::close_output() {
    // The reader sees the end and closes the socket itself.
    if (output_ >= 0) ::shutdown(output_, SHUT_RD);
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The child is checked before the deadline, so a timeout of zero still asks once.
    while (running()) {
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
    return status_;
}

void Process::kill_now() {
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::vector<Process::Line> Process::lines() {
    const std::lock_guard lock(mutex_);
    return lines_;
}

bool Process::wait_for(const std::function<bool(const std::vector<Line>&)>& done,
                       std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // `done` runs with mutex_ held, so it must use the lines it is given: calling lines() would
    // lock the mutex twice. It is also tried before the first wait, so lines already there count.
    return changed_.wait_for(lock, timeout, [&] { return done(lines_); });
}

std::optional<std::size_t> Process::wait_for_line(const std::string& text,
                                                  std::chrono::milliseconds timeout,
                                                  std::size_t from) {
    std::optional<std::size_t> index;
    wait_for(
        [&](const std::vector<Line>& lines) {
            // With the lines a, b, a, looking for a gives 0 from 0, and 2 from 1. The index counts
            // from the very first line, so index + 1 continues a search.
            for (std::size_t i = from; i < lines.size(); ++i) {
                if (lines[i].text == text) {
                    index = i;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return index;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "gustwick-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code, a failed removal does not throw, which would end the program in a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> target_command(std::vector<std::string> argv) {
    std::vector<std::string> command;
    std::istringstream emulator(GUSTWICK_EMULATOR);
    // Splits at white space and knows no quotes; without any words the command is argv alone.
    for (std::string word; emulator >> word;) command.push_back(word);
    command.insert(command.end(), std::make_move_iterator(argv.begin()),
                   std::make_move_iterator(argv.end()));
    return command;
}

std::string build_dir() {
    return GUSTWICK_BUILD_DIR;
}
std::string source_dir() {
    return GUSTWICK_SOURCE_DIR;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

}  // namespace gustwick::e2e
