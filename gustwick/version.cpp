// The version text, kept in the executable so that `strings gustwick` finds
// it; the program prints no version of its own (its arguments are positional).
#include "gustwick/version.h"

extern const char gustwick_version_text[];
[[gnu::used]] const char gustwick_version_text[] = "gustwick " GUSTWICK_VERSION;
