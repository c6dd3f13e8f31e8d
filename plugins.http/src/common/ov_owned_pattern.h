// A compiled wildcard pattern owned by the configuration record that
// compiled it, released with the record.
#pragma once

#include <memory>

#include "lib_pattern.h"

struct PatternRelease {
    void operator()(Pattern* pattern) const { patternDestroy(pattern); }
};

using OwnedPattern = std::unique_ptr<Pattern, PatternRelease>;
