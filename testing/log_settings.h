// Logger settings for the length of a scope. The constructor puts the given settings in force (as
// the program's start-up does with its command line); the destructor writes out and closes the log
// files opened meanwhile, ends the flush task and puts back the settings that were in force before,
// clock included. A test's fake clock therefore outlives every use the logger makes of it as long as
// the clock is declared before the guard.
//
//   ds::testing::FakeClock clock;
//   ds::log::Settings s;
//   s.toStderr = false;
//   s.logFile = dir + "/test.log";
//   s.clock = &clock;
//   ds::testing::ScopedLogSettings logSettings(s);
//
// Guards nest; each puts back what it found. Not thread-safe against lines written while it is
// made or ends: join the threads that log first.
#pragma once

#include <ostream>

#include "logging/config.h"
#include "logging/log.h"

namespace ds::testing {

// Sets the verbosity for its lifetime and restores the previous one.
//   ds::testing::VerbosityGuard v(5);
class VerbosityGuard {
 public:
  explicit VerbosityGuard(int v) : previous_(log::setVerbosity(v)) {}
  ~VerbosityGuard() { log::setVerbosity(previous_); }
  VerbosityGuard(const VerbosityGuard&) = delete;
  VerbosityGuard& operator=(const VerbosityGuard&) = delete;

 private:
  int previous_;
};

class ScopedLogSettings {
 public:
  // Fails the test if `settings` is not accepted (an invalid vmodule or back trace setting).
  explicit ScopedLogSettings(const log::Settings& settings);
  ~ScopedLogSettings();
  ScopedLogSettings(const ScopedLogSettings&) = delete;
  ScopedLogSettings& operator=(const ScopedLogSettings&) = delete;

  // Puts other settings in force for the rest of the scope; the files of the current ones are
  // written out and closed first. Fails the test if `settings` is not accepted.
  void apply(const log::Settings& settings);

 private:
  log::Settings previous_;
};

}  // namespace ds::testing

namespace ds::log {
// How a failed expectation shows a Settings value (found by argument-dependent lookup).
void PrintTo(const Settings& settings, std::ostream* os);
}  // namespace ds::log
