// The controller settings this program runs with. The entry passes them to NewProvisionController;
// kept here so that tests check the very list the program uses.
#pragma once

#include <vector>

#include "controller/controller.h"

namespace ds::dirsmith {

// Failed keys are retried after a flat 15 seconds (no growing back-off) and given up after 5
// retries; the informers re-deliver every cached object every 15 seconds, which is also what brings
// back a key that was given up.
inline std::vector<controller::Option> controllerOptions() {
  using namespace std::chrono_literals;
  return {controller::ExponentialBackOffOnError(false), controller::ResyncPeriod(15s),
          controller::FailedProvisionThreshold(5), controller::FailedDeleteThreshold(5)};
}

}  // namespace ds::dirsmith
