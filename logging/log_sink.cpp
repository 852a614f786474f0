#include "logging/log_sink.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/sys.h"
#include "logging/config.h"

namespace ds::log {

int processId() {
  static const int pid = static_cast<int>(::getpid());
  return pid;
}

namespace {

constexpr size_t kFileBufferSize = 256 * 1024;
constexpr Duration kFlushInterval = std::chrono::seconds(5);
constexpr const char* kLineFormatText =
    "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Writes all of `data` or returns the reason it could not.
Error writeFile(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorf("write %s: %s", path, std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

const char* compilerName() {
#if defined(__clang__)
  return "clang";
#else
  return "gcc";
#endif
}
const char* compilerVersion() { return __VERSION__; }

}  // namespace

void writeStderr(std::string_view data) { writeAll(STDERR_FILENO, data); }

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Local time, remembered per thread for the current second.
void localTime(std::time_t secs, std::tm* out) {
  thread_local std::time_t cachedSecs = -1;
  thread_local std::tm cached;
  if (secs != cachedSecs) {
    ::localtime_r(&secs, &cached);
    cachedSecs = secs;
  }
  *out = cached;
}

LogFile::~LogFile() {
  if (fd >= 0) ::close(fd);
}

Error LogFile::flush() {
  if (pending.empty()) return Error();
  Error err = writeFile(fd, path, pending);
  pending.clear();
  return err;
}

Error LogFile::write(std::string_view data) {
  if (pending.size() + data.size() > kFileBufferSize) RETURN_IF_ERROR(flush());
  size += data.size();
  if (data.size() >= kFileBufferSize) return writeFile(fd, path, data);
  pending.append(data);
  return Error();
}

void Logger::write(Severity s, std::string_view line) {
  MutexLock lock(mu);
  writeLocked(s, line);
}

void Logger::writeLocked(Severity s, std::string_view line) {
  const Settings& set = settings;
  if (set.toStderr) {
    writeStderr(line);
    return;
  }
  bool wroteStderr = false;
  if (set.alsoToStderr || static_cast<int>(s) >= set.stderrThreshold) {
    writeStderr(line);
    wroteStderr = true;
  }
  if (!set.logFile.empty()) {
    if (!single) {
      auto f = openSingleLocked(false);
      if (!f.ok()) failLocked(f.error(), wroteStderr ? std::string_view() : line);
      single = std::move(*f);
    }
    if (set.logFileMaxBytes > 0 && single->size + line.size() >= set.logFileMaxBytes) {
      if (Error err = single->flush()) failLocked(err, {});
      single.reset();
      auto f = openSingleLocked(true);
      if (!f.ok()) failLocked(f.error(), wroteStderr ? std::string_view() : line);
      single = std::move(*f);
    }
    if (Error err = single->write(line)) failLocked(err, {});
    return;
  }
  int sev = std::clamp(static_cast<int>(s), 0, kNumSeverities - 1);
  for (int i = sev; i >= 0; --i) {
    std::unique_ptr<LogFile>& f = bySeverity[i];
    if (f && f->size + line.size() > set.severityFileMaxBytes) {
      if (Error err = f->flush()) failLocked(err, {});
      f.reset();
    }
    if (!f) {
      auto created = createSeverityFileLocked(static_cast<Severity>(i));
      if (!created.ok()) failLocked(created.error(), wroteStderr ? std::string_view() : line);
      f = std::move(*created);
    }
    if (Error err = f->write(line)) failLocked(err, {});
    if (set.oneOutput) break;
  }
}

void Logger::writeEverywhereLocked(std::string_view text) {
  writeStderr(text);
  if (single) (void)single->write(text);
  for (auto& f : bySeverity) {
    if (f) (void)f->write(text);
  }
}

Error Logger::flushLocked() {
  Error first;
  if (single) {
    if (Error err = single->flush(); err && !first) first = err;
  }
  for (auto& f : bySeverity) {
    if (!f) continue;
    if (Error err = f->flush(); err && !first) first = err;
  }
  return first;
}

void Logger::failLocked(const Error& err, std::string_view unwrittenLine) {
  if (!unwrittenLine.empty()) writeStderr(unwrittenLine);
  writeStderr(format("log: exiting because of error: %s\n", err));
  (void)flushLocked();
  ::_exit(2);
}

std::string Logger::fileHeaderLocked(Time created) {
  if (settings.skipLogHeaders) return std::string();
  std::tm tm;
  localTime(std::chrono::system_clock::to_time_t(created), &tm);
  char when[64];
  std::snprintf(when, sizeof when, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = format("Log file created at: %s\n", when);
  out += format("Running on machine: %s\n", hostName());
  out += format("Binary: Built with %s %s for %s/%s\n", compilerName(), compilerVersion(),
                "linux", platformArchitecture());
  out += kLineFormatText;
  return out;
}

Result<std::unique_ptr<LogFile>> Logger::openSingleLocked(bool truncate) {
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  const std::string& path = settings.logFile;
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    return errorf("log: unable to create log: %v",
                  errorf("open %s: %s", path, std::strerror(errno)));
  }
  auto f = std::make_unique<LogFile>();
  f->fd = fd;
  f->path = path;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) f->size = static_cast<uint64_t>(st.st_size);
  startedFileLocked(*f);
  return f;
}

Result<std::unique_ptr<LogFile>> Logger::createSeverityFileLocked(Severity s) {
  std::vector<std::string> dirs;
  if (!settings.logDir.empty()) dirs.push_back(settings.logDir);
  std::string tmp = getEnv("TMPDIR");
  dirs.push_back(tmp.empty() ? "/tmp" : tmp);
  if (dirs.empty()) return newError("log: no log dirs");

  Time created = currentClock().now();
  std::tm tm;
  localTime(std::chrono::system_clock::to_time_t(created), &tm);
  const char* sevName = severityName(s);
  char name[512];
  std::snprintf(name, sizeof name, "%s.%s.%s.log.%s.%04d%02d%02d-%02d%02d%02d.%d",
                programName().c_str(), hostName().c_str(), userName().c_str(), sevName,
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                processId());
  Error last;
  for (const std::string& dir : dirs) {
    std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      last = errorf("open %s: %s", path, std::strerror(errno));
      continue;
    }
    std::string link = dir + "/" + programName() + "." + sevName;
    ::unlink(link.c_str());
    (void)::symlink(name, link.c_str());
    auto f = std::make_unique<LogFile>();
    f->fd = fd;
    f->path = path;
    std::string header = fileHeaderLocked(created);
    f->pending = header;
    f->size = header.size();
    startFlusherLocked();
    return f;
  }
  return errorf("log: cannot create log: %v", last);
}

void Logger::startedFileLocked(LogFile& f) {
  std::string header = fileHeaderLocked(currentClock().now());
  f.pending += header;
  f.size += header.size();
  startFlusherLocked();
}

void Logger::startFlusherLocked() {
  if (flusher.joinable()) return;
  uint64_t run;
  {
    MutexLock lock(flusherMu);
    run = flusherRun;
  }
  flusher = std::thread([this, run] { flushLoop(run); });
}

void Logger::flushLoop(uint64_t run) {
  for (;;) {
    {
      MutexLock lock(flusherMu);
      currentClock().waitFor(lock.native(), flusherWake, kFlushInterval, [this, run] {
        flusherMu.assertHeld();
        return flusherRun != run;
      });
      if (flusherRun != run) return;
    }
    MutexLock lock(mu);
    if (Error err = flushLocked()) failLocked(err, {});
  }
}

std::thread Logger::closeFilesLocked() {
  if (Error err = flushLocked()) failLocked(err, {});
  single.reset();
  for (auto& f : bySeverity) f.reset();
  {
    MutexLock lock(flusherMu);
    ++flusherRun;
  }
  return std::move(flusher);
}

Logger& logger() {
  static Logger* l = new Logger();  // never destroyed: threads may log during exit
  return *l;
}

}  // namespace ds::log
