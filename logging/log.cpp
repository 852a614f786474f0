// The logger's engine: line assembly, verbosity, and the routing of whole lines to standard error
// and log files under one lock.
//
// Locking: `Logger::mu` guards the output settings and the open files; it is held while a line is
// written, so lines never interleave. The vmodule list has its own mutex, taken only when a call
// site has not yet remembered its answer. Header switches, verbosity and the clock are atomics read
// without a lock.
#include "logging/log.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sys.h"
#include "logging/config.h"
#include "logging/flags.h"
#include "logging/stacktrace.h"

namespace ds::log {

namespace detail {
std::atomic<int> gVerbosity{0};
std::atomic<bool> gVmoduleActive{false};
}  // namespace detail

namespace {

constexpr size_t kFileBufferSize = 256 * 1024;
constexpr uint64_t kMegabyte = 1024 * 1024;
constexpr uint64_t kDefaultMaxSizeMb = 1800;
constexpr Duration kFlushInterval = std::chrono::seconds(5);
constexpr Duration kFatalFlushBound = std::chrono::seconds(10);
constexpr const char* kLineFormatText =
    "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";

const int kPid = static_cast<int>(::getpid());

// ---------------------------------------------------------------------------------------------
// Small helpers.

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

void writeStderr(std::string_view data) { writeAll(STDERR_FILENO, data); }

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

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The last directory and the file name: "dirsmith/provisioner.cpp".
std::string_view dirAndBaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return path;
  size_t prev = path.rfind('/', slash - 1);
  return prev == std::string_view::npos ? path : path.substr(prev + 1);
}

std::string_view withoutExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Local time, remembered per thread for the current second: localtime_r is the costly part of a
// header and most lines of a busy second share it.
void localTime(std::time_t secs, std::tm* out) {
  thread_local std::time_t cachedSecs = -1;
  thread_local std::tm cached;
  if (secs != cachedSecs) {
    ::localtime_r(&secs, &cached);
    cachedSecs = secs;
  }
  *out = cached;
}

using flags::parseInt;

// ---------------------------------------------------------------------------------------------
// vmodule.

struct VmoduleItem {
  std::string pattern;
  bool literal;
  int level;
};

std::mutex gVmoduleMu;
std::vector<VmoduleItem> gVmodule;            // guarded by gVmoduleMu
std::atomic<uint32_t> gVmoduleGeneration{1};  // written under gVmoduleMu

const Error& vmoduleSyntaxError() {
  static const Error e = newError("syntax error: expect comma-separated list of filename=N");
  return e;
}

// The level the vmodule list grants `file`; INT_MIN when no pattern matches.
int vmoduleLevelLocked(std::string_view file) {
  std::string name(withoutExtension(baseName(file)));
  for (const VmoduleItem& item : gVmodule) {
    bool match =
        item.literal ? item.pattern == name : ::fnmatch(item.pattern.c_str(), name.c_str(), 0) == 0;
    if (match) return item.level;
  }
  return INT_MIN;
}

// ---------------------------------------------------------------------------------------------
// Process facts.

std::string cutHost(Result<std::string> host) {
  if (!host.ok() || host->empty()) return "unknownhost";
  std::string h = *host;
  size_t dot = h.find('.');
  if (dot != std::string::npos) h.resize(dot);
  return h.empty() ? "unknownhost" : h;
}

// ---------------------------------------------------------------------------------------------
// Log files.

// One open log file with its write buffer. Owned by the Logger, used under its lock.
struct LogFile {
  int fd = -1;
  std::string path;
  uint64_t size = 0;  // bytes in the file, counting the buffered ones
  std::string pending;

  ~LogFile() {
    if (fd >= 0) ::close(fd);
  }
  Error flush() {
    if (pending.empty()) return Error();
    Error err = writeFile(fd, path, pending);
    pending.clear();
    return err;
  }
  Error write(std::string_view data) {
    if (pending.size() + data.size() > kFileBufferSize) {
      if (Error err = flush()) return err;
    }
    size += data.size();
    if (data.size() >= kFileBufferSize) return writeFile(fd, path, data);
    pending.append(data);
    return Error();
  }
};

struct Observers {
  std::mutex mu;
  std::vector<LineObserver*> list;  // guarded by mu
  std::atomic<int> count{0};
};

Observers& observers() {
  static Observers* o = new Observers();  // never destroyed: lines may be written during exit
  return *o;
}

class Logger {
 public:
  // Header switches and the clock: read without the lock.
  std::atomic<bool> addDirHeader{false};
  std::atomic<bool> skipHeaders{false};
  std::atomic<Clock*> clock{&realClock()};
  std::atomic<bool> backtraceActive{false};

