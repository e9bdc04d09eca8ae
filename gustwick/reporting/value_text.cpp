#include "gustwick/reporting/value_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace gustwick::reporting {

namespace {

// Fixed notation for decimal exponents in [fixed_min_exponent, fixed_end_exponent).
constexpr int fixed_min_exponent = -4;
constexpr int fixed_end_exponent = 16;

char* copy(const char* text, std::size_t size, char* out) {
    std::memcpy(out, text, size);
    return out + size;
}

char* fill_zeros(int count, char* out) {
    for (int i = 0; i < count; ++i) {
        *out++ = '0';
    }
    return out;
}

// Decimal exponent with its sign and at least two digits ("+05", "-45", "+308").
char* write_exponent(int exponent, char* out) {
    *out++ = exponent < 0 ? '-' : '+';
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) {
        *out++ = '0';
    }
    return std::to_chars(out, out + 3, magnitude).ptr;
}

}  // namespace

std::size_t write_value_text(float reading, char* out) {
    char* const start = out;
    const double value = reading;  // exact: every float is a double

    if (std::isnan(value)) {
        return static_cast<std::size_t>(copy("nan", 3, out) - start);
    }
    if (std::signbit(value)) {
        *out++ = '-';
    }
    if (std::isinf(value)) {
        return static_cast<std::size_t>(copy("inf", 3, out) - start);
    }

    // The shortest round-trip digits, with the nearest-candidate tie rule, come
    // from to_chars; its scientific form hands over digits and exponent
    // ("d.ddde+xx"), which are then laid out by our own notation rule.
    char sci[40];
    const auto [sci_end, ec] =
        std::to_chars(sci, sci + sizeof sci, std::fabs(value), std::chars_format::scientific);
    (void)ec;  // cannot fail: the buffer holds any double

    char digits[20];
    int digit_count = 0;
    const char* p = sci;
    for (; *p != 'e'; ++p) {
        if (*p != '.') {
            digits[digit_count++] = *p;
        }
    }
    int exponent = 0;
    ++p;  // past 'e'
    if (*p == '+') {
        ++p;  // from_chars takes no plus sign
    }
    std::from_chars(p, sci_end, exponent);

    if (exponent < fixed_min_exponent || exponent >= fixed_end_exponent) {
        *out++ = digits[0];
        if (digit_count > 1) {
            *out++ = '.';
            out = copy(digits + 1, static_cast<std::size_t>(digit_count - 1), out);
        }
        *out++ = 'e';
        out = write_exponent(exponent, out);
    } else if (exponent < 0) {
        out = copy("0.", 2, out);
        out = fill_zeros(-exponent - 1, out);
        out = copy(digits, static_cast<std::size_t>(digit_count), out);
    } else {
        const int integer_count = exponent + 1;
        if (digit_count <= integer_count) {
            out = copy(digits, static_cast<std::size_t>(digit_count), out);
            out = fill_zeros(integer_count - digit_count, out);
            out = copy(".0", 2, out);
        } else {
            out = copy(digits, static_cast<std::size_t>(integer_count), out);
            *out++ = '.';
            out = copy(digits + integer_count,
                       static_cast<std::size_t>(digit_count - integer_count), out);
        }
    }
    return static_cast<std::size_t>(out - start);
}

std::string value_text(float reading) {
    char text[max_value_text_size];
    return std::string(text, write_value_text(reading, text));
}

}  // namespace gustwick::reporting
