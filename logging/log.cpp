// The logger's front: line assembly (header, message, back trace), the fatal path, observers and
// the settings. Whole lines go to logging/log_sink.cpp, which routes them to standard error and
// the log files under one lock; verbosity and vmodule are in logging/vmodule.cpp.
#include "logging/log.h"

#include <errno.h>
#include <pwd.h>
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
#include "logging/log_sink.h"
#include "logging/stacktrace.h"

namespace ds::log {

namespace {

constexpr Duration kFatalFlushBound = std::chrono::seconds(10);

// The last directory and the file name: "dirsmith/provisioner.cpp".
std::string_view dirAndBaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return path;
  size_t prev = path.rfind('/', slash - 1);
  return prev == std::string_view::npos ? path : path.substr(prev + 1);
}

void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

using flags::parseInt;

// ---------------------------------------------------------------------------------------------
// Process facts.

std::string cutHost(Result<std::string> host) {
  if (!host.ok() || host->empty()) return "unknownhost";
  std::string h = *host;
  size_t dot = h.find('.');
  if (dot != std::string::npos) h.resize(dot);
  return h.empty() ? "unknownhost" : h;
}

struct Observers {
  Mutex mu;
  std::vector<LineObserver*> list GUARDED_BY(mu);
  std::atomic<int> count{0};
};

Observers& observers() {
  static Observers* o = new Observers();  // never destroyed: lines may be written during exit
  return *o;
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
  int pid = processId() % 10000000;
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
  MutexLock lock(lg.mu);
  return line == lg.backtrace.line && baseName(file) == lg.backtrace.file;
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
  MutexLock lock(o.mu);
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
    MutexLock lock(lg.mu);
    lg.writeLocked(Severity::kFatal, buf);
  }
  notifyObservers(Severity::kFatal, msg);

  std::string stacks = allThreadStacks();
  {
    MutexLock lock(lg.mu);
    lg.writeEverywhereLocked(stacks);
  }

  // The flush runs on a thread of its own so that a stuck file (a full pipe, a hung NFS mount)
  // cannot keep the process alive past the bound.
  struct FlushState {
    Mutex mu;
    std::condition_variable cv;
    bool done GUARDED_BY(mu) = false;
  };
  auto state = std::make_shared<FlushState>();
  std::thread([state, &lg] {
    {
      MutexLock lock(lg.mu);
      (void)lg.flushLocked();  // the process ends with 255 whatever the flush says
    }
    MutexLock lock(state->mu);
    state->done = true;
    state->cv.notify_all();
  }).detach();
  bool flushed;
  {
    MutexLock lock(state->mu);
    flushed = lg.currentClock().waitFor(lock.native(), state->cv, kFatalFlushBound, [&] {
      state->mu.assertHeld();
      return state->done;
    });
  }
  if (!flushed) {
    writeStderr(format("log: flushing the log files took longer than %v\n", kFatalFlushBound));
  }
  ::_exit(255);
}

void flush() {
  Logger& lg = logger();
  MutexLock lock(lg.mu);
  if (Error err = lg.flushLocked()) lg.failLocked(err, {});
}

// ---------------------------------------------------------------------------------------------
// Back traces.

Result<BacktraceSite> parseBacktraceAt(std::string_view spec) {
  if (spec.empty()) return BacktraceSite{};
  static const Error syntax =
      newError("syntax error: expect file.cpp:234 (a source file name, a colon, a line number)");
  size_t colon = spec.rfind(':');
  if (colon == std::string_view::npos) return syntax;
  std::string_view file = spec.substr(0, colon);
  if (file.find('.') == std::string_view::npos) return syntax;
  auto n = parseInt(spec.substr(colon + 1), INT32_MIN, INT32_MAX);
  if (!n.ok()) return syntax;
  if (*n < 1) return newError("negative or zero value for level");
  return BacktraceSite{std::string(file), static_cast<int>(*n)};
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

Settings settings() {
  Logger& lg = logger();
  Settings s;
  {
    MutexLock lock(lg.mu);
    s = lg.settings;
  }
  s.verbosity = verbosity();
  return s;
}

Error apply(const Settings& s) {
  if (s.clock == nullptr) return newError("log: no clock");
  ASSIGN_OR_RETURN(std::vector<VmoduleItem> vmodule, parseVmodule(s.vmodule));
  ASSIGN_OR_RETURN(BacktraceSite backtrace, parseBacktraceAt(s.backtraceAt));
  Logger& lg = logger();
  std::thread flushTask;
  {
    MutexLock lock(lg.mu);
    flushTask = lg.closeFilesLocked();
    lg.settings = s;
    lg.backtrace = std::move(backtrace);
    lg.backtraceActive.store(!lg.backtrace.file.empty());
    lg.addDirHeader.store(s.addDirHeader);
    lg.skipHeaders.store(s.skipHeaders);
    lg.clock.store(s.clock, std::memory_order_release);
    installVmodule(std::move(vmodule));
    setVerbosity(s.verbosity);
  }
  // The task sleeps on the previous clock: it must have ended before its owner may go.
  lg.flusherWake.notify_all();
  if (flushTask.joinable()) flushTask.join();
  return Error();
}

namespace {
Mutex gNameMu;
std::string& programNameStorage() REQUIRES(gNameMu) {
  static std::string* name = new std::string(program_invocation_short_name);
  return *name;
}
}  // namespace

void setProgramName(std::string_view argv0) {
  MutexLock lock(gNameMu);
  programNameStorage() = std::string(baseName(argv0));
}

std::string programName() {
  MutexLock lock(gNameMu);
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

void addObserver(LineObserver* observer) {
  Observers& o = observers();
  MutexLock lock(o.mu);
  o.list.push_back(observer);
  o.count.store(static_cast<int>(o.list.size()), std::memory_order_release);
}

void removeObserver(LineObserver* observer) {
  Observers& o = observers();
  MutexLock lock(o.mu);
  std::erase(o.list, observer);
  o.count.store(static_cast<int>(o.list.size()), std::memory_order_release);
}

}  // namespace ds::log
