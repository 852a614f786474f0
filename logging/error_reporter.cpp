/*
 * Logs errors at least kMinInterval apart by making the reporting thread sleep.
 */
#include "logging/error_reporter.h"

#include "logging/log.h"

namespace ds {

void ErrorReporter::report(const Error& err, const char* file, int line) {
  const FormatArg arg(err);
  MutexLock lock(mu_);
  if (any_) {
    const Duration passed = clock_.since(last_);
    // Sleeps with mu_ held, so concurrent reporters queue behind this one and are spaced too.
    if (passed < kMinInterval) clock_.sleep(kMinInterval - passed);
  }
  log::logf(log::Severity::kError, file, file ? line : 1, "%v", {&arg, 1});
  last_ = clock_.monotonicNow();
  any_ = true;
}

ErrorReporter& errorReporter() {
  static ErrorReporter* reporter = new ErrorReporter(realClock());
  return *reporter;
}

}  // namespace ds
