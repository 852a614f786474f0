#include "kube/client/watch_framing.h"

#include <algorithm>

#include "base/format.h"

namespace ds::kube {
namespace {

// The event text[from, to) as handed out, after making sure that kJsonPadding bytes behind it are
// there to be read: a text that ends near the end of `buf` gets them written beyond its end (room
// that the buffer keeps, and that later bytes overwrite).
PaddedText eventIn(std::string& buf, size_t from, size_t to) {
  if (buf.size() - to < kJsonPadding) {
    const size_t size = buf.size();
    buf.append(kJsonPadding, ' ');
    buf.resize(size);
  }
  return PaddedText{std::string_view(buf).substr(from, to - from)};
}

}  // namespace

Result<std::optional<WatchFramer::Span>> WatchFramer::nextSpan(const std::string& buf) {
  while (pos_ < buf.size()) {
    if (scanner_.depth() == 0) {
      const char c = buf[pos_];
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
        ++pos_;
        continue;
      }
      if (c != '{') return newError("malformed watch stream: expected a JSON object");
      start_ = pos_;
    }
    // Only the bytes up to the bound are looked at; a byte beyond it inside the event is an error.
    const size_t limit = std::min(buf.size(), start_ + maxEventBytes_);
    const auto stop = scanner_.scan(buf, pos_, limit);
    pos_ = stop.at;
    if (stop.why == JsonNestingScanner::Stop::kTooDeep) return nestedTooDeep();
    if (stop.why == JsonNestingScanner::Stop::kClosed) return std::optional<Span>(Span{start_, pos_});
    if (limit < buf.size()) {
      return errorf("watch event exceeds the bound of %d bytes on one object", maxEventBytes_);
    }
  }
  return std::optional<Span>();
}

void WatchFramer::compact(std::string& buf) {
  if (scanner_.depth() == 0) {
    if (pos_ == buf.size()) {
      buf.clear();
    } else {
      buf.erase(0, pos_);
    }
    pos_ = 0;
  } else if (start_ > 0) {
    buf.erase(0, start_);
    pos_ -= start_;
  }
  start_ = 0;
}

Result<std::optional<PaddedText>> WatchFramer::next(std::string& buf) {
  ASSIGN_OR_RETURN(std::optional<Span> span, nextSpan(buf));
  if (span) return std::optional<PaddedText>(eventIn(buf, span->from, span->to));
  // Keep a partial event at the front; drop the events handed out and the white space.
  compact(buf);
  return std::optional<PaddedText>();
}

Error WatchFramer::nextBurst(std::string& buf, std::vector<PaddedText>& events) {
  events.clear();
  compact(buf);
  // The views are taken once all are found: writing the last one's padding may move `buf`.
  std::vector<Span>& spans = spans_;
  spans.clear();
  Error error;
  for (;;) {
    auto span = nextSpan(buf);
    if (!span.ok()) {
      error = span.error();
      break;
    }
    if (!*span) break;
    spans.push_back(**span);
  }
  if (spans.empty()) {
    if (!error) compact(buf);
    return error;
  }
  // Padding behind the last event is padding behind every one before it.
  eventIn(buf, spans.back().from, spans.back().to);
  for (const Span& s : spans) {
    events.push_back(PaddedText{std::string_view(buf).substr(s.from, s.to - s.from)});
  }
  return error;
}

}  // namespace ds::kube
