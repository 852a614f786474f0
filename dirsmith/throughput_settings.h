// The settings an operator who provisions many claims at once may opt into, read from the
// environment by the program's entry. Every one is optional; unset or empty keeps the default,
// which is exactly how dirsmith runs without them.
//
//   WORKER_THREADS   claim workers, and as many volume workers (1 to 64; default 4)
//   KUBE_API_QPS     the client's request limit per API group, requests a second (above 0, at most
//                    1000; default 5)
//   KUBE_API_BURST   the bursts that limit allows (1 to 1000; default 10)
//   HELPER_POD_WAIT  "poll" (default: a read every 5 s) or "watch" (one shared watch of the helper
//                    pods; needs list and watch on pods in NAMESPACE)
//
// Thread-safe (pure functions).
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "dirsmith/pod_end_waiter.h"

namespace ds::dirsmith {

struct ThroughputSettings {
  int workerThreads = 4;
  double apiQps = 5;
  int apiBurst = 10;
  HelperPodWait helperPodWait = HelperPodWait::kPoll;
};

// Reads the four variables through `getEnv` (name to value, "" when unset). An invalid value is an
// error whose text is the whole fatal line: it names the variable, the values allowed and the
// value found.
Result<ThroughputSettings> readThroughputSettings(
    const std::function<std::string(const char*)>& getEnv);

// One line for the start-up log: every setting with its value.
std::string describe(const ThroughputSettings& s);

}  // namespace ds::dirsmith
