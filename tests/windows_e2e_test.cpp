// gustwick.exe end to end under wine, with a host of the test's own: wine
// has no Bluetooth classes, so every pass fails at the start of its scan,
// and the program must report that to both its outputs and keep cycling.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gustwick/platform/hostlane/hostlane.h"
#include "tests/fakes/fake_pipe_server.h"

namespace {

using std::chrono_literals::operator""s;
using gustwick::testing::PipeServer;
using gustwick::testing::unique_instance_id;
using gustwick::testing::wide;

std::string channel_of(std::string_view instance_id) {
    return std::string(hostlane::namespace_text) + "/" + std::string(instance_id);
}

// The program's path as Windows sees it (wine maps the Unix root to Z:).
std::wstring program_path() {
    std::string path = GUSTWICK_EXE;
    if (!path.empty() && path.front() == '/') {
        path = "Z:" + path;
        for (char& c : path) {
            if (c == '/') c = '\\';
        }
    }
    return wide(path);
}

// gustwick.exe running with `arguments`, its standard output collected line
// by line; ended (it never ends by itself) when the object goes.
class Gustwick {
public:
    explicit Gustwick(const std::wstring& arguments) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE write_end = nullptr;
        if (!CreatePipe(&read_end_, &write_end, &inherit, 0)) return;
        SetHandleInformation(read_end_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = write_end;
        startup.hStdError = write_end;
        std::wstring command = L"\"" + program_path() + L"\" " + arguments;
        started_ = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &startup, &process_);
        CloseHandle(write_end);
        reader_ = std::thread([this] { read(); });
    }

    ~Gustwick() {
        if (started_) {
            TerminateProcess(process_.hProcess, 0);
            WaitForSingleObject(process_.hProcess, 10000);
            CloseHandle(process_.hThread);
            CloseHandle(process_.hProcess);
        }
        if (reader_.joinable()) reader_.join();
        if (read_end_) CloseHandle(read_end_);
    }

    bool started() const { return started_; }

    // Waits until at least `count` complete lines were written, or `timeout`.
    // Returns the output so far.
    std::string wait_for_lines(std::size_t count, std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return lines() >= count || ended_; });
        return output_;
    }

private:
    std::size_t lines() const {
        return static_cast<std::size_t>(std::count(output_.begin(), output_.end(), '\n'));
    }

    void read() {
        char buffer[4096];
        DWORD read = 0;
        while (ReadFile(read_end_, buffer, sizeof buffer, &read, nullptr) && read > 0) {
            std::lock_guard lock(mutex_);
            output_.append(buffer, read);
            changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    HANDLE read_end_ = nullptr;
    PROCESS_INFORMATION process_{};
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool ended_ = false;
    std::thread reader_;
};

std::string lines_of(const std::vector<std::string>& messages) {
    std::string text;
    for (const auto& message : messages) text += message + "\n";
    return text;
}

bool says_unavailable(const std::string& message) {
    return message.starts_with("Error:Bluetooth LE is unavailable") &&
           message.find("0x80040154") != std::string::npos;
}

TEST(WindowsEndToEnd, HostAndStandardOutputGetTheFailureReportsAndTheCycleGoesOn) {
    const std::string id = unique_instance_id("e2e");
    PipeServer host(channel_of(id));
    ASSERT_TRUE(host.created());
    Gustwick gustwick(wide(id));
    ASSERT_TRUE(gustwick.started());

    // Two passes: the first reports its search and fails; the second
    // follows a failure, so it searches silently and fails again.
    const auto messages = host.wait_for(13, 60s);
    ASSERT_GE(messages.size(), 13u) << lines_of(messages);
    EXPECT_EQ(messages[0], "Waiting for:T410i");
    EXPECT_TRUE(says_unavailable(messages[1])) << messages[1];
    for (std::size_t i = 1; i < 13; ++i) EXPECT_EQ(messages[i], messages[1]) << i;

    const std::vector<std::string> first(messages.begin(), messages.begin() + 13);
    const std::string output = gustwick.wait_for_lines(13, 30s);
    EXPECT_EQ(output.substr(0, lines_of(first).size()), lines_of(first));
}

TEST(WindowsEndToEnd, WithoutArgumentsTheChannelIsTheNamespaceAndASlash) {
    PipeServer host(channel_of(""));
    ASSERT_TRUE(host.created());
    Gustwick gustwick(L"");
    ASSERT_TRUE(gustwick.started());
    const auto messages = host.wait_for(2, 60s);
    ASSERT_GE(messages.size(), 2u) << lines_of(messages);
    EXPECT_EQ(messages[0], "Waiting for:T410i");
    EXPECT_TRUE(says_unavailable(messages[1])) << messages[1];
}

TEST(WindowsEndToEnd, NonAsciiArgumentsReachTheChannelNameAndMessagesAsUtf8) {
    // "Küche-" + id and the prefix "Thermomètre", whatever the ANSI code page.
    const std::string id =
        "K\xC3\xBC"
        "che-" +
        unique_instance_id("utf8");
    const std::string prefix = "Thermom\xC3\xA8tre";
    PipeServer host(channel_of(id));
    ASSERT_TRUE(host.created());
    Gustwick gustwick(wide(id) + L" " + wide(prefix));
    ASSERT_TRUE(gustwick.started());
    const auto messages = host.wait_for(1, 60s);
    ASSERT_GE(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Waiting for:" + prefix);
    const std::string output = gustwick.wait_for_lines(1, 30s);
    EXPECT_TRUE(output.starts_with("Waiting for:" + prefix + "\n")) << output;
}

TEST(WindowsEndToEnd, WithoutHostItRunsAndAHostThatComesLaterIsServed) {
    const std::string id = unique_instance_id("late");
    Gustwick gustwick(wide(id) + L" \"\"");  // an empty prefix is taken as given
    ASSERT_TRUE(gustwick.started());
    const std::string output = gustwick.wait_for_lines(2, 60s);
    EXPECT_TRUE(output.starts_with("Waiting for:\n")) << output;
    EXPECT_NE(output.find("\nError:Bluetooth LE is unavailable"), std::string::npos) << output;

    PipeServer host(channel_of(id));
    const auto messages = host.wait_for(2, 60s);
    ASSERT_GE(messages.size(), 2u) << lines_of(messages);
    for (const auto& message : messages) EXPECT_TRUE(says_unavailable(message)) << message;
}

}  // namespace
