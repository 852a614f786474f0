#include "kube/client/watch_framing.h"

#include "base/format.h"

namespace ds::kube {

Result<std::optional<std::string>> WatchFramer::next(std::string& buf) {
  for (; pos_ < buf.size(); ++pos_) {
    const char c = buf[pos_];
    if (depth_ == 0) {
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
      if (c != '{') return newError("malformed watch stream: expected a JSON object");
      start_ = pos_;
      depth_ = 1;
      continue;
    }
    if (pos_ - start_ >= maxEventBytes_) {
      return errorf("watch event exceeds the bound of %d bytes on one object", maxEventBytes_);
    }
    if (inString_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
      continue;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) {
        std::string value = buf.substr(start_, pos_ + 1 - start_);
        buf.erase(0, pos_ + 1);
        pos_ = 0;
        start_ = 0;
        return std::optional<std::string>(std::move(value));
      }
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