  std::mutex mu;
  // State below is guarded by mu.
  bool toStderr = true;
  bool alsoToStderr = false;
  int stderrThreshold = static_cast<int>(Severity::kError);
  std::string logDir;
  std::string logFile;
  uint64_t logFileMaxSizeMb = kDefaultMaxSizeMb;
  bool oneOutput = false;
  bool skipLogHeaders = false;
  uint64_t severityFileMaxBytes = kDefaultMaxSizeMb * kMegabyte;
  std::string backtraceFile;
  int backtraceLine = 0;
  std::unique_ptr<LogFile> single;                      // the log_file file
  std::unique_ptr<LogFile> bySeverity[kNumSeverities];  // one file per severity
  std::thread flusher;  // the 5-second flush task, started with the first file

  std::mutex flusherMu;
  bool flusherStop = false;  // guarded by flusherMu
  std::condition_variable flusherWake;

  Clock& currentClock() { return *clock.load(std::memory_order_acquire); }

  // Writes one complete line (header, message, newline) to its destinations.
  void write(Severity s, std::string_view line) {
    std::lock_guard<std::mutex> g(mu);
    writeLocked(s, line);
  }

  void writeLocked(Severity s, std::string_view line) {
    if (toStderr) {
      writeStderr(line);
      return;
    }
    bool wroteStderr = false;
    if (alsoToStderr || static_cast<int>(s) >= stderrThreshold) {
      writeStderr(line);
      wroteStderr = true;
    }
    if (!logFile.empty()) {
      if (!single) {
        auto f = openSingleLocked(false);
        if (!f.ok()) failLocked(f.error(), wroteStderr ? std::string_view() : line);
        single = std::move(*f);
      }
      const uint64_t max =
          logFileMaxSizeMb > UINT64_MAX / kMegabyte ? 0 : logFileMaxSizeMb * kMegabyte;
      if (max > 0 && single->size + line.size() >= max) {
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
      if (f && f->size + line.size() > severityFileMaxBytes) {
        if (Error err = f->flush()) failLocked(err, {});
        f.reset();
      }
      if (!f) {
        auto created = createSeverityFileLocked(static_cast<Severity>(i));
        if (!created.ok()) failLocked(created.error(), wroteStderr ? std::string_view() : line);
        f = std::move(*created);
      }
      if (Error err = f->write(line)) failLocked(err, {});
      if (oneOutput) break;
    }
  }

  // Writes `text` to standard error and appends it to every open file (the fatal stack dump).
  void writeEverywhereLocked(std::string_view text) {
    writeStderr(text);
    if (single) (void)single->write(text);
    for (auto& f : bySeverity) {
      if (f) (void)f->write(text);
    }
  }

  Error flushLocked() {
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

  // A log file could not be created or written: say why and end the process with status 2.
  [[noreturn]] void failLocked(const Error& err, std::string_view unwrittenLine) {
    if (!unwrittenLine.empty()) writeStderr(unwrittenLine);
    writeStderr(format("log: exiting because of error: %s\n", err));
    (void)flushLocked();
    ::_exit(2);
  }

  std::string fileHeaderLocked(Time created) {
    if (skipLogHeaders) return std::string();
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

  static const char* compilerName() {
#if defined(__clang__)
    return "clang";
#else
    return "gcc";
#endif
  }
  static const char* compilerVersion() { return __VERSION__; }

  Result<std::unique_ptr<LogFile>> openSingleLocked(bool truncate) {
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    int fd = ::open(logFile.c_str(), flags, 0666);
    if (fd < 0) {
      return errorf("log: unable to create log: %v",
                    errorf("open %s: %s", logFile, std::strerror(errno)));
    }
    auto f = std::make_unique<LogFile>();
    f->fd = fd;
    f->path = logFile;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) f->size = static_cast<uint64_t>(st.st_size);
    startedFileLocked(*f);
    return f;
  }

  Result<std::unique_ptr<LogFile>> createSeverityFileLocked(Severity s) {
    std::vector<std::string> dirs;
    if (!logDir.empty()) dirs.push_back(logDir);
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
                  kPid);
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

  void startedFileLocked(LogFile& f) {
    std::string header = fileHeaderLocked(currentClock().now());
    f.pending += header;
    f.size += header.size();
    startFlusherLocked();
  }

  void startFlusherLocked() {
    if (flusher.joinable()) return;
    {
      std::lock_guard<std::mutex> g(flusherMu);
      flusherStop = false;
    }
    flusher = std::thread([this] { flushLoop(); });
  }

  // The background flush: every 5 seconds (of the logger's clock) the buffers are written out. It
  // sleeps under a mutex of its own, so that waking it never waits for a write in progress.
  void flushLoop() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(flusherMu);
        currentClock().waitFor(lk, flusherWake, kFlushInterval, [this] { return flusherStop; });
        if (flusherStop) return;
      }
      std::lock_guard<std::mutex> g(mu);
      if (Error err = flushLocked()) failLocked(err, {});
    }
  }

