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
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace ds::kube {

// Deepest nesting of arrays and objects accepted in a document. Kubernetes objects nest a few
// dozen levels at most (a pod template inside a workload inside a list); at this depth the
// recursive writers use well under a megabyte of stack, also in sanitizer builds.
inline constexpr int kMaxJsonDepth = 512;

// Bytes that may be read past the end of JSON text handed to the parser
// (kube/objects/objects_decode.h): simdjson reads up to this far beyond a document, whatever the
// bytes there hold.
inline constexpr size_t kJsonPadding = 64;

// JSON text followed by at least kJsonPadding readable bytes of the same buffer, so that the
// parser can read it where it lies, without a padded copy.
struct PaddedText {
  std::string_view text;
};

// Follows the nesting of JSON text: counts the brackets that lie outside strings, as the text
// arrives, without validating it (the parser does). What checkJsonTextDepth and the framing of
// watch streams use.
//
// The text is looked at 64 bytes at a time: bit masks of its quotes, backslashes and brackets
// give, with the escapes resolved and the strings masked out, the brackets of the block, which
// move the depth by their count unless the block may close the outermost level or exceed the
// bound (with AVX2 where the processor has it, else SSE2 or byte by byte). A backslash escapes
// the byte after it wherever it stands (outside strings the text is invalid anyway); a closing
// bracket at depth 0 is passed over. Not thread-safe: one per text.
class JsonNestingScanner {
 public:
  enum class Stop {
    kEnd,      // all of text[from, to) is looked at; `at` is `to`
    kClosed,   // the outermost level closed; `at` is just past its bracket
    kTooDeep,  // a bracket opened level maxDepth + 1; `at` is that bracket
  };
  struct Stopped {
    Stop why;
    size_t at;
  };

  explicit JsonNestingScanner(int maxDepth = kMaxJsonDepth) : maxDepth_(maxDepth) {}

  // Looks at text[from, to). Calls continue one another: `from` is where the last one stopped,
  // and `text` holds all the bytes from there on.
  Stopped scan(std::string_view text, size_t from, size_t to);

  // The levels open after the bytes looked at so far.
  int depth() const { return depth_; }

 private:
  friend struct JsonNestingBlocks;  // the look at each block (json_bounds.cpp)

  const int maxDepth_;
  int depth_ = 0;
  uint64_t inString_ = 0;  // all ones when the last byte looked at lies inside a string
  uint64_t escaped_ = 0;   // 1 when the next byte is escaped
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
