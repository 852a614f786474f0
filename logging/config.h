// The logger's settings. The command line (logging/flags.h) sets them once at start-up; tests set
// them directly and put them back with resetForTesting(). Every function is thread-safe; lines
// written concurrently with a change see either the old or the new setting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "logging/log.h"

namespace ds::log {

// "INFO", "WARNING", "ERROR", "FATAL"; an out-of-range severity is "INFO".
const char* severityName(Severity s);
// A severity name in any letter case, or a decimal number. The error text is the parser's reason.
Result<int> parseSeverity(std::string_view text);

// Standard error and files (flags logtostderr, alsologtostderr, stderrthreshold).
void setToStderr(bool on);
void setAlsoToStderr(bool on);
// Lines of this severity number and above also go to standard error when writing to files.
void setStderrThreshold(int severity);

// Log files (flags log_dir, log_file, log_file_max_size, one_output, skip_log_headers). A change
// applies to files opened afterwards.
void setLogDir(std::string dir);
void setLogFile(std::string path);
void setLogFileMaxSizeMb(uint64_t megabytes);
void setOneOutput(bool on);
void setSkipLogHeaders(bool on);

// Header switches (flags add_dir_header, skip_headers).
void setAddDirHeader(bool on);
void setSkipHeaders(bool on);

// "pattern=N,..." (flag vmodule). Clears every call site's remembered answer. On error nothing
// changes; the error text is what the command line prints after "invalid value ... : ".
Error setVmodule(std::string_view spec);
// "file.ext:N", or empty to clear (flag log_backtrace_at). Same error convention.
Error setBacktraceAt(std::string_view spec);

// The program name used in log file names (last path element of `argv0`).
void setProgramName(std::string_view argv0);
std::string programName();
// Host name cut at the first "." ("unknownhost" if unreadable); user name ("unknownuser").
const std::string& hostName();
const std::string& userName();

// The clock for header times, file names, the 5-second flush task and the 10-second bound of the
// fatal flush. Must outlive its use: the flush task sleeps on it, so a test destroys its clock only
// after resetForTesting(), which returns to the real clock.
void setClock(Clock& clock);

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

// Tests only: the size (bytes) at which a per-severity file is closed and a new one started
// (normally 1800 MB).
void setSeverityFileMaxBytesForTesting(uint64_t bytes);
// Tests only: flushes and closes all files, stops the flush task and restores every default
// (verbosity 0, no vmodule, standard error only, real clock). Observers stay registered.
void resetForTesting();

}  // namespace ds::log
