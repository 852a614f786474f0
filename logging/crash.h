// The crash handler of long-running tasks (run function, workers, informers, leader elector).
//
// A crash is an exception that escapes the task with nothing further up to catch it. It is logged
// at error level as
//   "Observed a panic: %s\n%s"        when it carries a text (std::exception::what(), a string,
//                                     a ds::Error), or
//   "Observed a panic: %#v (%v)\n%s"  otherwise,
// with the crashing thread's stack (at most 64 KiB), and then the crash goes on and ends the
// process (std::terminate, which aborts).
//
// The handler runs from std::terminate, before any unwinding, so the stack shown is the one at the
// throw. That is why runWithCrashHandler does not catch: a try/catch around the task would unwind
// the stack before it could be recorded.
//
//   std::thread worker = ds::startTask("claim-worker", [&] { runWorker(ctx); });
//
// Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace ds {

namespace crash {
inline constexpr size_t kMaxStackBytes = 64 * 1024;

// Marks the calling thread as running a task under the crash handler while alive, and installs
// the process's terminate handler on first use.
class TaskScope {
 public:
  TaskScope();
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
};

// The log message for the exception being handled (`stack` appended, cut to kMaxStackBytes).
// Exposed for tests; call only while an exception is current (in a catch block or terminate).
std::string panicMessage(const std::string& stack);
}  // namespace crash

// Runs `fn` on the calling thread under the crash handler.
template <class F>
void runWithCrashHandler(F&& fn) {
  crash::TaskScope scope;
  std::forward<F>(fn)();
}

// Starts a thread named `name` (its first 15 bytes, as shown in stack dumps) that runs `fn` under
// the crash handler. The caller owns the thread and joins it.
std::thread startTask(std::string name, std::function<void()> fn);

}  // namespace ds
