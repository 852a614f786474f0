#include "controller/tasks.h"

#include <condition_variable>

#include "base/thread_annotations.h"

namespace ds::controller {

void untilDone(Clock& clock, const Context& ctx, Duration period,
               const std::function<void()>& fn) {
  while (!ctx.done()) {
    fn();
    if (!sleepFor(clock, ctx, period)) return;
  }
}

void waitUntilDone(const Context& ctx) {
  struct Signal {
    Mutex mu;
    std::condition_variable cv;
    bool done GUARDED_BY(mu) = false;
  } signal;
  auto registration = ctx.onDone([&] {
    MutexLock lock(signal.mu);
    signal.done = true;
    signal.cv.notify_all();
  });
  MutexLock lock(signal.mu);
  signal.cv.wait(lock.native(), [&] {
    signal.mu.assertHeld();
    return signal.done;
  });
}

}  // namespace ds::controller
