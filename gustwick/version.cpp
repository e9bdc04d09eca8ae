// The version text, kept in the executable so that `strings gustwick` finds
// it as well as `gustwick --version` does.
#include "gustwick/version.h"

extern const char gustwick_version_text[];
[[gnu::used]] const char gustwick_version_text[] = "gustwick " GUSTWICK_VERSION;
