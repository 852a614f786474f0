// How long the client asks the API server to keep a watch open. Every watch picks a random time in
// [5 min, 10 min), so that the watches of many clients (and of one client's informers) do not all
// end and reconnect at the same moment.
#pragma once

#include <cstdint>

#include "base/random.h"

namespace ds::kube {

inline constexpr int64_t kMinWatchTimeoutSeconds = 5 * 60;
inline constexpr int64_t kMaxWatchTimeoutSeconds = 10 * 60;  // never reached

// A watch time-out in whole seconds, uniform in [kMinWatchTimeoutSeconds, kMaxWatchTimeoutSeconds).
inline int64_t randomWatchTimeoutSeconds(Random& random) {
  return random.uniform(kMinWatchTimeoutSeconds, kMaxWatchTimeoutSeconds);
}

}  // namespace ds::kube
