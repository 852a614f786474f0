// Bounds on text that someone else chose (an API server's messages, names and types) before it
// goes into a log line or an event. A hostile or broken server can send megabytes where a word is
// expected; written whole on every retry, that floods the log and the cluster's events.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ds {

// The most bytes of such a text a log line or an event carries.
inline constexpr size_t kMaxServerTextBytes = 1024;
// The most bytes of an error's whole text in a log line: room for a server text already cut where
// it was read, with the context around it, and a bound for texts that were not.
inline constexpr size_t kMaxLoggedErrorBytes = 4 * kMaxServerTextBytes;

// The length of the longest prefix of `text` of at most `maxBytes` bytes that does not split a
// UTF-8 sequence: `text.size()` when the whole text fits.
size_t cutPoint(std::string_view text, size_t maxBytes = kMaxServerTextBytes);

// `text` itself when it fits in `maxBytes`; else its first cutPoint bytes followed by
// "... [cut, N bytes in all]", so a reader sees both that it was cut and how long it was.
std::string cutServerText(std::string_view text, size_t maxBytes = kMaxServerTextBytes);

}  // namespace ds
