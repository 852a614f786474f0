// Fuzzes the framing of a watch stream: the answer's bytes arrive in chunks of any size and are
// split into events. The first input byte picks the chunk size, the rest is the stream. Whatever
// the bytes, the framer either yields events that together with the white space between them are
// exactly the bytes it consumed, or stops with an error; no event it yields is over its bound.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kube/client/watch_framing.h"

namespace {
constexpr size_t kMaxEventBytes = 4096;  // small, so that the bound is reached often

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = size_t{data[0]} + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  ds::kube::WatchFramer framer(kMaxEventBytes);
  std::string buf;
  std::string events;  // every event seen, in order, without white space
  for (size_t at = 0; at < stream.size(); at += chunk) {
    buf.append(stream.substr(at, chunk));
    for (;;) {
      auto got = framer.next(buf);
      if (!got.ok()) return 0;  // a framing error ends the stream
      if (!*got) break;
      const std::string_view event = (*got)->text;
      if (event.empty() || event.size() > kMaxEventBytes) std::abort();
      // Only brackets are counted, not matched: `{"a":1]` is framed and left to the parser.
      if (event.front() != '{' || (event.back() != '}' && event.back() != ']')) std::abort();
      events += event;
      // The parser may read this far past the event, in the same buffer.
      if (event.data() + event.size() + ds::kube::kJsonPadding > buf.data() + buf.capacity()) {
        std::abort();
      }
    }
  }
  // The events are the stream's non-blank bytes up to what is still buffered (after the last
  // call found no further event, the buffer holds just the start of the next one).
  std::string consumed;
  for (char c : stream.substr(0, stream.size() - buf.size())) {
    if (!isSpace(c)) consumed += c;
  }
  std::string seen;
  for (char c : events) {
    if (!isSpace(c)) seen += c;
  }
  if (seen != consumed) std::abort();
  return 0;
}
