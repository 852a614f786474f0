// The process-wide error reporter: errors that have no caller to return to (key errors in
// informer handlers, a failed worker attempt, a failed update of a local cache, a malformed queue
// item) are written to the log at error level. Successive reports are kept at least 1 ms apart;
// the reporting call waits out the remainder, so a tight failure loop cannot flood the log.
//
//   REPORT_ERROR(err);   // logs with the call site's file:line
//
// Thread-safe.
#pragma once

#include <mutex>

#include "base/clock.h"
#include "base/error.h"

namespace ds {

class ErrorReporter {
 public:
  static constexpr Duration kMinInterval = std::chrono::milliseconds(1);

  // `clock` must outlive the reporter.
  explicit ErrorReporter(Clock& clock) : clock_(clock) {}
  ErrorReporter(const ErrorReporter&) = delete;
  ErrorReporter& operator=(const ErrorReporter&) = delete;

  // Logs err's message at error level from file:line (null file: "???":1), then waits until at
  // least kMinInterval has passed since the previous report.
  void report(const Error& err, const char* file, int line);

 private:
  Clock& clock_;
  std::mutex mu_;  // held while a caller waits, so reports take turns
  Time last_{};    // guarded by mu_: when the previous report finished waiting
  bool any_ = false;
};

// The process's reporter, on the real clock.
ErrorReporter& errorReporter();

inline void reportError(const Error& err, const char* file = nullptr, int line = 0) {
  errorReporter().report(err, file, line);
}

}  // namespace ds

#define REPORT_ERROR(err) ::ds::reportError((err), __FILE__, __LINE__)
