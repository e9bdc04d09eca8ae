#include "gustwick/reporting/stdout_line.h"

#include <cstring>

namespace gustwick::reporting {

void put_stdout_line(std::string& line, std::string_view message) {
    line.assign(message);
    // This runs for every reading, which has neither: memchr looks fastest.
    if (std::memchr(line.data(), '\n', line.size()) != nullptr ||
        std::memchr(line.data(), '\r', line.size()) != nullptr) {
        for (char& c : line) {
            if (c == '\n' || c == '\r') c = ' ';
        }
    }
    line.push_back('\n');
}

}  // namespace gustwick::reporting