  void stopFlusher() {
    std::thread t;
    {
      std::lock_guard<std::mutex> g(mu);
      t = std::move(flusher);
    }
    if (!t.joinable()) return;
    {
      std::lock_guard<std::mutex> g(flusherMu);
      flusherStop = true;
    }
    flusherWake.notify_all();
    t.join();
  }
};

Logger& logger() {
  static Logger* l = new Logger();  // never destroyed: threads may log during exit
  return *l;
}

// Header columns: "Lmmdd hh:mm:ss.uuuuuu ppppppp file:line] ".
void appendHeader(std::string& out, Severity s, const char* file, int line, Time when) {
  Logger& lg = logger();
  using namespace std::chrono;
  const auto sinceEpoch = when.time_since_epoch();
  const auto secs = floor<seconds>(sinceEpoch);
  const int micros = static_cast<int>(duration_cast<microseconds>(sinceEpoch - secs).count());
  std::tm tm;
  localTime(static_cast<std::time_t>(secs.count()), &tm);

  char buf[32];
  int sev = static_cast<int>(s);
  buf[0] = (sev >= 0 && sev < kNumSeverities) ? "IWEF"[sev] : 'I';
  put2(buf + 1, tm.tm_mon + 1);
  put2(buf + 3, tm.tm_mday);
  buf[5] = ' ';
  put2(buf + 6, tm.tm_hour);
  buf[8] = ':';
  put2(buf + 9, tm.tm_min);
  buf[11] = ':';
  put2(buf + 12, tm.tm_sec);
  buf[14] = '.';
  for (int i = 20, v = micros; i >= 15; --i, v /= 10) buf[i] = static_cast<char>('0' + v % 10);
  buf[21] = ' ';
  int pid = kPid % 10000000;
  int i = 28;
  do {
    buf[i--] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0 && i >= 22);
  while (i >= 22) buf[i--] = ' ';
  buf[29] = ' ';
  out.append(buf, 30);

  if (file == nullptr) {
    out += "???:1] ";
    return;
  }
  out += lg.addDirHeader.load(std::memory_order_relaxed) ? dirAndBaseName(file) : baseName(file);
  out.push_back(':');
  char num[16];
  auto [end, ec] = std::to_chars(num, num + sizeof num, line);
  out.append(num, static_cast<size_t>(end - num));
  out += "] ";
}

bool backtraceWanted(const char* file, int line) {
  Logger& lg = logger();
  if (!lg.backtraceActive.load(std::memory_order_relaxed) || file == nullptr) return false;
  std::lock_guard<std::mutex> g(lg.mu);
  return line == lg.backtraceLine && baseName(file) == lg.backtraceFile;
}

// A per-thread line buffer, so most lines allocate nothing beyond their formatted message. A line
// logged while formatting another (a value whose text logs) gets a buffer of its own.
struct LineBuffer {
  std::string text;
  bool busy = false;
};

