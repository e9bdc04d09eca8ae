// Standard input, output and error as the host started the program with
// them, made safe to use before anything else opens a descriptor.
#pragma once

namespace gustwick::reporting {

// POSIX: opens each of descriptors 0, 1 and 2 that is closed on /dev/null,
// so that no pipe or socket the program opens later takes one of their
// numbers (its messages would go into that pipe). Must run before anything
// opens a descriptor. Windows: looks at the standard output handle only.
//
// Returns whether the program has no standard output: descriptor 1 was
// closed (the /dev/null only holds its number), or on Windows its handle is
// absent or invalid.
bool hold_standard_streams() noexcept;

}  // namespace gustwick::reporting
