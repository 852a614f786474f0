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

Result<std::optional<PaddedText>> WatchFramer::next(std::string& buf) {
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
    if (stop.why == JsonNestingScanner::Stop::kClosed) {
      return std::optional<PaddedText>(eventIn(buf, start_, pos_));
    }
    if (limit < buf.size()) {
      return errorf("watch event exceeds the bound of %d bytes on one object", maxEventBytes_);
    }
  }
  // Keep a partial event at the front; drop the events handed out and the white space.
  if (scanner_.depth() == 0) {
    buf.clear();
    pos_ = 0;
  } else if (start_ > 0) {
    buf.erase(0, start_);
    pos_ -= start_;
  }
  start_ = 0;
  return std::optional<PaddedText>();
}

}  // namespace ds::kube
