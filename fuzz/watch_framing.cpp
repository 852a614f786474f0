// Fuzzes the framing of a watch stream: the answer's bytes arrive in chunks of any size and are
// split into events. The first input byte picks the chunk size, the rest is the stream. Whatever
// the bytes, the framer either yields events that together with the white space between them are
// exactly the bytes it consumed, or stops with an error; no event it yields is over its bound.
// Taken one at a time or in bursts (all that a chunk completes), the same events and error come.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kube/client/watch_framing.h"

namespace {
constexpr size_t kMaxEventBytes = 4096;  // small, so that the bound is reached often

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The events of `stream` fed in chunks of `chunk` bytes and taken in bursts, then the error if any.
std::vector<std::string> inBursts(std::string_view stream, size_t chunk) {
  ds::kube::WatchFramer framer(kMaxEventBytes);
  std::string buf;
  std::vector<ds::kube::PaddedText> events;
  std::vector<std::string> got;
  for (size_t at = 0; at < stream.size(); at += chunk) {
    buf.append(stream.substr(at, chunk));
    for (;;) {
      const ds::Error e = framer.nextBurst(buf, events);
      for (const ds::kube::PaddedText& event : events) {
        // Every event of a burst may be read this far past its end, in the same buffer.
        if (event.text.data() + event.text.size() + ds::kube::kJsonPadding >
            buf.data() + buf.capacity()) {
          std::abort();
        }
        got.emplace_back(event.text);
      }
      if (e) {
        got.push_back("error: " + e.message());
        return got;
      }
      if (events.empty()) break;
    }
  }
  return got;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = size_t{data[0]} + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  ds::kube::WatchFramer framer(kMaxEventBytes);
  std::string buf;
  std::string events;  // every event seen, in order, without white space
  std::vector<std::string> each;  // and one by one, then the error if any
  const std::vector<std::string> bursts = inBursts(stream, chunk);
  for (size_t at = 0; at < stream.size(); at += chunk) {
    buf.append(stream.substr(at, chunk));
    for (;;) {
      auto got = framer.next(buf);
      if (!got.ok()) {  // a framing error ends the stream
        each.push_back("error: " + got.error().message());
        if (each != bursts) std::abort();
        return 0;
      }
      if (!*got) break;
      const std::string_view event = (*got)->text;
      if (event.empty() || event.size() > kMaxEventBytes) std::abort();
      // Only brackets are counted, not matched: `{"a":1]` is framed and left to the parser.
      if (event.front() != '{' || (event.back() != '}' && event.back() != ']')) std::abort();
      events += event;
      each.emplace_back(event);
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
  if (seen != consumed || each != bursts) std::abort();
  return 0;
}
