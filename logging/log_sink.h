// Where the logger's lines go: standard error and the log files, under one lock. Internal to
// logging/log.cpp and its neighbours; the public face is logging/log.h.
//
// Locking: `Logger::mu` guards the settings in force and the open files; it is held while a line
// is written, so lines never interleave. The flush task sleeps under a mutex of its own. Header
// switches and the clock are also kept in atomics, read without a lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "logging/config.h"
#include "logging/log.h"

namespace ds::log {

// Writes all of `data` to standard error, ignoring failures (there is nowhere to report them).
void writeStderr(std::string_view data);
// The file name of `path`, without its directories.
std::string_view baseName(std::string_view path);
// Local time, remembered per thread for the current second: localtime_r is the costly part of a
// header and most lines of a busy second share it.
void localTime(std::time_t secs, std::tm* out);

// One open log file with its write buffer. Owned by the Logger, used under its lock.
struct LogFile {
  int fd = -1;
  std::string path;
  uint64_t size = 0;  // bytes in the file, counting the buffered ones
  std::string pending;

  ~LogFile();
  Error flush();
  Error write(std::string_view data);
};

// The text settings, parsed. Both parsers' error texts are what the command line prints after
// "invalid value ... : "; the command line checks its values with them and apply() installs them.
struct VmoduleItem {
  std::string pattern;
  bool literal;  // no wildcard: compared as it is
  int level;
};
Result<std::vector<VmoduleItem>> parseVmodule(std::string_view spec);  // vmodule.cpp
// Makes `items` the vmodule list in force; every call site asks again.
void installVmodule(std::vector<VmoduleItem> items);
struct BacktraceSite {
  std::string file;  // empty: no back traces
  int line = 0;
};
Result<BacktraceSite> parseBacktraceAt(std::string_view spec);  // log.cpp

class Logger {
 public:
  // Header switches and the clock, as in `settings`, for reading without the lock.
  std::atomic<bool> addDirHeader{false};
  std::atomic<bool> skipHeaders{false};
  std::atomic<Clock*> clock{&realClock()};
  std::atomic<bool> backtraceActive{false};

  Mutex mu;
  // The settings last applied (the verbosity and vmodule list in force live in vmodule.cpp).
  Settings settings GUARDED_BY(mu);
  BacktraceSite backtrace GUARDED_BY(mu);
  std::unique_ptr<LogFile> single GUARDED_BY(mu);                      // the log_file file
  std::unique_ptr<LogFile> bySeverity[kNumSeverities] GUARDED_BY(mu);  // one file per severity
  std::thread flusher GUARDED_BY(mu);  // the 5-second flush task, started with the first file

  Mutex flusherMu;
  // Each flush task runs until this number moves past the one it started with; a task started
  // after a stop gets the new number, so a stop never reaches the wrong task.
  uint64_t flusherRun GUARDED_BY(flusherMu) = 0;
  std::condition_variable flusherWake;

  Clock& currentClock() { return *clock.load(std::memory_order_acquire); }

  // Writes one complete line (header, message, newline) to its destinations.
  void write(Severity s, std::string_view line) EXCLUDES(mu);
  void writeLocked(Severity s, std::string_view line) REQUIRES(mu);
  // Writes `text` to standard error and appends it to every open file (the fatal stack dump).
  void writeEverywhereLocked(std::string_view text) REQUIRES(mu);
  Error flushLocked() REQUIRES(mu);
  // A log file could not be created or written: say why and end the process with status 2.
  [[noreturn]] void failLocked(const Error& err, std::string_view unwrittenLine) REQUIRES(mu);
  // Writes out and closes every open file, ending the flush task: the caller wakes the task
  // (flusherWake) after releasing the lock and joins the thread returned.
  [[nodiscard]] std::thread closeFilesLocked() REQUIRES(mu) EXCLUDES(flusherMu);

 private:
  std::string fileHeaderLocked(Time created) REQUIRES(mu);
  Result<std::unique_ptr<LogFile>> openSingleLocked(bool truncate) REQUIRES(mu);
  Result<std::unique_ptr<LogFile>> createSeverityFileLocked(Severity s) REQUIRES(mu);
  void startedFileLocked(LogFile& f) REQUIRES(mu);
  void startFlusherLocked() REQUIRES(mu) EXCLUDES(flusherMu);
  // The background flush: every 5 seconds (of the logger's clock) the buffers are written out. It
  // sleeps under a mutex of its own, so that waking it never waits for a write in progress.
  void flushLoop(uint64_t run) EXCLUDES(mu, flusherMu);
};

// The process's logger; never destroyed, since threads may log during exit.
Logger& logger();

// This process's id, read once, for line headers and log file names.
int processId();

}  // namespace ds::log
