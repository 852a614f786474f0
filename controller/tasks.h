// Helpers for the controller's long-running tasks: the loop that runs a function again a fixed time
// after it returns. (Blocking until a context ends is base/context.h's waitUntilDone.) The tasks themselves are started with
// ds::startTask (logging/crash.h), so each runs under the crash handler. Internal to the
// controller library. Thread-safe.
#pragma once

#include <functional>

#include "base/clock.h"
#include "base/context.h"

namespace ds::controller {

// Runs `fn`, then, `period` after it returned, again, until `ctx` is done (checked before each run
// and during the pause).
void untilDone(Clock& clock, const Context& ctx, Duration period, const std::function<void()>& fn);

}  // namespace ds::controller
