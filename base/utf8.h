// UTF-8 validity. Thread-safe (a pure function).
#pragma once

#include <string_view>

namespace ds {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF), so
// it can travel in JSON text unchanged.
bool isValidUtf8(std::string_view s);

}  // namespace ds
