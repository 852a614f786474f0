// Leader election on a lock object in the cluster.
//
// Several copies of a controller share one lock object; its record names the holder and when the
// holder last renewed. `LeaderElector::run` tries to take the lock every retry period (with
// jitter), and once it holds it starts `onStartedLeading` on a task of its own and renews every
// retry period. A renewal that has not succeeded within the renew deadline ends leadership: the
// leader context is cancelled and `onStoppedLeading` is called. A standby takes the lock only after
// it has seen the same record, unchanged, for a whole lease duration by its own clock, so the
// clocks of the copies need not agree. All timing uses the monotonic reading of the injected
// clock, so a step of the wall clock neither expires a live leader's lock nor ends a healthy
// leadership; wall time only goes into the record.
//
// The record's JSON form binds every copy that shares the lock:
//   {"holderIdentity":"h_1b4e...","leaseDurationSeconds":15,"acquireTime":"2025-12-14T12:00:00Z",
//    "renewTime":"2025-12-14T12:00:04Z","leaderTransitions":0}
// Times are RFC 3339 in UTC to the second; a zero time is null.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/thread_annotations.h"

namespace ds::kube {

class EventRecorder;

struct LeaderElectionRecord {
  std::string holderIdentity;
  int64_t leaseDurationSeconds = 0;
  Time acquireTime{};  // Time{} is the zero time
  Time renewTime{};
  int64_t leaderTransitions = 0;

  friend bool operator==(const LeaderElectionRecord&, const LeaderElectionRecord&) = default;
};

// The record's JSON text, keys in the order above.
std::string encodeLeaderElectionRecord(const LeaderElectionRecord& r);
// Parses the JSON text: unknown keys are ignored, absent keys and null times read as empty or zero.
// Fails on text that is not a JSON object or on a value of the wrong type.
Result<LeaderElectionRecord> decodeLeaderElectionRecord(std::string_view text);

// Who takes part in an election, and where lock events go.
struct ResourceLockConfig {
  std::string identity;             // unique per process
  EventRecorder* recorder = nullptr;  // may be null: no events; must outlive the lock
};

// A lock object holding a `LeaderElectionRecord`. Implementations remember the object as last read
// or written, so that an update carries its version (a concurrent change makes the update fail)
// and events name it. Thread-safe.
class ResourceLock {
 public:
  virtual ~ResourceLock() = default;
  // The current record and its raw text ("" and an empty record when the object carries none).
  // A missing object yields a NotFound error (kube/objects/errors.h isNotFound).
  virtual Result<std::pair<LeaderElectionRecord, std::string>> get(const Context& ctx) = 0;
  virtual Error create(const Context& ctx, const LeaderElectionRecord& r) = 0;
  // Replaces the record of the object as last read.
  virtual Error update(const Context& ctx, const LeaderElectionRecord& r) = 0;
  // Records an event "<identity> <text>" on the lock object.
  virtual void recordEvent(std::string_view text) = 0;
  virtual std::string identity() const = 0;
  // "namespace/name", used in log lines.
  virtual std::string describe() const = 0;
};

inline constexpr double kJitterFactor = 1.2;

struct LeaderElectionConfig {
  std::shared_ptr<ResourceLock> lock;
  Duration leaseDuration{};  // how long a standby waits on an unchanged record
  Duration renewDeadline{};  // how long the leader keeps retrying a renewal
  Duration retryPeriod{};    // between attempts
  // Runs on a task of its own while this process leads; must return once its context is done.
  std::function<void(const Context&)> onStartedLeading;
  // Called when run() ends: after leadership was lost (its context already cancelled), or when
  // run's context ended first.
  std::function<void()> onStoppedLeading;
};

class LeaderElector {
 public:
  // Fails with the reason when the configuration cannot work (see the texts in the .cpp).
  // `clock` and `random` (the source of the retry jitter) must outlive the elector.
  static Result<std::unique_ptr<LeaderElector>> create(LeaderElectionConfig config, Clock& clock,
                                                       Random& random = realRandom());

  LeaderElector(const LeaderElector&) = delete;
  LeaderElector& operator=(const LeaderElector&) = delete;
  ~LeaderElector();

  // Acquires, leads and renews until leadership is lost or `ctx` is done, then calls
  // onStoppedLeading. Returns after onStartedLeading has returned. Call once.
  void run(const Context& ctx);

  // Whether the last observed record names this process.
  bool isLeader() const EXCLUDES(mu_);
  // The last observed record.
  LeaderElectionRecord observedRecord() const EXCLUDES(mu_);

 private:
  LeaderElector(LeaderElectionConfig config, Clock& clock, Random& random);

  bool acquire(const Context& ctx);
  void renew(const Context& ctx);
  bool tryAcquireOrRenew(const Context& ctx) EXCLUDES(mu_);
  Duration jitteredRetryPeriod();

  // Constant after construction.
  const LeaderElectionConfig config_;
  Clock& clock_;
  Random& random_;
  const std::string describe_;

  mutable Mutex mu_;
  LeaderElectionRecord observed_ GUARDED_BY(mu_);
  std::string observedRaw_ GUARDED_BY(mu_);
  MonoTime observedTime_ GUARDED_BY(mu_){};  // monotonic time of the last change seen
};

}  // namespace ds::kube
