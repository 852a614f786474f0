/*
 * Collects log lines by registering itself with the logger for as long as it lives. The logger's
 * callback appends each line under a mutex, and the queries scan the same vector under that mutex.
 * Matching is by substring, so an empty text matches every line the other criteria let through.
 */
#include "testing/log_capture.h"

namespace ds::testing {

// Registers in the body, when the members are already built, because another thread may log a line
// at once.
LogCapture::LogCapture() { log::addObserver(this); }

// Unregisters before the members are destroyed.
LogCapture::~LogCapture() { log::removeObserver(this); }

std::vector<LogCapture::Line> LogCapture::lines() const {
  MutexLock g(mu_);
  return lines_;
}

bool LogCapture::contains(log::Severity severity, std::string_view text) const {
  // Takes no lock itself: count() locks mu_, and locking it twice would deadlock.
  return count(severity, text) > 0;
}

bool LogCapture::contains(std::string_view text) const {
  MutexLock g(mu_);
  for (const Line& l : lines_) {
    if (l.message.find(text) != std::string::npos) return true;
  }
  return false;
}

bool LogCapture::containsVerbose(int level, std::string_view text) const {
  MutexLock g(mu_);
  for (const Line& l : lines_) {
    // The severity test matters for level 0, which warnings and errors carry too.
    if (l.severity == log::Severity::kInfo && l.verbosity == level &&
        l.message.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

size_t LogCapture::count(log::Severity severity, std::string_view text) const {
  MutexLock g(mu_);
  size_t n = 0;
  for (const Line& l : lines_) {
    if (l.severity == severity && l.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

void LogCapture::clear() {
  MutexLock g(mu_);
  lines_.clear();
}

void LogCapture::onLine(log::Severity severity, int verbosity, std::string_view message) {
  MutexLock g(mu_);
  lines_.push_back(Line{severity, std::string(message), verbosity});
}

}  // namespace ds::testing
