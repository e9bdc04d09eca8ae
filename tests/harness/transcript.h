// Checks of gustwick's whole transcript against a pattern of spans of
// lines.
#pragma once

#include <limits>
#include <string>
#include <vector>

#include "tests/harness/process.h"

namespace gustwick::e2e {

// `text` with the regular expression's special characters escaped.
std::string quoted(const std::string& text);

// A run of consecutive lines that all match `pattern`, at least `min` and at
// most `max` of them.
struct Span {
    std::string pattern;
    int min = 1;
    int max = 1;
};

constexpr int many = std::numeric_limits<int>::max();

// The transcript must be exactly the spans, in order, greedily. Returns an
// empty text when it is, else where it departs.
std::string mismatch(const std::vector<Span>& spans, const std::vector<Process::Line>& lines);

}  // namespace gustwick::e2e
