#include "kube/client/watch_framing.h"

#include <algorithm>
#include <cstring>
#include <utility>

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

bool isJsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

Result<bool> WatchFramer::atEventStart(const std::string& buf) {
  while (pos_ < buf.size() && isJsonSpace(buf[pos_])) ++pos_;
  if (pos_ == buf.size()) return false;
  if (buf[pos_] != '{') return newError("malformed watch stream: expected a JSON object");
  start_ = pos_;
  return true;
}

Result<std::optional<PaddedText>> WatchFramer::nextLine(std::string& buf) {
  byLine_ = false;
  if (std::exchange(byBracketsOnce_, false) || scanner_.depth() != 0) return next(buf);
  ASSIGN_OR_RETURN(const bool starts, atEventStart(buf));
  if (starts) {
    // A raw newline never stands inside a JSON string: the first one ends the event, if the
    // line holds one event. Only bytes within the bound are searched.
    const size_t limit = std::min(buf.size(), start_ + maxEventBytes_);
    if (const void* newline = std::memchr(buf.data() + start_, '\n', limit - start_)) {
      pos_ = static_cast<size_t>(static_cast<const char*>(newline) - buf.data());
      size_t end = pos_;  // the white space before the newline is not the event's
      while (isJsonSpace(buf[end - 1])) --end;
      byLine_ = true;
      return std::optional<PaddedText>(eventIn(buf, start_, end));
    }
  }
  return next(buf);  // no whole line yet, or none at all: by the brackets
}

void WatchFramer::reframe() {
  if (!std::exchange(byLine_, false)) return;
  pos_ = start_;
  byBracketsOnce_ = true;
}

Result<std::optional<PaddedText>> WatchFramer::next(std::string& buf) {
  while (pos_ < buf.size()) {
    if (scanner_.depth() == 0) {
      ASSIGN_OR_RETURN(const bool starts, atEventStart(buf));
      if (!starts) break;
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
