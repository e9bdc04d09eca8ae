/*
 * Brings UUID texts to one spelling so they compare as plain strings; length alone decides what is
 * expanded.
 */
#include "gustwick/platform/corebluetooth/uuid.h"

#include <cctype>

namespace gustwick::platform::corebluetooth {

std::string full_uuid(std::string_view text) {
    std::string upper;
    upper.reserve(36);
    // The cast matters because toupper is undefined for negative char values.
    for (const char c : text)
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    constexpr std::string_view base = "-0000-1000-8000-00805F9B34FB";
    if (upper.size() == 4) return "0000" + upper + std::string(base);
    if (upper.size() == 8) return upper + std::string(base);
    return upper;
}

}  // namespace gustwick::platform::corebluetooth
