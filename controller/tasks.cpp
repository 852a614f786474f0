#include "controller/tasks.h"

#include <condition_variable>
#include <mutex>

namespace ds::controller {

void untilDone(Clock& clock, const Context& ctx, Duration period,
               const std::function<void()>& fn) {
  while (!ctx.done()) {
    fn();
    if (!sleepFor(clock, ctx, period)) return;
  }
}

void waitUntilDone(const Context& ctx) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto registration = ctx.onDone([&] {
    std::lock_guard<std::mutex> g(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu);
  cv.wait(lk, [&] { return done; });
}

}  // namespace ds::controller
