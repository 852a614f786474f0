// Records the logger's lines for assertions in tests. While a LogCapture is alive, every line
// written by any thread is recorded with its severity, verbosity level and message text (no
// header, no trailing newline); the lines still go to their normal destinations. With no capture
// alive the logger behaves exactly as without this file.
//
//   ds::testing::LogCapture capture;
//   runTheCode();
//   EXPECT_TRUE(capture.contains(ds::log::Severity::kWarning, "could not find node for volume:
//   pv-1"));
//
// Thread-safe. Several captures may be alive at once; each sees every line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "logging/config.h"
#include "logging/log.h"

namespace ds::testing {

class LogCapture final : public log::LineObserver {
 public:
  struct Line {
    log::Severity severity;
    std::string message;
    int verbosity = 0;  // the level of a VLOG line; 0 for every other line
  };

  LogCapture();
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // A copy of the lines recorded so far, in the order they were written.
  std::vector<Line> lines() const;
  // Whether some line of `severity` contains `text` (a substring of its message).
  bool contains(log::Severity severity, std::string_view text) const;
  // Whether some line of any severity contains `text`.
  bool contains(std::string_view text) const;
  // Whether some info line written at exactly verbosity `level` contains `text`. A line moved to
  // another level (or from VLOG to a plain info line, level 0) does not match.
  bool containsVerbose(int level, std::string_view text) const;
  // How many lines of `severity` contain `text`.
  size_t count(log::Severity severity, std::string_view text) const;
  void clear();

  void onLine(log::Severity severity, int verbosity, std::string_view message) override;

 private:
  mutable Mutex mu_;
  std::vector<Line> lines_ GUARDED_BY(mu_);
};

}  // namespace ds::testing
