/*
 * Swaps the logger's settings for a scope and puts the earlier ones back at its end. Rejected
 * settings are reported as non-fatal test failures, so the test runs on.
 */
#include "testing/log_settings.h"

#include <gtest/gtest.h>

namespace ds::testing {

// The initializer reads the settings in force before the body replaces them; in the other order
// the destructor would put back the wrong ones.
ScopedLogSettings::ScopedLogSettings(const log::Settings& settings) : previous_(log::settings()) {
  apply(settings);
}

ScopedLogSettings::~ScopedLogSettings() {
  if (Error err = log::apply(previous_)) {
    ADD_FAILURE() << "the previous logger settings were not accepted back: " << err.message();
  }
}

void ScopedLogSettings::apply(const log::Settings& settings) {
  if (Error err = log::apply(settings)) {
    ADD_FAILURE() << "logger settings not accepted: " << err.message();
  }
}

}  // namespace ds::testing

// The qualified name ties this to the declaration in the header: a signature that differs does not
// compile. The clock is printed as an address.
void ds::log::PrintTo(const Settings& s, std::ostream* os) {
  *os << "{toStderr " << s.toStderr << ", alsoToStderr " << s.alsoToStderr << ", stderrThreshold "
      << s.stderrThreshold << ", logDir \"" << s.logDir << "\", logFile \"" << s.logFile
      << "\", oneOutput " << s.oneOutput << ", skipLogHeaders " << s.skipLogHeaders
      << ", logFileMaxBytes " << s.logFileMaxBytes << ", severityFileMaxBytes "
      << s.severityFileMaxBytes << ", addDirHeader " << s.addDirHeader << ", skipHeaders "
      << s.skipHeaders << ", verbosity " << s.verbosity << ", vmodule \"" << s.vmodule
      << "\", backtraceAt \"" << s.backtraceAt << "\", clock " << static_cast<void*>(s.clock)
      << "}";
}
