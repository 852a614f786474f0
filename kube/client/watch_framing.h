// Framing of a watch stream: splits the bytes of a watch answer into its events, one top-level
// JSON object each, however the server frames them (one per line, several per chunk, or one split
// over many chunks). Each event's text is parsed once, later, straight into its typed object,
// where it lies in the buffer.
//
// Two ways, one fast and one exact. next() follows brackets and strings: it bounds each event's
// size, and its nesting to kMaxJsonDepth. nextLine() takes an event to end at its line's end, as
// API servers write them (finding a newline is several times faster than following brackets); the
// parse of the line tells whether it was one event, and when it was not, the same bytes go to
// next(). Read by line, an event's size is bounded here and its nesting by the parser, as for
// lists and single objects.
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

  // The next event as API servers write them, one per line: the text from the event's first
  // byte up to the next newline, handed out as next() does but without following its brackets,
  // so it is one event only if it parses as one JSON object. When it does not, reframe() and call
  // again: the same bytes are then framed by their brackets, and what that gives (an event, or an
  // error of the framing) stands. An event whose line is not complete in `buf` (one split over
  // reads, or a stream without newlines) is framed by its brackets at once. The text handed out
  // is within the bound of size; its nesting is left to the parser to bound.
  Result<std::optional<PaddedText>> nextLine(std::string& buf);
  // After nextLine() handed out a line that is not one event: the next call of nextLine() frames
  // the bytes from that line's start by their brackets. Does nothing after an event framed by its
  // brackets.
  void reframe();

  // True while an event has begun but not ended (a stream that stops now was cut off).
  bool midEvent() const { return scanner_.depth() != 0; }
  // Whether the last event nextLine() handed out was taken to its line's end, unchecked.
  bool lastByLine() const { return byLine_; }

 private:
  // Passes over the white space before the next event: true at its first byte (`start_`), false
  // when `buf` ends first, an error at a byte that cannot begin one.
  Result<bool> atEventStart(const std::string& buf);

  const size_t maxEventBytes_;
  size_t pos_ = 0;    // next byte of `buf` to look at
  size_t start_ = 0;  // where the current event starts in `buf`
  bool byLine_ = false;          // the last event handed out ended at a newline, unchecked
  bool byBracketsOnce_ = false;  // reframe(): the next event is framed by its brackets
  JsonNestingScanner scanner_;
};

}  // namespace ds::kube
