#include "logging/error_reporter.h"

#include "logging/log.h"

namespace ds {

void ErrorReporter::report(const Error& err, const char* file, int line) {
  const FormatArg arg(err);
  log::logf(log::Severity::kError, file, file ? line : 1, "%v", {&arg, 1});
  std::lock_guard<std::mutex> g(mu_);
  Time now = clock_.now();
  if (any_ && now - last_ < kMinInterval) {
    clock_.sleep(kMinInterval - (now - last_));
    now = clock_.now();
  }
  last_ = now;
  any_ = true;
}

ErrorReporter& errorReporter() {
  static ErrorReporter* reporter = new ErrorReporter(realClock());
  return *reporter;
}

}  // namespace ds