class BufferLease {
 public:
  BufferLease() {
    thread_local LineBuffer tl;
    if (!tl.busy) {
      tl.busy = true;
      owner_ = &tl;
      buf_ = &tl.text;
      buf_->clear();
    } else {
      buf_ = &local_;
    }
  }
  ~BufferLease() {
    if (owner_) {
      if (owner_->text.capacity() > 64 * 1024) std::string().swap(owner_->text);
      owner_->busy = false;
    }
  }
  std::string& get() { return *buf_; }

 private:
  LineBuffer* owner_ = nullptr;
  std::string* buf_;
  std::string local_;
};

// Assembles the line (header, message, optional back trace, newline) into `out`; returns where the
// message starts.
__attribute__((noinline)) size_t assemble(std::string& out, Severity s, const char* file, int line,
                                          std::string_view msg) {
  Logger& lg = logger();
  if (!lg.skipHeaders.load(std::memory_order_relaxed)) {
    appendHeader(out, s, file, line, lg.currentClock().now());
  }
  size_t start = out.size();
  out.append(msg);
  if (backtraceWanted(file, line)) {
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    out += currentStack(2);  // from the caller of emit()
  }
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return start;
}

void notifyObservers(Severity s, std::string_view msg, int verbosity = 0) {
  Observers& o = observers();
  if (o.count.load(std::memory_order_acquire) == 0) return;
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  std::lock_guard<std::mutex> g(o.mu);
  for (LineObserver* obs : o.list) obs->onLine(s, verbosity, msg);
}

__attribute__((noinline)) void emit(Severity s, const char* file, int line, std::string_view msg,
                                    int verbosity = 0) {
  BufferLease lease;
  std::string& buf = lease.get();
  assemble(buf, s, file, line, msg);
  logger().write(s, buf);
  notifyObservers(s, msg, verbosity);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lines.

void logf(Severity s, const char* file, int line, std::string_view fmt,
          std::span<const FormatArg> args) {
  if (s == Severity::kFatal) fatalf(file, line, fmt, args);
  emit(s, file, line, formatArgs(fmt, args));
}

void vlogf(int level, const char* file, int line, std::string_view fmt,
           std::span<const FormatArg> args) {
  emit(Severity::kInfo, file, line, formatArgs(fmt, args), level);
}

void logMessage(Severity s, const char* file, int line, std::string_view message) {
  if (s == Severity::kFatal) {
    const FormatArg arg(message);
    fatalf(file, line, "%s", {&arg, 1});
  }
  emit(s, file, line, message);
}

void fatalf(const char* file, int line, std::string_view fmt, std::span<const FormatArg> args) {
  static std::atomic<bool> ending{false};
  std::string msg = formatArgs(fmt, args);
  if (ending.exchange(true)) {
    // Another thread is already ending the process; this one writes its line and waits for that.
    emit(Severity::kFatal, file, line, msg);
    for (;;) ::pause();
  }
  Logger& lg = logger();
  {
    std::string buf;
    assemble(buf, Severity::kFatal, file, line, msg);
    std::lock_guard<std::mutex> g(lg.mu);
    lg.writeLocked(Severity::kFatal, buf);
  }
  notifyObservers(Severity::kFatal, msg);

  std::string stacks = allThreadStacks();
  {
    std::lock_guard<std::mutex> g(lg.mu);
    lg.writeEverywhereLocked(stacks);
  }

  // The flush runs on a thread of its own so that a stuck file (a full pipe, a hung NFS mount)
  // cannot keep the process alive past the bound.
  struct FlushState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto state = std::make_shared<FlushState>();
  std::thread([state, &lg] {
    {
      std::lock_guard<std::mutex> g(lg.mu);
      (void)lg.flushLocked();  // the process ends with 255 whatever the flush says
    }
    std::lock_guard<std::mutex> g(state->mu);
    state->done = true;
    state->cv.notify_all();
  }).detach();
  bool flushed;
  {
    std::unique_lock<std::mutex> lk(state->mu);
    flushed =
        lg.currentClock().waitFor(lk, state->cv, kFatalFlushBound, [&] { return state->done; });
  }
  if (!flushed) {
    writeStderr(format("log: flushing the log files took longer than %v\n", kFatalFlushBound));
  }
  ::_exit(255);
}

void flush() {
  Logger& lg = logger();
  std::lock_guard<std::mutex> g(lg.mu);
  if (Error err = lg.flushLocked()) lg.failLocked(err, {});
}

// ---------------------------------------------------------------------------------------------
// Verbosity.

int verbosity() { return detail::gVerbosity.load(std::memory_order_relaxed); }

int setVerbosity(int v) { return detail::gVerbosity.exchange(v, std::memory_order_relaxed); }

bool detail::vmoduleEnabled(int level, const char* file, VerboseSite* site) {
  uint32_t generation = gVmoduleGeneration.load(std::memory_order_acquire);
  uint64_t cached = site->cached.load(std::memory_order_acquire);
  int granted;
  if (static_cast<uint32_t>(cached >> 32) == generation) {
    granted = static_cast<int32_t>(static_cast<uint32_t>(cached));
  } else {
    std::lock_guard<std::mutex> g(gVmoduleMu);
    generation = gVmoduleGeneration.load(std::memory_order_relaxed);
    granted = file ? vmoduleLevelLocked(file) : INT_MIN;
    site->cached.store((uint64_t{generation} << 32) | static_cast<uint32_t>(granted),
                       std::memory_order_release);
  }
  return granted >= level;
}

Error setVmodule(std::string_view spec) {
  std::vector<VmoduleItem> items;
  size_t pos = 0;
  while (pos <= spec.size()) {
    size_t comma = spec.find(',', pos);
    std::string_view item =
        spec.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos || item.find('=', eq + 1) != std::string_view::npos ||
        eq == 0 || eq + 1 == item.size()) {
      return vmoduleSyntaxError();
    }
    auto n = parseInt(item.substr(eq + 1), INT32_MIN, INT32_MAX);
    if (!n.ok()) return vmoduleSyntaxError();
    if (*n < 0) return newError("negative value for vmodule level");
    if (*n == 0) continue;
    std::string pattern(item.substr(0, eq));
    bool literal = pattern.find_first_of("\\*?[]") == std::string::npos;
    items.push_back({std::move(pattern), literal, static_cast<int>(*n)});
  }
  std::lock_guard<std::mutex> g(gVmoduleMu);
  gVmodule = std::move(items);
  detail::gVmoduleActive.store(!gVmodule.empty(), std::memory_order_relaxed);
  uint32_t next = gVmoduleGeneration.load(std::memory_order_relaxed) + 1;
  if (next == 0) next = 1;  // 0 marks a call site that has no answer yet
  gVmoduleGeneration.store(next, std::memory_order_release);
  return Error();
}

