// Bounds on JSON documents from and to the API server.
//
// Parsed JSON is held as a tree whose copy and write-out (nlohmann's dump) recurse once per level
// of nesting. A hostile document nested 100,000 levels deep would overflow the stack of whichever
// thread writes it back out, so every document is checked against kMaxJsonDepth before it is
// parsed, and every document written is checked again before it is serialised. Writing also turns
// text that is not valid UTF-8 into an error instead of nlohmann's exception. Thread-safe (pure
// functions).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace ds::kube {

// Deepest nesting of arrays and objects accepted in a document. Kubernetes objects nest a few
// dozen levels at most (a pod template inside a workload inside a list); at this depth the
// recursive writers use well under a megabyte of stack, also in sanitizer builds.
inline constexpr int kMaxJsonDepth = 512;

// Finds the brackets of JSON text that lie outside strings: what checkJsonTextDepth and the framing
// of watch streams count. It does not validate the text (the parser does). Most of the text of an
// API object is strings, which are passed over with memchr. Not thread-safe: one per text.
class JsonBracketScanner {
 public:
  // The position of the next '{', '[', '}' or ']' outside strings in text[from, to), or `to`.
  // Calls continue one another: `from` is where the last one stopped (or past the bracket it
  // found), and `text` holds all the bytes from the first call's `from` on.
  size_t nextBracket(std::string_view text, size_t from, size_t to);

 private:
  bool inString_ = false;
};

// The error of a document nested deeper than `maxDepth`.
Error nestedTooDeep(int maxDepth = kMaxJsonDepth);

// Fails when `text` nests arrays and objects deeper than `maxDepth`. Only counts brackets outside
// strings; it does not validate the document (the parser does).
Error checkJsonTextDepth(std::string_view text, int maxDepth = kMaxJsonDepth);

// Fails when the parsed tree `j` nests deeper than `maxDepth` (checked without recursion).
Error checkJsonDepth(const nlohmann::json& j, int maxDepth = kMaxJsonDepth);

// The compact text of `j`; an error when it nests deeper than kMaxJsonDepth or holds a string that
// is not valid UTF-8.
Result<std::string> dumpJson(const nlohmann::json& j);

}  // namespace ds::kube
