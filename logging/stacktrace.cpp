#include "logging/stacktrace.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/sys.h"
#include "base/thread_annotations.h"

namespace ds::log {
namespace {

constexpr int kMaxFrames = 64;

int currentTid() { return static_cast<int>(::syscall(SYS_gettid)); }

// The first backtrace() call loads the unwinder (and allocates); do it before any signal handler
// may need it.
[[maybe_unused]] const bool kUnwinderLoaded = [] {
  void* frame[1];
  ::backtrace(frame, 1);
  return true;
}();

// One outstanding request for another thread's stack. `target` holds the tid asked for; the
// handler of that thread claims the request by swapping in its negated tid, fills `frames` and
// publishes `answered`.
struct Request {
  std::atomic<int> target{0};
  std::atomic<int> answered{0};
  void* frames[kMaxFrames];
  int count = 0;
};
Request gRequest;

int stackSignal() { return SIGRTMIN + 4; }

void onStackSignal(int, siginfo_t*, void*) {
  const int savedErrno = errno;
  int self = currentTid();
  int expected = self;
  if (gRequest.target.compare_exchange_strong(expected, -self)) {
    gRequest.count = ::backtrace(gRequest.frames, kMaxFrames);
    gRequest.answered.store(self, std::memory_order_release);
  }
  errno = savedErrno;
}

void installHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = onStackSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(stackSignal(), &sa, nullptr);
  });
}

void appendFrames(std::string& out, void* const* frames, int count, int skip) {
  char line[128];
  for (int i = skip; i < count; ++i) {
    void* addr = frames[i];
    Dl_info info;
    std::string symbol = "??";
    const char* module = "??";
    uintptr_t offset = 0;
    // A return address may lie just past the end of its caller (a call as the last instruction of
    // a function that does not return), so the symbol is looked up one byte earlier.
    void* lookup = static_cast<char*>(addr) - 1;
    if (::dladdr(lookup, &info) != 0) {
      if (info.dli_fname) module = info.dli_fname;
      if (info.dli_sname) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        symbol = status == 0 && demangled ? demangled : info.dli_sname;
        std::free(demangled);
        offset = reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(info.dli_saddr);
      } else if (info.dli_fbase) {
        offset = reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(info.dli_fbase);
      }
    }
    std::snprintf(line, sizeof line, "    #%-2d 0x%016zx ", i - skip,
                  static_cast<size_t>(reinterpret_cast<uintptr_t>(addr)));
    out += line;
    out += symbol;
    std::snprintf(line, sizeof line, "+0x%zx (", static_cast<size_t>(offset));
    out += line;
    out += module;
    out += ")\n";
  }
}

std::string threadName(int tid) {
  auto name = readFile("/proc/self/task/" + std::to_string(tid) + "/comm");
  return name.ok() ? trimSpace(*name) : std::string("?");
}

std::vector<int> threadIds() {
  std::vector<int> ids;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return ids;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') ids.push_back(std::atoi(e->d_name));
  }
  ::closedir(dir);
  return ids;
}

// Waits (real time, bounded) for the handler of `tid` to answer. The bound is what keeps a fatal
// exit from hanging on a thread that cannot take the signal.
bool awaitAnswer(int tid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (gRequest.answered.load(std::memory_order_acquire) != tid) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

__attribute__((noinline)) std::string currentStack(int skip) {
  void* frames[kMaxFrames];
  int count = ::backtrace(frames, kMaxFrames);
  std::string out;
  appendFrames(out, frames, count, skip + 1);
  return out;
}

std::string allThreadStacks() {
  static Mutex turn;  // one dump at a time: the signal hand-shake has one slot
  MutexLock lock(turn);
  installHandler();
  const int self = currentTid();
  const int pid = static_cast<int>(::getpid());

  std::string out = "thread " + std::to_string(self) + " [" + threadName(self) + "]:\n";
  out += currentStack(1);
  for (int tid : threadIds()) {
    if (tid == self) continue;
    out += "\nthread " + std::to_string(tid) + " [" + threadName(tid) + "]:\n";
    gRequest.answered.store(0);
    gRequest.target.store(tid);
    bool answered = false;
    if (::syscall(SYS_tgkill, pid, tid, stackSignal()) == 0) {
      answered = awaitAnswer(tid, std::chrono::milliseconds(500));
      if (!answered) {
        int expected = tid;
        // Withdraw the request; if the handler already claimed it, it is about to answer.
        if (!gRequest.target.compare_exchange_strong(expected, 0)) {
          answered = awaitAnswer(tid, std::chrono::seconds(2));
        }
      }
    }
    if (answered) {
      appendFrames(out, gRequest.frames, gRequest.count, 1);  // without the handler's own frame
    } else {
      out += "    (stack not available)\n";
    }
    gRequest.target.store(0);
  }
  return out;
}

}  // namespace ds::log
