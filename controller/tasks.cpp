/*
 * Paces a repeated task by the caller's clock.
 */
#include "controller/tasks.h"

namespace ds::controller {

void untilDone(Clock& clock, const Context& ctx, Duration period,
               const std::function<void()>& fn) {
  while (!ctx.done()) {
    fn();
    // False means the context ended mid-pause.
    if (!sleepFor(clock, ctx, period)) return;
  }
}

}  // namespace ds::controller
