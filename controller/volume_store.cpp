#include "controller/volume_store.h"

#include <condition_variable>
#include <thread>
#include <vector>

#include "base/format.h"
#include "controller/controller.h"
#include "controller/event_reasons.h"
#include "controller/road.h"  // the worker step, claimToClaimKey
#include "controller/tasks.h"
#include "kube/objects/errors.h"
#include "kube/objects/resource.h"
#include "logging/crash.h"
#include "logging/error_reporter.h"
#include "logging/log.h"

namespace ds::controller {

const Error& waitTimeoutError() {
  static const Error e = newError("timed out waiting for the condition");
  return e;
}

Error exponentialBackoff(Clock& clock, const Retries& retries,
                         const std::function<bool()>& condition, Random& random) {
  Backoff waits(retries.schedule, random);
  for (int left = retries.steps; left > 0; --left) {
    if (condition()) return Error();
    if (left == 1) break;
    clock.sleep(waits.next());
    // A schedule whose waits have grown to the cap ends after that wait.
    if (waits.reachedCap()) break;
  }
  return waitTimeoutError();
}

// ---------------------------------------------------------------------------------------------
// backoffStore

backoffStore::backoffStore(kube::ApiClient& client, kube::EventRecorder& eventRecorder,
                           std::shared_ptr<const Retries> retries, Provisioner& provisioner,
                           Clock& clock, Random& random)
    : client_(client),
      eventRecorder_(eventRecorder),
      retries_(std::move(retries)),
      provisioner_(provisioner),
      clock_(clock),
      random_(random) {}

Error backoffStore::StoreVolume(const kube::PersistentVolumeClaim& claim,
                                std::shared_ptr<const kube::PersistentVolume> volume) {
  const std::string& name = volume->metadata.name;
  Error lastSaveError;
  Error err = exponentialBackoff(clock_, *retries_, [&] {
    LOG_INFO("Trying to save persistentvolume %q", name);
    auto created = client_.create(Context::background(), kube::kPersistentVolumes, "", *volume);
    if (created.ok()) {
      LOG_INFO("persistentvolume %q saved", name);
      return true;
    }
    if (kube::isAlreadyExists(created.error())) {
      LOG_INFO("persistentvolume %q already exists, reusing", name);
      return true;
    }
    lastSaveError = created.error();
    LOG_INFO("Failed to save persistentvolume %q: %v", name, lastSaveError);
    return false;
  }, random_);

  if (err.ok()) {
    eventRecorder_.event(claim, kube::kEventTypeNormal, kEventProvisioningSucceeded,
                         format("Successfully provisioned volume %s", name));
    return Error();
  }

  // Saving failed for good: the storage exists but nothing in the cluster points at it. Remove it
  // again so that it does not leak; the claim stays unbound and is retried by the caller. Settings
  // that allow no attempt at all leave no save error behind; the loop's own error then stands in,
  // so that an unsaved volume is never reported as saved.
  if (lastSaveError.ok()) lastSaveError = err;
  std::string message = format("Error creating provisioned PV object for claim %s: %v. Deleting the volume.",
                               claimToClaimKey(claim), lastSaveError);
  LOG_ERROR("%s", message);
  eventRecorder_.event(claim, kube::kEventTypeWarning, kEventProvisioningFailed, message);

  Error lastDeleteError;
  err = exponentialBackoff(clock_, *retries_, [&] {
    // The clean-up must not be cut short by the claim's attempt context: it gets one that never
    // ends.
    Error deleteErr = provisioner_.Delete(Context::background(), *volume);
    if (deleteErr.ok()) {
      LOG_INFO("Cleaning volume %q succeeded", name);
      return true;
    }
    lastDeleteError = deleteErr;
    LOG_INFO("Failed to clean volume %q: %v", name, deleteErr);
    return false;
  }, random_);
  if (!err.ok()) {
    if (lastDeleteError.ok()) lastDeleteError = err;
    message = format("Error cleaning provisioned volume for claim %s: %v. Please delete manually.",
                     claimToClaimKey(claim), lastDeleteError);
    LOG_ERROR("%s", message);
    eventRecorder_.event(claim, kube::kEventTypeWarning, kEventProvisioningCleanupFailed, message);
  }
  return lastSaveError;
}

// ---------------------------------------------------------------------------------------------
// queueStore

queueStore::queueStore(kube::ApiClient& client, std::shared_ptr<kube::RateLimiter> limiter,
                       kube::Indexer& claimsIndexer, kube::EventRecorder& eventRecorder,
                       Clock& clock)
    : client_(client),
      queue_(kube::newRateLimitingQueue("unsavedpvs", std::move(limiter), clock)),
      eventRecorder_(eventRecorder),
      claimsIndexer_(claimsIndexer),
      clock_(clock) {}

queueStore::~queueStore() { queue_->shutDown(); }

void queueStore::Run(const Context& ctx, int threadiness) {
  LOG_INFO("Starting save volume queue");
  std::vector<std::thread> workers;
  workers.reserve(threadiness);
  for (int i = 0; i < threadiness; ++i) {
    workers.push_back(startTask("save-volume", [this, ctx] {
      untilDone(clock_, ctx, kWorkerRestartDelay, [this] {
        while (processNextWorkItem()) {
        }
      });
    }));
  }
  waitUntilDone(ctx);
  LOG_INFO("Stopped save volume queue");
  queue_->shutDown();
  for (auto& w : workers) w.join();
}

Error queueStore::StoreVolume(const kube::PersistentVolumeClaim& claim,
                              std::shared_ptr<const kube::PersistentVolume> volume) {
  if (Error err = doSaveVolume(*volume); !err.ok()) {
    const std::string name = volume->metadata.name;
    {
      MutexLock lock(mu_);
      volumes_[name] = std::move(volume);
    }
    queue_->add(name);
    LOG_ERROR("Failed to save volume %s: %s", name, err);
  }
  return Error();
}

// The queue holds only strings and the map only volumes, so the "not a string" and "not a volume"
// cases of a loosely typed queue cannot arise here. The step is the roads' one; what differs is
// what a failed save leads to: it is retried for ever, reported before the name is marked done.
bool queueStore::processNextWorkItem() {
  WorkItemRules rules;
  rules.kind = "volume";
  rules.sync = [this](const Context&, const std::string& name) {
    std::shared_ptr<const kube::PersistentVolume> volume;
    {
      MutexLock lock(mu_);
      if (auto it = volumes_.find(name); it != volumes_.end()) volume = it->second;
    }
    if (!volume) {
      // Nothing to retry: the loss is reported here, and the step forgets the name.
      REPORT_ERROR(errorf("did not find saved volume %s", name));
      return Error();
    }
    RETURN_IF_ERROR(doSaveVolume(*volume));
    MutexLock lock(mu_);
    volumes_.erase(name);
    return Error();
  };
  rules.onFailure = [](kube::WorkQueue& queue, const kube::SharedString& name, const Error& err) {
    queue.addRateLimited(name);
    REPORT_ERROR(err);
    VLOG(5, "Volume %s enqueued", name);
    return Error();
  };
  return controller::processNextWorkItem(Context::background(), clock_, *queue_, rules);
}

size_t queueStore::pendingVolumes() const {
  MutexLock lock(mu_);
  return volumes_.size();
}

Error queueStore::doSaveVolume(const kube::PersistentVolume& volume) {
  const std::string& name = volume.metadata.name;
  VLOG(5, "Saving volume %s", name);
  auto created = client_.create(Context::background(), kube::kPersistentVolumes, "", volume);
  if (created.ok() || kube::isAlreadyExists(created.error())) {
    VLOG(5, "Volume %s saved", name);
    sendSuccessEvent(volume);
    return Error();
  }
  return errorf("error saving volume %s: %s", name, created.error());
}

void queueStore::sendSuccessEvent(const kube::PersistentVolume& volume) {
  std::string uid = volume.spec.claimRef ? volume.spec.claimRef->uid.str() : std::string();
  auto objs = claimsIndexer_.byIndex("uid", uid);
  if (!objs.ok()) {
    VLOG(2, "Error sending event to claim %s: %s", uid, objs.error());
    return;
  }
  if (objs->size() != 1) return;
  auto claim = kube::as<kube::PersistentVolumeClaim>(objs->front());
  if (!claim) return;
  eventRecorder_.event(*claim, kube::kEventTypeNormal, kEventProvisioningSucceeded,
                       format("Successfully provisioned volume %s", volume.metadata.name));
}

std::unique_ptr<VolumeStore> NewVolumeStoreQueue(kube::ApiClient& client,
                                                 std::shared_ptr<kube::RateLimiter> limiter,
                                                 kube::Indexer& claimsIndexer,
                                                 kube::EventRecorder& eventRecorder, Clock& clock) {
  return std::make_unique<queueStore>(client, std::move(limiter), claimsIndexer, eventRecorder,
                                      clock);
}

}  // namespace ds::controller
