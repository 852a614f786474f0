// Saving provisioned PersistentVolumes in the API server.
//
// After a provisioner has created the storage for a claim and returned the finished volume object,
// a `VolumeStore` creates that object in the cluster. Two stores sit behind one interface:
//
// - `backoffStore` saves synchronously with a fixed number of attempts on a back-off schedule and,
//   when every attempt failed, asks the provisioner to delete the storage it has just created.
// - `queueStore` tries once synchronously; on failure it keeps the volume in memory and retries it
//   from a rate-limited work queue in background workers, without limit and without clean-up.
//
// An "AlreadyExists" answer counts as saved in both stores, so a repeated save of one volume name
// is harmless. Both stores are thread-safe: any number of claim workers may call StoreVolume at
// once.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/backoff.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/thread_annotations.h"
#include "controller/volume.h"
#include "kube/client/api_client.h"
#include "kube/events/event_recorder.h"
#include "kube/machinery/informer.h"
#include "kube/machinery/workqueue.h"

namespace ds::controller {

class VolumeStore {
 public:
  virtual ~VolumeStore() = default;
  // Runs the store's background part with `threadiness` workers until `ctx` is done.
  virtual void Run(const Context& ctx, int threadiness) = 0;
  // Saves `volume`, provisioned for `claim`. No error means the volume counts as provisioned.
  virtual Error StoreVolume(const kube::PersistentVolumeClaim& claim,
                            std::shared_ptr<const kube::PersistentVolume> volume) = 0;
};

// How the back-off store retries: up to `steps` attempts, apart by the waits of `schedule`
// (base/backoff.h); once the waits have grown to the schedule's cap, the attempts end after that
// wait.
struct Retries {
  BackoffSchedule schedule;
  int steps = 0;
};

// The text of a back-off loop that ran out of attempts.
const Error& waitTimeoutError();  // "timed out waiting for the condition"

// Runs `condition` up to `retries.steps` times on the schedule of `retries`, sleeping on `clock`
// between attempts (never after the last). Returns no error once `condition` reports true, and
// waitTimeoutError() when the attempts are used up. `random` supplies the jitter.
Error exponentialBackoff(Clock& clock, const Retries& retries,
                         const std::function<bool()>& condition, Random& random = realRandom());

// Saves synchronously; cleans up the storage through `provisioner` when saving keeps failing.
// The client, recorder, provisioner and clock must outlive the store.
class backoffStore final : public VolumeStore {
 public:
  backoffStore(kube::ApiClient& client, kube::EventRecorder& eventRecorder,
               std::shared_ptr<const Retries> retries, Provisioner& provisioner, Clock& clock,
               Random& random = realRandom());

  // Nothing runs in the background: returns at once.
  void Run(const Context& ctx, int threadiness) override {}
  Error StoreVolume(const kube::PersistentVolumeClaim& claim,
                    std::shared_ptr<const kube::PersistentVolume> volume) override;

 private:
  kube::ApiClient& client_;
  kube::EventRecorder& eventRecorder_;
  // Shared, never changed: every call works on its own copy.
  const std::shared_ptr<const Retries> retries_;
  // The controller's provisioner, used only to remove storage whose volume could not be saved.
  Provisioner& provisioner_;
  Clock& clock_;
  Random& random_;
};

// Saves once synchronously and keeps retrying failed saves from a work queue in the background.
class queueStore final : public VolumeStore {
 public:
  // `claimsIndexer` is the claim cache with the index "uid". The client, recorder, indexer and clock
  // must outlive the store.
  queueStore(kube::ApiClient& client, std::shared_ptr<kube::RateLimiter> limiter,
             kube::Indexer& claimsIndexer, kube::EventRecorder& eventRecorder, Clock& clock);
  ~queueStore() override;

  // Starts `threadiness` workers, blocks until `ctx` is done, then shuts the queue down and waits
  // for the workers to finish their current step. Call at most once.
  void Run(const Context& ctx, int threadiness) override;
  // Always succeeds: a volume whose first save fails is queued for the background workers.
  Error StoreVolume(const kube::PersistentVolumeClaim& claim,
                    std::shared_ptr<const kube::PersistentVolume> volume) override EXCLUDES(mu_);

  // One worker step: saves the next queued volume. False once the queue is shut down.
  bool processNextWorkItem() EXCLUDES(mu_);
  // Names of volumes still waiting to be saved (tests and diagnostics).
  size_t pendingVolumes() const EXCLUDES(mu_);
  kube::WorkQueue& queue() { return *queue_; }

 private:
  Error doSaveVolume(const kube::PersistentVolume& volume);
  void sendSuccessEvent(const kube::PersistentVolume& volume);

  kube::ApiClient& client_;
  std::unique_ptr<kube::WorkQueue> queue_;
  kube::EventRecorder& eventRecorder_;
  kube::Indexer& claimsIndexer_;
  Clock& clock_;

  mutable Mutex mu_;
  // Volumes whose save failed, by name, until a worker saves them.
  std::map<std::string, std::shared_ptr<const kube::PersistentVolume>> volumes_ GUARDED_BY(mu_);
};

// The queue store over `limiter`, with the queue "unsavedpvs" on `clock` (the real clock by
// default).
std::unique_ptr<VolumeStore> NewVolumeStoreQueue(kube::ApiClient& client,
                                                 std::shared_ptr<kube::RateLimiter> limiter,
                                                 kube::Indexer& claimsIndexer,
                                                 kube::EventRecorder& eventRecorder,
                                                 Clock& clock = realClock());

}  // namespace ds::controller