Error setBacktraceAt(std::string_view spec) {
  Logger& lg = logger();
  if (spec.empty()) {
    std::lock_guard<std::mutex> g(lg.mu);
    lg.backtraceFile.clear();
    lg.backtraceLine = 0;
    lg.backtraceActive.store(false);
    return Error();
  }
  static const Error syntax =
      newError("syntax error: expect file.cpp:234 (a source file name, a colon, a line number)");
  size_t colon = spec.rfind(':');
  if (colon == std::string_view::npos) return syntax;
  std::string_view file = spec.substr(0, colon);
  if (file.find('.') == std::string_view::npos) return syntax;
  auto n = parseInt(spec.substr(colon + 1), INT32_MIN, INT32_MAX);
  if (!n.ok()) return syntax;
  if (*n < 1) return newError("negative or zero value for level");
  std::lock_guard<std::mutex> g(lg.mu);
  lg.backtraceFile = std::string(file);
  lg.backtraceLine = static_cast<int>(*n);
  lg.backtraceActive.store(true);
  return Error();
}

// ---------------------------------------------------------------------------------------------
// Settings.

const char* severityName(Severity s) {
  switch (s) {
    case Severity::kWarning:
      return "WARNING";
    case Severity::kError:
      return "ERROR";
    case Severity::kFatal:
      return "FATAL";
    default:
      return "INFO";
  }
}

