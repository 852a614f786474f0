// Framing of a watch stream: splits the bytes of a watch answer into its events, one top-level
// JSON object each, however the server frames them (one per line, several per chunk, or one split
// over many chunks). Only brackets and strings are tracked; each event's text is parsed once,
// later, straight into its typed object, where it lies in the buffer. The framing bounds each
// event: its size, and its nesting to kMaxJsonDepth, so that nothing deeper ever reaches the
// parser.
//
// Pure and incremental: feed it the growing buffer, it drops what it has handed out. It holds no
// more than the buffer it is given, and an event longer than `maxEventBytes` is an error (the
// caller's buffer then need not grow any further). Not thread-safe: one framer per stream.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "kube/objects/json_bounds.h"

namespace ds::kube {

class WatchFramer {
 public:
  explicit WatchFramer(size_t maxEventBytes) : maxEventBytes_(maxEventBytes) {}

  // The next complete event: its text where it lies in `buf`, with kJsonPadding readable bytes
  // behind it, valid until the next call (which may move or shorten `buf`). nullopt when `buf`
  // holds no further complete event: `buf` is then cut down to the start of the next event (the
  // events handed out and the white space between them are dropped then, all at once, not one by
  // one), and more bytes are to be appended before the next call. Errors: bytes other than white
  // space between events, or an event over the bound of size or nesting.
  // After an error the framer must not be used again.
  Result<std::optional<PaddedText>> next(std::string& buf);

  // Every complete event that `buf` holds now (a burst, as one read delivers several), in order,
  // into `events` (cleared first): the events' texts where they lie in `buf`, one after the other
  // with only white space between them, each with kJsonPadding readable bytes behind it, valid
  // until the next call. The events handed out by the previous call are dropped first. `events`
  // empty: as `next` returning nullopt. The error is the one met after the events in `events` (an
  // event after them broke a bound, or bytes other than white space followed them); the events
  // before it are good and come first. After an error the framer must not be used again.
  Error nextBurst(std::string& buf, std::vector<PaddedText>& events);

  // True while an event has begun but not ended (a stream that stops now was cut off).
  bool midEvent() const { return scanner_.depth() != 0; }

 private:
  // Where the next complete event lies in `buf`: [from, to).
  struct Span {
    size_t from, to;
  };
  Result<std::optional<Span>> nextSpan(const std::string& buf);
  // Drops what has been handed out and the white space after it; keeps an event begun.
  void compact(std::string& buf);

  const size_t maxEventBytes_;
  size_t pos_ = 0;    // next byte of `buf` to look at
  size_t start_ = 0;  // where the current event starts in `buf`
  JsonNestingScanner scanner_;
  std::vector<Span> spans_;  // nextBurst's, kept for their room
};

}  // namespace ds::kube
