#include "kube/client/watch_framing.h"

#include <algorithm>

#include "base/format.h"

namespace ds::kube {

Result<std::optional<std::string>> WatchFramer::next(std::string& buf) {
  while (pos_ < buf.size()) {
    if (depth_ == 0) {
      const char c = buf[pos_];
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
        ++pos_;
        continue;
      }
      if (c != '{') return newError("malformed watch stream: expected a JSON object");
      start_ = pos_++;
      depth_ = 1;
      continue;
    }
    // Only the bytes up to the bound are looked at; a byte beyond it inside the event is an error.
    const size_t limit = std::min(buf.size(), start_ + maxEventBytes_);
    pos_ = scanner_.nextBracket(buf, pos_, limit);
    if (pos_ == limit) {
      if (limit < buf.size()) {
        return errorf("watch event exceeds the bound of %d bytes on one object", maxEventBytes_);
      }
      break;
    }
    const char bracket = buf[pos_++];
    if (bracket == '{' || bracket == '[') {
      if (++depth_ > kMaxJsonDepth) return nestedTooDeep();
    } else if (--depth_ == 0) {
      std::string value = buf.substr(start_, pos_ - start_);
      buf.erase(0, pos_);
      pos_ = 0;
      start_ = 0;
      return std::optional<std::string>(std::move(value));
    }
  }
  // Keep a partial event at the front, drop the white space before it.
  if (depth_ == 0) {
    buf.clear();
    pos_ = 0;
  } else if (start_ > 0) {
    buf.erase(0, start_);
    pos_ -= start_;
    start_ = 0;
  }
  return std::optional<std::string>();
}

}  // namespace ds::kube
