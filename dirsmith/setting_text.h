// Pieces of reading a setting's text, shared by the settings the program reads from the
// environment. Pure functions; thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ds::dirsmith {

// Digits only (no sign, no space, at most 9 of them), within [lo, hi]; `out` is written only
// when the text is such a number.
bool parseWholeNumber(std::string_view text, int lo, int hi, int& out);

// The entries of `text` separated by `separator`, in order; empty text gives none. An empty entry
// is the error "it holds an empty entry"; an entry for which `entryProblem` gives a text is the
// error with that text.
Result<std::vector<std::string>> parseSeparatedList(
    std::string_view text, char separator,
    const std::function<std::string(std::string_view entry)>& entryProblem);

}  // namespace ds::dirsmith
