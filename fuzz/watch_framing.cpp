// Fuzzes the framing of a watch stream: the answer's bytes arrive in chunks of any size and are
// split into events. The first input byte picks the chunk size, the rest is the stream. Whatever
// the bytes, the framer either yields events that together with the white space between them are
// exactly the bytes it consumed, or stops with an error; no event it yields is over its bound.
// Read by line, with a line that does not parse as one object framed again by its brackets, the
// stream gives exactly what following brackets gives.
#include <cstdint>
#include <cstdlib>
#include <simdjson.h>

#include <string>
#include <string_view>
#include <vector>

#include "kube/client/watch_framing.h"
#include "kube/objects/json_bounds.h"

namespace {
constexpr size_t kMaxEventBytes = 4096;  // small, so that the bound is reached often

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

struct Framed {
  std::vector<std::string> events;
  bool failed = false;
  size_t leftover = 0;  // bytes still buffered at the end
  bool operator==(const Framed&) const = default;
};

// What the stream's parse tells of a line: whether it is one JSON object within the nesting bound.
bool oneObject(std::string_view text) {
  static simdjson::dom::parser parser;
  simdjson::dom::element root;
  return !parser.parse(simdjson::padded_string(text)).get(root) && root.is_object() &&
         !ds::kube::checkJsonTextDepth(text);
}

Framed frame(std::string_view stream, size_t chunk, bool byLine) {
  ds::kube::WatchFramer framer(kMaxEventBytes);
  std::string buf;
  Framed out;
  for (size_t at = 0; at < stream.size() && !out.failed; at += chunk) {
    buf.append(stream.substr(at, chunk));
    for (;;) {
      auto got = byLine ? framer.nextLine(buf) : framer.next(buf);
      if (!got.ok()) {
        out.failed = true;  // a framing error ends the stream
        break;
      }
      if (!*got) break;
      const std::string_view event = (*got)->text;
      if (event.empty() || event.size() > kMaxEventBytes) std::abort();
      // The parser may read this far past the event, in the same buffer.
      if (event.data() + event.size() + ds::kube::kJsonPadding > buf.data() + buf.capacity()) {
        std::abort();
      }
      if (framer.lastByLine() && !oneObject(event)) {
        framer.reframe();
        continue;
      }
      // Only brackets are counted, not matched: `{"a":1]` is framed and left to the parser.
      if (event.front() != '{' || (event.back() != '}' && event.back() != ']')) std::abort();
      out.events.emplace_back(event);
    }
  }
  out.leftover = buf.size();
  return out;
}

std::string nonBlank(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!isSpace(c)) out += c;
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = size_t{data[0]} + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Framed byBrackets = frame(stream, chunk, false);
  if (!byBrackets.failed) {
    // The events are the stream's non-blank bytes up to what is still buffered (after the last
    // call found no further event, the buffer holds just the start of the next one).
    std::string seen;
    for (const std::string& event : byBrackets.events) seen += nonBlank(event);
    if (seen != nonBlank(stream.substr(0, stream.size() - byBrackets.leftover))) std::abort();
  }
  if (frame(stream, chunk, true) != byBrackets) std::abort();
  return 0;
}
