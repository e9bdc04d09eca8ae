// The diagnostic log on at info level, into a file of its own, while this
// lives: for tests that read what a backend logged (POSIX).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "gustwick/logging/log.h"

namespace gustwick::testing {

class CapturedLog {
public:
    CapturedLog() : file_(std::tmpfile()) {
        if (file_ != nullptr) logging::configure(logging::Level::info, ::fileno(file_));
    }
    ~CapturedLog() {
        logging::configure(logging::Level::off);
        if (file_ != nullptr) std::fclose(file_);
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // Every line written so far; empty when no file could be made.
    std::string text() const {
        std::string text;
        if (file_ == nullptr) return text;
        char buffer[4096];
        for (;;) {
            const ssize_t got =
                ::pread(::fileno(file_), buffer, sizeof buffer, static_cast<off_t>(text.size()));
            if (got <= 0) return text;
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }

private:
    std::FILE* file_;
};

}  // namespace gustwick::testing
