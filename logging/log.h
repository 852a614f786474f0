// The process-wide levelled logger. Every module writes its lines through these macros:
//
//   LOG_INFO("creating backing directory: %v", path);
//   LOG_WARNING("could not find node for volume: %s", name);
//   VLOG(4, "claim %q is already bound", key);     // only when verbosity admits 4
//   LOG_FATAL("cannot build client: %v", err);     // never returns; exit status 255
//
// Formats use ds::format's placeholders. A line is assembled in a buffer of its own (header by
// hand, message by ds::format) and written whole under the logger's single lock, so lines of
// concurrent threads never interleave. Where lines go (standard error or log files) and the header
// switches are set from the command line (logging/flags.h) or logging/config.h.
//
// A suppressed VLOG costs one relaxed atomic load and a compare: its arguments are not evaluated,
// nothing is formatted and no lock is taken. With a vmodule setting in force, each call site
// remembers its answer until the next vmodule setting.
//
// Thread-safe throughout.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/format.h"

namespace ds::log {

enum class Severity { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };
inline constexpr int kNumSeverities = 4;

// Formats `fmt` with `args` and writes one line of severity `s` from call site file:line (`file`
// may be null: the header then shows "???":1). kFatal never returns: after the line come the stacks
// of all threads, a bounded flush and exit status 255.
void logf(Severity s, const char* file, int line, std::string_view fmt,
          std::span<const FormatArg> args);
// An info line of verbosity `level` (what VLOG writes once the level is admitted); observers see
// the level, the output does not differ from logf's.
void vlogf(int level, const char* file, int line, std::string_view fmt,
           std::span<const FormatArg> args);
// Writes `message` as it is (a newline is appended unless present).
void logMessage(Severity s, const char* file, int line, std::string_view message);
[[noreturn]] void fatalf(const char* file, int line, std::string_view fmt,
                         std::span<const FormatArg> args);

// The remembered vmodule answer of one VLOG call site. Zero-initialised statics only.
struct VerboseSite {
  // (vmodule generation << 32) | level the vmodule list grants this file; generation 0 = unknown.
  std::atomic<uint64_t> cached{0};
};

namespace detail {
extern std::atomic<int> gVerbosity;
extern std::atomic<bool> gVmoduleActive;
bool vmoduleEnabled(int level, const char* file, VerboseSite* site);
}  // namespace detail

// Whether a verbose line of `level` from `file` is written: the global verbosity admits it, or the
// first vmodule pattern matching the file's base name (without extension) grants at least `level`.
inline bool verboseEnabled(int level, const char* file, VerboseSite* site) {
  if (level <= detail::gVerbosity.load(std::memory_order_relaxed)) return true;
  if (!detail::gVmoduleActive.load(std::memory_order_relaxed)) return false;
  return detail::vmoduleEnabled(level, file, site);
}

// The global verbosity (flag -v). setVerbosity returns the previous value.
int verbosity();
int setVerbosity(int v);

// Writes out the buffered lines of all open log files.
void flush();

namespace detail {
template <class... A>
void logFormat(Severity s, const char* file, int line, std::string_view fmt, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    logf(s, file, line, fmt, {});
  } else {
    const FormatArg list[] = {FormatArg(a)...};
    logf(s, file, line, fmt, list);
  }
}
template <class... A>
void vlogFormat(int level, const char* file, int line, std::string_view fmt, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    vlogf(level, file, line, fmt, {});
  } else {
    const FormatArg list[] = {FormatArg(a)...};
    vlogf(level, file, line, fmt, list);
  }
}
template <class... A>
[[noreturn]] void fatalFormat(const char* file, int line, std::string_view fmt, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    fatalf(file, line, fmt, {});
  } else {
    const FormatArg list[] = {FormatArg(a)...};
    fatalf(file, line, fmt, list);
  }
}
template <class... A>
void logConcat(Severity s, const char* file, int line, const A&... a) {
  logMessage(s, file, line, ::ds::concat(a...));
}
}  // namespace detail

}  // namespace ds::log

#define LOG_INFO(fmt, ...)                                                     \
  ::ds::log::detail::logFormat(::ds::log::Severity::kInfo, __FILE__, __LINE__, \
                               (fmt)__VA_OPT__(, ) __VA_ARGS__)
#define LOG_WARNING(fmt, ...)                                                     \
  ::ds::log::detail::logFormat(::ds::log::Severity::kWarning, __FILE__, __LINE__, \
                               (fmt)__VA_OPT__(, ) __VA_ARGS__)
#define LOG_ERROR(fmt, ...)                                                     \
  ::ds::log::detail::logFormat(::ds::log::Severity::kError, __FILE__, __LINE__, \
                               (fmt)__VA_OPT__(, ) __VA_ARGS__)
#define LOG_FATAL(fmt, ...) \
  ::ds::log::detail::fatalFormat(__FILE__, __LINE__, (fmt)__VA_OPT__(, ) __VA_ARGS__)

// Plain lines: the arguments' default text forms concatenated, no format.
//   LOG_INFO_PLAIN("synced ", n, " claims");
#define LOG_INFO_PLAIN(...) \
  ::ds::log::detail::logConcat(::ds::log::Severity::kInfo, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_WARNING_PLAIN(...) \
  ::ds::log::detail::logConcat(::ds::log::Severity::kWarning, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_ERROR_PLAIN(...) \
  ::ds::log::detail::logConcat(::ds::log::Severity::kError, __FILE__, __LINE__, __VA_ARGS__)

// True when a VLOG(level, ...) at this place would be written; usable as an expression.
#define VLOG_IS_ON(level)                           \
  ::ds::log::verboseEnabled((level), __FILE__, [] { \
    static ::ds::log::VerboseSite ds_vlog_site_;    \
    return &ds_vlog_site_;                          \
  }())

#define VLOG(level, fmt, ...)                                                 \
  do {                                                                        \
    static ::ds::log::VerboseSite ds_vlog_site_;                              \
    if (::ds::log::verboseEnabled((level), __FILE__, &ds_vlog_site_)) {       \
      ::ds::log::detail::vlogFormat((level), __FILE__, __LINE__,              \
                                    (fmt)__VA_OPT__(, ) __VA_ARGS__);         \
    }                                                                         \
  } while (0)
