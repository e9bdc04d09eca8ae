// Prints the value text of 32-bit patterns, one line each, so that an
// independent formatter can check every one of them.
//
//   value_text_dump                      patterns from stdin, 4 bytes each, little-endian
//   value_text_dump --range FIRST COUNT  the COUNT patterns from FIRST upwards
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gustwick/reporting/value_text.h"

namespace {

// Gathers lines in memory and passes them to stdout in blocks of about 1 MiB. It is not copyable:
// a copy's destructor would print the same pending lines a second time.
class LineWriter {
public:
    // A line is appended whole before the size is checked, so the buffer may pass capacity by one
    // longest line; the extra room avoids a reallocation.
    LineWriter() { buffer_.reserve(capacity + gustwick::reporting::max_value_text_size + 1); }
    ~LineWriter() { flush(); }
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    void write(std::uint32_t bits) {
        char text[gustwick::reporting::max_value_text_size];
        const std::size_t size =
            gustwick::reporting::write_value_text(std::bit_cast<float>(bits), text);
        buffer_.insert(buffer_.end(), text, text + size);
        buffer_.push_back('\n');
        if (buffer_.size() >= capacity) {
            flush();
        }
    }

    // A short write ends the process with status 1; exit does not destroy locals, so the
    // destructor won't retry the same bytes.
    void flush() {
        if (!buffer_.empty() &&
            std::fwrite(buffer_.data(), 1, buffer_.size(), stdout) != buffer_.size()) {
            std::perror("value_text_dump: write");
            std::exit(1);
        }
        buffer_.clear();
    }

private:
    static constexpr std::size_t capacity = 1 << 20;
    std::vector<char> buffer_;
};

int from_stdin() {
    LineWriter out;
    unsigned char bytes[4 * 4096];
    std::size_t pending = 0;
    while (true) {
        // Reads in behind the 0 to 3 bytes left of a split pattern. After 10 bytes, 8 are printed,
        // 2 move to the front and the next read starts at offset 2.
        const std::size_t got = std::fread(bytes + pending, 1, sizeof bytes - pending, stdin);
        const std::size_t available = pending + got;
        const std::size_t whole = available / 4 * 4;
        for (std::size_t i = 0; i < whole; i += 4) {
            // Widened before shifting, so a high byte of 0x80 or more cannot overflow an int.
            // Bytes 00 00 80 3F give 0x3F800000, which is 1.0.
            out.write(std::uint32_t{bytes[i]} | std::uint32_t{bytes[i + 1]} << 8 |
                      std::uint32_t{bytes[i + 2]} << 16 | std::uint32_t{bytes[i + 3]} << 24);
        }
        pending = available - whole;
        std::memmove(bytes, bytes + whole, pending);
        if (got == 0) {
            break;
        }
    }
    if (pending != 0) {
        std::fprintf(stderr, "value_text_dump: input is not a whole number of 4-byte patterns\n");
        return 1;
    }
    return 0;
}

int from_range(std::uint64_t first, std::uint64_t count) {
    if (first + count > (std::uint64_t{1} << 32)) {
        std::fprintf(stderr, "value_text_dump: range beyond 2^32\n");
        return 2;
    }
    LineWriter out;
    // The counter is 64-bit because the end may be 2^32 itself, which a 32-bit one would never
    // reach.
    for (std::uint64_t bits = first; bits < first + count; ++bits) {
        out.write(static_cast<std::uint32_t>(bits));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) {
        return from_stdin();
    }
    if (argc == 4 && std::string(argv[1]) == "--range") {
        // Base 0 takes decimal, 0x hexadecimal and 0-prefixed octal.
        return from_range(std::strtoull(argv[2], nullptr, 0), std::strtoull(argv[3], nullptr, 0));
    }
    std::fprintf(stderr, "usage: %s [--range FIRST COUNT]\n", argv[0]);
    return 2;
}
