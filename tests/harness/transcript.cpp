/*
 * Compares printed lines with a list of spans in one forward pass, and words the first difference
 * for a test's failure message.
 */
#include "tests/harness/transcript.h"

#include <regex>
#include <sstream>

namespace gustwick::e2e {

std::string quoted(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    // "T4.1" becomes "T4\.1": $& stands for the matched character.
    return std::regex_replace(text, special, R"(\$&)");
}

std::string mismatch(const std::vector<Span>& spans, const std::vector<Process::Line>& lines) {
    std::size_t at = 0;
    for (std::size_t s = 0; s < spans.size(); ++s) {
        const std::regex pattern(spans[s].pattern);
        int taken = 0;
        // Lines taken are not given back: for a, a, a, a span of `many` a takes all three, and a
        // second span needing one a fails with 0.
        while (at < lines.size() && taken < spans[s].max &&
               std::regex_match(lines[at].text, pattern)) {
            ++at;
            ++taken;
        }
        if (taken < spans[s].min) {
            std::ostringstream why;
            why << "span " << s << " /" << spans[s].pattern << "/ matched " << taken
                << " lines, needs " << spans[s].min << "; next line "
                << (at < lines.size() ? std::to_string(at) + ": " + lines[at].text
                                      : std::string("(none yet)"));
            return why.str();
        }
    }
    if (at < lines.size()) return "unexpected line " + std::to_string(at) + ": " + lines[at].text;
    return {};
}

}  // namespace gustwick::e2e
