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

  // True while an event has begun but not ended (a stream that stops now was cut off).
  bool midEvent() const { return scanner_.depth() != 0; }

 private:
  const size_t maxEventBytes_;
  size_t pos_ = 0;    // next byte of `buf` to look at
  size_t start_ = 0;  // where the current event starts in `buf`
  JsonNestingScanner scanner_;
};

}  // namespace ds::kube
