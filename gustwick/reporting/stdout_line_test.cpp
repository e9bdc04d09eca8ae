/*
 * Runs put_stdout_line on each message twice, into an empty string and into a longer used one, and
 * expects the same line both times.
 */
#include "gustwick/reporting/stdout_line.h"

#include <gtest/gtest.h>

#include <string>

namespace gustwick::reporting {
namespace {

struct LineCase {
    std::string message;
    std::string line;
};

class StdoutLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(StdoutLineTest, IsTheMessageOnOneLine) {
    std::string line;
    put_stdout_line(line, GetParam().message);
    EXPECT_EQ(line, GetParam().line);
    // The sink's buffer still holds the last, longer line: nothing of it stays.
    std::string reused = "Temperature:-1234567.0 left over from the message before\n";
    put_stdout_line(reused, GetParam().message);
    EXPECT_EQ(reused, GetParam().line);
}

// CR and LF are replaced one by one, so "\r\n" becomes two spaces. The last case passes its
// lengths, 9 and 10, because a std::string built from a bare literal would end at the embedded
// NUL.
INSTANTIATE_TEST_SUITE_P(
    Lines, StdoutLineTest,
    ::testing::Values(LineCase{"Found:T410i", "Found:T410i\n"}, LineCase{"Error:", "Error:\n"},
                      LineCase{"Found:T410i\nVelocity:99.0", "Found:T410i Velocity:99.0\n"},
                      LineCase{"Found:a\r\nb\rc", "Found:a  b c\n"},
                      LineCase{"Found:  Küche\t✓ ", "Found:  Küche\t✓ \n"},
                      LineCase{std::string("Found:a\0b", 9), std::string("Found:a\0b\n", 10)}));

}  // namespace
}  // namespace gustwick::reporting
