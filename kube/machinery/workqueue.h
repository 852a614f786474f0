// Work queues and their rate limiters.
//
// `WorkQueue` is a rate-limited, delaying FIFO of string keys with the guarantees the controller
// builds on: a key waits at most once; a key being processed is never handed to a second worker
// (an add meanwhile is delivered after done()); delayed adds keep the earlier ready time; after
// shutdown the keys still waiting are handed out and get() then reports the end. Thread-safe.
//
// Keys are `SharedString`s: a key added as an object's own field (its UID or name) is shared with
// the object, never copied, and the queue keeps the room it has grown to, so a resync that queues
// the same objects again allocates nothing in the queue. Calls that only look a key up take any
// string.
//
// Rate limiters answer "how long should this key wait before its next try". Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "kube/objects/shared_string.h"

namespace ds::kube {

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // The delay for the key's next try; counts one more failure for the key where the limiter keeps
  // counts.
  virtual Duration when(std::string_view key) = 0;
  // Clears the key's failure count.
  virtual void forget(std::string_view key) = 0;
  // Failures counted for the key since it was last forgotten.
  virtual int numRequeues(std::string_view key) = 0;
};

// base × 2^failures, capped at `max` (also when the product overflows).
std::shared_ptr<RateLimiter> newItemExponentialFailureRateLimiter(Duration base, Duration max);
// A token bucket: `qps` tokens per second, room for `burst`; an empty bucket reserves a future
// token and the key waits for it. Keeps no per-key counts.
std::shared_ptr<RateLimiter> newBucketRateLimiter(double qps, int burst, Clock& clock);
// The largest delay of all; failure counts are the largest of all.
std::shared_ptr<RateLimiter> newMaxOfRateLimiter(std::vector<std::shared_ptr<RateLimiter>> limiters);

class WorkQueue {
 public:
  virtual ~WorkQueue() = default;
  virtual void add(const SharedString& key) = 0;
  // Blocks until a key is waiting; no key when the queue is shut down and empty.
  virtual std::optional<SharedString> get() = 0;
  virtual void done(std::string_view key) = 0;
  // Adds the key after `delay` (at once when delay <= 0); the earlier ready time wins.
  virtual void addAfter(const SharedString& key, Duration delay) = 0;
  // addAfter(key, limiter.when(key)).
  virtual void addRateLimited(const SharedString& key) = 0;
  virtual void forget(std::string_view key) = 0;
  virtual int numRequeues(std::string_view key) = 0;
  virtual void shutDown() = 0;
  virtual bool shuttingDown() const = 0;
  // Keys waiting (not counting delayed or in-process keys).
  virtual size_t len() const = 0;
};

// `name` labels the queue in its own log lines. `clock` and `limiter` must outlive the queue.
std::unique_ptr<WorkQueue> newRateLimitingQueue(std::string name,
                                                std::shared_ptr<RateLimiter> limiter,
                                                Clock& clock);

}  // namespace ds::kube
