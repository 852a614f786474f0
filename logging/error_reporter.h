// The process-wide error reporter: errors that have no caller to return to (key errors in
// informer handlers, a failed worker attempt, a failed update of a local cache, a malformed queue
// item) are written to the log at error level. Successive reports are written at least 1 ms apart
// (on the clock's monotonic reading), whichever threads make them: a report takes its turn, waits
// out what is left of the millisecond since the previous one was written, then writes. A tight
// failure loop cannot flood the log. Callers must not hold locks that others need meanwhile.
//
//   REPORT_ERROR(err);   // logs with the call site's file:line
//
// Thread-safe.
#pragma once

#include "base/clock.h"
#include "base/error.h"
#include "base/thread_annotations.h"

namespace ds {

class ErrorReporter {
 public:
  static constexpr Duration kMinInterval = std::chrono::milliseconds(1);

  // `clock` must outlive the reporter.
  explicit ErrorReporter(Clock& clock) : clock_(clock) {}
  ErrorReporter(const ErrorReporter&) = delete;
  ErrorReporter& operator=(const ErrorReporter&) = delete;

  // Waits until at least kMinInterval has passed since the previous report was written, then logs
  // err's message at error level from file:line (null file: "???":1).
  void report(const Error& err, const char* file, int line) EXCLUDES(mu_);

 private:
  Clock& clock_;
  Mutex mu_;  // held while a caller waits and writes, so reports take turns
  MonoTime last_ GUARDED_BY(mu_){};  // when the previous report was written
  bool any_ GUARDED_BY(mu_) = false;
};

// The process's reporter, on the real clock.
ErrorReporter& errorReporter();

inline void reportError(const Error& err, const char* file = nullptr, int line = 0) {
  errorReporter().report(err, file, line);
}

}  // namespace ds

#define REPORT_ERROR(err) ::ds::reportError((err), __FILE__, __LINE__)
