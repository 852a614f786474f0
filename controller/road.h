// What the claim road and the volume road have in common: the parts they borrow from the
// controller, the worker step that takes a key from a queue and settles it, and small helpers on
// keys and messages. Internal to the controller library.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "controller/controller.h"
#include "controller/metrics/metrics.h"
#include "controller/volume.h"
#include "kube/client/api_client.h"
#include "kube/events/event_recorder.h"
#include "kube/machinery/informer.h"
#include "kube/machinery/workqueue.h"

namespace ds::controller {

// The claim cache's index from UID to claim; claim keys on the queue are UIDs.
inline constexpr std::string_view kUidIndex = "uid";

// What a road borrows from the controller that owns it. Everything outlives the road.
struct RoadParts {
  kube::ApiClient& client;
  Clock& clock;
  Provisioner& provisioner;
  kube::EventRecorder& recorder;
  const metrics::Metrics& metrics;
  // Read at each use: options may change the settings until Run, never after.
  const Settings& settings;
  const std::string& provisionerName;
  // The volume cache (the volume informer's).
  kube::Indexer& volumes;
};

// How a worker settles the keys of one queue: the roads' queues of claims and volumes, and the
// queue store's queue of unsaved volumes.
struct WorkItemRules {
  // The word the log lines and errors use for a key: "claim" or "volume".
  std::string_view kind;
  // Failures after which a key is given up; 0: retried for ever.
  int failureThreshold = 0;
  // The time limit of one attempt; zero: none.
  Duration attemptTimeout{};
  // Reconciles the object behind `key`; an error counts as a failure.
  std::function<Error(const Context& ctx, const std::string& key)> sync;
  // Called after a successful attempt, and when a key is given up. May be empty.
  std::function<void(const std::string& key)> afterSuccess;
  std::function<void(const std::string& key)> afterGivingUp;
  // What a failed attempt leads to, before the key is marked done; returns the error to report
  // once it is (none: nothing more to report). Empty: the roads' handling, which puts the key back
  // with the queue's back-off while under `failureThreshold` (for ever when that is 0), else gives
  // it up (`afterGivingUp`), and reports "error syncing <kind> <key>: <err>".
  std::function<Error(kube::WorkQueue& queue, const kube::SharedString& key, const Error& err)>
      onFailure;
};

// One worker step: takes a key from `queue` (waiting for one), syncs it under the attempt's time
// limit, then on success forgets the key (and calls `afterSuccess`), on failure hands it to
// `onFailure`; then marks the key done, releases the attempt's context and reports what
// `onFailure` returned to the error reporter. False once the queue has shut down and is empty.
bool processNextWorkItem(const Context& ctx, Clock& clock, kube::WorkQueue& queue,
                         const WorkItemRules& rules);

// The UID of an informer object or of the object inside a deletion tombstone.
Result<std::string> getObjectUID(const kube::HandlerObject& obj);

// The cache key of a volume notification: the object's key, or the key a tombstone carries.
Result<std::string> volumeKey(const kube::HandlerObject& obj);

// Namespace "/" name of a claim, used in messages and events.
std::string claimToClaimKey(const kube::PersistentVolumeClaim& claim);

// The value of the first of the keys present in `map` (even when empty); none when no key is
// present.
std::optional<std::string> getString(const kube::StringMap& map, std::string_view key,
                                     std::initializer_list<std::string_view> furtherKeys = {});

// Seconds on `clock` since `start`, for the duration histograms.
double secondsSince(Clock& clock, MonoTime start);

// "<operation>: <message>".
template <class... Args>
std::string logOperation(std::string_view operation, std::string_view fmt, const Args&... args) {
  std::string out(operation);
  out += ": ";
  out += format(fmt, args...);
  return out;
}

}  // namespace ds::controller
