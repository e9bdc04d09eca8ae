// What a wait throws once the host has asked the program to stop. Not a
// failure of the facility: nothing is reported.
#pragma once

#include <exception>

namespace gustwick::stopping {

class Stopped : public std::exception {
public:
    const char* what() const noexcept override { return "stopped"; }
};

}  // namespace gustwick::stopping
