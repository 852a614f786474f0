// The logger's settings. They form one value, `Settings`: the start-up code fills it from the
// command line (logging/flags.h) and puts it in force with apply(); tests apply settings of their
// own the same way and put the previous ones back afterwards. Every function is thread-safe; lines
// written concurrently with a change see either the old or the new value of each setting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "logging/log.h"

namespace ds::log {

inline constexpr uint64_t kMegabyte = 1024 * 1024;
inline constexpr uint64_t kDefaultMaxSizeMb = 1800;

// "INFO", "WARNING", "ERROR", "FATAL"; an out-of-range severity is "INFO".
const char* severityName(Severity s);
// A severity name in any letter case, or a decimal number. The error text is the parser's reason.
Result<int> parseSeverity(std::string_view text);

// Everything that decides where lines go and how they look. A default-constructed value is the
// logger's state before any setting: standard error only, verbosity 0, the real clock.
struct Settings {
  // Standard error and files (flags logtostderr, alsologtostderr, stderrthreshold). With files,
  // lines of severity number `stderrThreshold` and above also go to standard error.
  bool toStderr = true;
  bool alsoToStderr = false;
  int stderrThreshold = static_cast<int>(Severity::kError);

  // Log files (flags log_dir, log_file, one_output, skip_log_headers).
  std::string logDir;
  std::string logFile;
  bool oneOutput = false;
  bool skipLogHeaders = false;
  // The file named by `logFile` is started again before a write that would make it reach this many
  // bytes; 0 means never (flag log_file_max_size, which counts megabytes).
  uint64_t logFileMaxBytes = kDefaultMaxSizeMb * kMegabyte;
  // A per-severity file that a write would grow past this many bytes is closed and a new one, with
  // a new time stamp, started. No flag changes it.
  uint64_t severityFileMaxBytes = kDefaultMaxSizeMb * kMegabyte;

  // Header switches (flags add_dir_header, skip_headers).
  bool addDirHeader = false;
  bool skipHeaders = false;

  // The global verbosity (flag v; setVerbosity in logging/log.h changes it alone).
  int verbosity = 0;
  // "pattern=N,..." (flag vmodule); empty for none.
  std::string vmodule;
  // "file.ext:N" (flag log_backtrace_at); empty for none.
  std::string backtraceAt;

  // The clock for header times, file names, the 5-second flush task and the 10-second bound of
  // the fatal flush. Never null. It must stay alive while it is in force: the flush task sleeps on
  // it until the next apply(), which wakes and ends that task before it returns.
  Clock* clock = &realClock();

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The settings in force.
Settings settings();

// Puts `settings` in force as a whole. The lines buffered so far are first written to their files,
// the open files are closed and the flush task is ended, so the next line opens files by the new
// settings and nothing uses the previous clock once this returns. A file that cannot be written
// ends the process with status 2, as everywhere in the logger. An invalid `vmodule` or
// `backtraceAt` changes nothing; the error text is what the command line prints after
// "invalid value ... : ".
Error apply(const Settings& settings);

// The program name used in log file names (last path element of `argv0`).
void setProgramName(std::string_view argv0);
std::string programName();
// Host name cut at the first "." ("unknownhost" if unreadable); user name ("unknownuser").
const std::string& hostName();
const std::string& userName();

// Sees the message text (without header and trailing newline) of every line written while it is
// registered, with the verbosity level it was written at (0 for lines that are not verbose).
// Called outside the logger's lock, possibly from many threads at once.
class LineObserver {
 public:
  virtual ~LineObserver() = default;
  virtual void onLine(Severity severity, int verbosity, std::string_view message) = 0;
};
void addObserver(LineObserver* observer);
void removeObserver(LineObserver* observer);

}  // namespace ds::log
