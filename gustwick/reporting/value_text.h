// Value text: the text form of a 32-bit reading as it appears in a message.
//
// The reading is widened exactly to 64 bits and written with the shortest
// decimal digits that read back as that 64-bit value (nearest among equally
// short candidates). Decimal exponents -4 <= x < 16 use fixed notation with at
// least one fraction digit ("100.0", "0.0001", "-0.0"); other exponents use
// scientific notation with a signed exponent of at least two digits
// ("1e-05", "3.4028234663852886e+38"). NaN of any sign gives "nan", the
// infinities "inf" and "-inf".
#pragma once

#include <cstddef>
#include <string>

namespace gustwick::reporting {

// Longest value text any 32-bit reading produces, with room to spare.
inline constexpr std::size_t max_value_text_size = 32;

// Writes the value text of `reading` into `out` (at least
// max_value_text_size bytes) and returns the number of characters written.
std::size_t write_value_text(float reading, char* out);

std::string value_text(float reading);

}  // namespace gustwick::reporting