Result<int> parseSeverity(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (int i = 0; i < kNumSeverities; ++i) {
    if (upper == severityName(static_cast<Severity>(i))) return i;
  }
  auto n = parseInt(text, INT32_MIN, INT32_MAX);
  if (!n.ok()) {
    return errorf("%q is neither a severity name (INFO, WARNING, ERROR, FATAL) nor a number", text);
  }
  return static_cast<int>(*n);
}

void setToStderr(bool on) {
  std::lock_guard<std::mutex> g(logger().mu);
  logger().toStderr = on;
}
void setAlsoToStderr(bool on) {
  std::lock_guard<std::mutex> g(logger().mu);
  logger().alsoToStderr = on;
}
void setStderrThreshold(int severity) {
  std::lock_guard<std::mutex> g(logger().mu);
  logger().stderrThreshold = severity;
}
void setLogDir(std::string dir) {
  std::lock_guard<std::mutex> g(logger().mu);
  logger().logDir = std::move(dir);
}
void setLogFile(std::string path) {
  std::lock_guard<std::mutex> g(logger().mu);
  logger().logFile = std::move(path);
}
void setLogFileMaxSizeMb(uint64_t megabytes) {
  std::lock_guard<std::mutex> g(logger().mu);
  logger().logFileMaxSizeMb = megabytes;
}
void setOneOutput(bool on) {
  std::lock_guard<std::mutex> g(logger().mu);
  logger().oneOutput = on;
}
void setSkipLogHeaders(bool on) {
  std::lock_guard<std::mutex> g(logger().mu);
  logger().skipLogHeaders = on;
}
void setAddDirHeader(bool on) { logger().addDirHeader.store(on); }
void setSkipHeaders(bool on) { logger().skipHeaders.store(on); }

namespace {
std::mutex gNameMu;
std::string& programNameStorage() {
  static std::string* name = new std::string(program_invocation_short_name);
  return *name;
}
}  // namespace

void setProgramName(std::string_view argv0) {
  std::lock_guard<std::mutex> g(gNameMu);
  programNameStorage() = std::string(baseName(argv0));
}

std::string programName() {
  std::lock_guard<std::mutex> g(gNameMu);
  return programNameStorage();
}

namespace {
// Taken once, when the process starts.
const std::string* const gHostName = new std::string(cutHost(::ds::hostName()));
}  // namespace

const std::string& hostName() { return *gHostName; }

const std::string& userName() {
  static const std::string* user = [] {
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_name && found->pw_name[0]) {
      return new std::string(found->pw_name);
    }
    return new std::string("unknownuser");
  }();
  return *user;
}

void setClock(Clock& clock) { logger().clock.store(&clock, std::memory_order_release); }

void addObserver(LineObserver* observer) {
  Observers& o = observers();
  std::lock_guard<std::mutex> g(o.mu);
  o.list.push_back(observer);
  o.count.store(static_cast<int>(o.list.size()), std::memory_order_release);
}

void removeObserver(LineObserver* observer) {
  Observers& o = observers();
  std::lock_guard<std::mutex> g(o.mu);
  std::erase(o.list, observer);
  o.count.store(static_cast<int>(o.list.size()), std::memory_order_release);
}

void setSeverityFileMaxBytesForTesting(uint64_t bytes) {
  std::lock_guard<std::mutex> g(logger().mu);
  logger().severityFileMaxBytes = bytes;
}

void resetForTesting() {
  Logger& lg = logger();
  lg.stopFlusher();
  {
    std::lock_guard<std::mutex> g(lg.mu);
    (void)lg.flushLocked();
    lg.single.reset();
    for (auto& f : lg.bySeverity) f.reset();
    lg.toStderr = true;
    lg.alsoToStderr = false;
    lg.stderrThreshold = static_cast<int>(Severity::kError);
    lg.logDir.clear();
    lg.logFile.clear();
    lg.logFileMaxSizeMb = kDefaultMaxSizeMb;
    lg.oneOutput = false;
    lg.skipLogHeaders = false;
    lg.severityFileMaxBytes = kDefaultMaxSizeMb * kMegabyte;
  }
  (void)setBacktraceAt("");
  (void)setVmodule("");
  setVerbosity(0);
  lg.addDirHeader.store(false);
  lg.skipHeaders.store(false);
  lg.clock.store(&realClock());
}

}  // namespace ds::log
