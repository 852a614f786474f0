/*
 * Runs the control loop that turns claims into volumes and deletes released volumes again.
 * Informer handlers reduce changes to keys on two queues, a claim's UID or a volume's cache key,
 * and workers look the object up afresh, decide whether it is theirs, call the provisioner and
 * write the outcome to the API server. A worker step reads its result from the returned error:
 * success clears the key's retry history, failure queues it again until a threshold. Claims still
 * being provisioned in the background are kept by UID in a map shared by the claim workers. The
 * factory must finish wiring before Run starts, and workers start only after all three caches have
 * filled.
 */
#include "controller/controller.h"

#include <algorithm>
#include <chrono>

#include "base/sys.h"
#include "controller/tasks.h"
#include "controller/metrics/server.h"
#include "kube/endpoints_lock.h"
#include "kube/errors.h"
#include "kube/events.h"
#include "kube/leader_election.h"
#include "kube/resource.h"
#include "logging/crash.h"
#include "logging/error_reporter.h"
#include "logging/log.h"
#include "util/claim.h"

namespace ds::controller {

namespace {

// Claims are queued by UID while the cache has its own object key, so this index is what lets a
// worker get from a queue key back to a claim.
constexpr std::string_view kUidIndex = "uid";

constexpr std::string_view kEventProvisioning = "Provisioning";
constexpr std::string_view kEventProvisioningFailed = "ProvisioningFailed";
constexpr std::string_view kEventVolumeFailedDelete = "VolumeFailedDelete";

double secondsSince(Clock& clock, MonoTime start) {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.since(start));
  return static_cast<double>(elapsed.count()) / 1e9;
}

// The cache key of a volume notification: the object's key, or the key a tombstone carries.
Result<std::string> volumeKey(const kube::HandlerObject& obj) {
  // A tombstone's own key is enough here, so a deletion can be handled even when the tombstone
  // holds no object.
  if (const auto* tombstone = std::get_if<kube::Tombstone>(&obj)) return tombstone->key;
  const auto& ptr = std::get<kube::ObjectPtr>(obj);
  if (!ptr) {
    return errorf("object has no meta: %v",
                  newError("object does not implement the Object interfaces"));
  }
  return kube::objectKey(*ptr);
}

bool checkFinalizer(const kube::PersistentVolume& volume, std::string_view finalizer) {
  return volume.metadata.finalizers.contains(finalizer);
}

// The process-wide metric set; one per process, shared by every controller.
const metrics::Metrics& processMetrics() {
  // A function-local static is built on the first call and just once, even when several threads
  // make that call together.
  static const metrics::Metrics m = metrics::New(metrics::kControllerSubsystem);
  return m;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Fixed errors, options, free helpers

const Error& stopProvisioningError() {
  // A sentinel, not a failure to retry: provisionClaimOperation returns it when another attempt
  // would not help, and syncClaim compares against it and turns it into success.
  static const Error e = newError("stop provisioning");
  return e;
}

// Returned by the options below once HasRun is true. The factory treats an error from an option as
// fatal.
const Error& optionsAfterRunError() {
  static const Error e = newError("cannot call option functions after controller has Run");
  return e;
}

// The factory reads this value when it builds its own informers, after the options have been
// applied. Informers passed in through the deps are not affected by it.
Option ResyncPeriod(Duration resyncPeriod) {
  return [resyncPeriod](ProvisionController& c) -> Error {
    if (c.HasRun()) return optionsAfterRunError();
    c.resyncPeriod_ = resyncPeriod;
    return Error();
  };
}

// With false, the per-key maximum delay equals the base delay, so the wait does not grow from one
// failure to the next. It has no effect when a rate limiter has been set already.
Option ExponentialBackOffOnError(bool exponentialBackOffOnError) {
  return [exponentialBackOffOnError](ProvisionController& c) -> Error {
    if (c.HasRun()) return optionsAfterRunError();
    c.exponentialBackOffOnError_ = exponentialBackOffOnError;
    return Error();
  };
}

// Zero means a failing claim is retried without limit; see the threshold test in
// processNextClaimWorkItem.
Option FailedProvisionThreshold(int threshold) {
  return [threshold](ProvisionController& c) -> Error {
    if (c.HasRun()) return optionsAfterRunError();
    c.failedProvisionThreshold_ = threshold;
    return Error();
  };
}

// The same rule for volumes: zero retries without limit, a positive number is compared with the
// key's requeue count before each retry.
Option FailedDeleteThreshold(int threshold) {
  return [threshold](ProvisionController& c) -> Error {
    if (c.HasRun()) return optionsAfterRunError();
    c.failedDeleteThreshold_ = threshold;
    return Error();
  };
}

// Tries the environment variable, then the namespace file, then falls back to "default". An empty
// variable or a file holding nothing but white space counts as absent, so the result is never
// empty.
std::string getInClusterNamespace(const std::string& namespaceFile) {
  if (std::string ns = getEnv("POD_NAMESPACE"); !ns.empty()) return ns;
  if (auto content = readFile(namespaceFile); content.ok()) {
    if (std::string ns = trimSpace(*content); !ns.empty()) return ns;
  }
  return "default";
}

// Unlike volumeKey, this needs the object itself: a tombstone without an object gives an error,
// because its key does not hold the UID. A null pointer is an error too.
Result<std::string> getObjectUID(const kube::HandlerObject& obj) {
  if (const auto* ptr = std::get_if<kube::ObjectPtr>(&obj)) {
    if (*ptr) return (*ptr)->metadata.uid.str();
    return newError("error decoding object, invalid type");
  }
  const auto& tombstone = std::get<kube::Tombstone>(obj);
  if (tombstone.object) return tombstone.object->metadata.uid.str();
  return newError("error decoding object tombstone, invalid type");
}

std::string claimToClaimKey(const kube::PersistentVolumeClaim& claim) {
  return format("%s/%s", claim.metadata.namespace_, claim.metadata.name);
}

// The first key present wins, in the order given. A key that is present with an empty value
// returns an empty string, not nullopt, so callers for whom empty means unset must test for that
// themselves.
std::optional<std::string> getString(const kube::StringMap& map, std::string_view key,
                                     std::initializer_list<std::string_view> furtherKeys) {
  if (auto it = map.find(key); it != map.end()) return std::string(it->second);
  for (std::string_view k : furtherKeys) {
    if (auto it = map.find(k); it != map.end()) return std::string(it->second);
  }
  return std::nullopt;
}

// Hands out a shared pointer copied under the lock, so the caller's claim stays alive even if
// another worker erases the entry straight afterwards.
std::shared_ptr<const kube::PersistentVolumeClaim> ClaimsInProgress::load(
    const std::string& uid) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = claims_.find(uid);
  return it == claims_.end() ? nullptr : it->second;
}

// A second store under the same UID replaces the earlier claim, so a retry leaves the version it
// worked with.
void ClaimsInProgress::store(const std::string& uid,
                             std::shared_ptr<const kube::PersistentVolumeClaim> claim) {
  std::lock_guard<std::mutex> g(mu_);
  claims_[uid] = std::move(claim);
}

// Erasing a UID that is not stored does nothing, which lets both syncClaim and the worker step
// erase the same claim.
void ClaimsInProgress::erase(const std::string& uid) {
  std::lock_guard<std::mutex> g(mu_);
  claims_.erase(uid);
}

size_t ClaimsInProgress::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return claims_.size();
}

// ---------------------------------------------------------------------------------------------
// Construction

ProvisionController::ProvisionController(kube::ApiClient& client, Clock& clock)
    : client_(client), clock_(clock) {}

// The store's task uses this object through a captured pointer, so it must have ended before the
// members go. The join is skipped when Run has already done it, and the queues are null if
// construction never got as far as creating them.
ProvisionController::~ProvisionController() {
  if (claimQueue_) claimQueue_->shutDown();
  if (volumeQueue_) volumeQueue_->shutDown();
  if (volumeStoreThread_.joinable()) volumeStoreThread_.join();
}

// Becomes true in run(), not in Run(): under leader election a copy that is still waiting to lead
// reports false.
bool ProvisionController::HasRun() const {
  std::lock_guard<std::mutex> g(hasRunLock_);
  return hasRun_;
}

// The order matters here: identity and deps first, then the options, then whatever is built from
// option values (rate limiter, queues, informers, volume store). Moving a later part ahead of the
// options would build it from the defaults. Errors end the process rather than reach the caller.
std::unique_ptr<ProvisionController> NewProvisionController(
    kube::ApiClient& client, std::string provisionerName, std::unique_ptr<Provisioner> provisioner,
    std::vector<Option> options, ControllerDeps deps) {
  Clock& clock = deps.clock ? *deps.clock : realClock();
  std::unique_ptr<ProvisionController> c(new ProvisionController(client, clock));

  auto host = hostName();
  if (!host.ok()) LOG_FATAL("Error getting hostname: %v", host.error());
  // Two processes on one host never share an identity.
  c->id_ = *host + "_" + newUuid();
  // Must come before provisionerName is moved into the controller further down.
  c->component_ = provisionerName + "_" + c->id_;

  c->eventRecorder_ = deps.eventRecorder;
  if (!c->eventRecorder_) {
    // Queues of 1000 events that drop rather than wait; a log receiver and the API sink, which
    // writes into the namespace of each event's object.
    c->eventBroadcaster_ = std::make_unique<kube::EventBroadcaster>(client, clock);
    c->eventRecorder_ = c->eventBroadcaster_->newRecorder(c->component_);
  }

  // The leader election lock is created in this namespace, so copies that are to compete for
  // leadership must resolve the same one.
  c->leaderElectionNamespace_ = getInClusterNamespace(deps.namespaceFile);

  c->provisionerName_ = std::move(provisionerName);
  c->additionalProvisionerNames_ = std::move(deps.additionalProvisionerNames);
  c->provisioner_ = std::move(provisioner);
  c->nodeLister_ = deps.nodeLister;
  c->metrics_ = deps.metrics ? std::move(*deps.metrics) : processMetrics();
  c->createProvisionerPVLimiter_ = std::move(deps.createProvisionerPVLimiter);
  c->addFinalizer_ = deps.addFinalizer;
  c->leaderElection_ = deps.leaderElection;
  c->provisionTimeout_ = deps.provisionTimeout;
  c->deletionTimeout_ = deps.deletionTimeout;
  c->metricsPort_ = deps.metricsPort;
  c->metricsAddress_ = std::move(deps.metricsAddress);
  c->metricsPath_ = std::move(deps.metricsPath);

  // Options run after the deps have been copied in, so an option that sets the same field wins.
  for (const Option& option : options) {
    if (Error err = option(*c); !err.ok()) {
      LOG_FATAL("Error processing controller options: %s", err);
    }
  }

  // A limiter set by an option is kept. Otherwise the longer of two waits applies: the per-key
  // delay, which grows with that key's failures, and a token bucket that holds down the overall
  // retry rate.
  if (!c->rateLimiter_) {
    Duration maxDelay =
        c->exponentialBackOffOnError_ ? kRateLimiterMaxDelayExponential : kRateLimiterBaseDelay;
    c->rateLimiter_ = kube::newMaxOfRateLimiter(
        {kube::newItemExponentialFailureRateLimiter(kRateLimiterBaseDelay, maxDelay),
         kube::newBucketRateLimiter(kRateLimiterQps, kRateLimiterBurst, clock)});
  }
  // Both queues share one limiter, so claim and volume retries draw on the same bucket. Their
  // per-key failure counts stay apart because claim keys are bare UIDs while volume keys are
  // volume names, such as "pvc-" followed by a UID.
  c->claimQueue_ = kube::newRateLimitingQueue("claims", c->rateLimiter_, clock);
  c->volumeQueue_ = kube::newRateLimitingQueue("volumes", c->rateLimiter_, clock);

  ProvisionController* self = c.get();

  // Claims. The delete handler does nothing: a deleted claim's key is neither queued nor cleared.
  c->customClaimInformer_ = deps.claimInformer != nullptr;
  // Whether the informer was passed in is noted before the move empties deps.claimInformer; run()
  // uses that flag to leave such an informer for its owner to start.
  c->claimInformer_ = deps.claimInformer
                          ? std::move(deps.claimInformer)
                          : kube::newSharedInformer(client, kube::kPersistentVolumeClaims, "",
                                                    c->resyncPeriod_, clock);
  // The handlers pass on a key rather than the object, so the worker acts on the claim as cached
  // when it gets to it, not as it was at the event. They hold a raw pointer to the controller,
  // which must therefore outlive the deliveries of a passed-in informer.
  c->claimInformer_->addEventHandler(kube::EventHandlers{
      [self](const kube::ObjectPtr& obj) { self->enqueueClaim(obj); },
      [self](const kube::ObjectPtr&, const kube::ObjectPtr& newObj) { self->enqueueClaim(newObj); },
      [](const kube::HandlerObject&) {}});
  // Without this index syncClaimHandler could not resolve its keys, so a failure here is fatal.
  Error indexErr = c->claimInformer_->indexer().addIndexer(
      std::string(kUidIndex), [](const kube::ObjectPtr& obj) -> Result<std::vector<std::string>> {
        auto uid = getObjectUID(obj);
        if (!uid.ok()) return uid.error();
        return std::vector<std::string>{*uid};
      });
  if (!indexErr.ok()) {
    LOG_FATAL("Error setting indexer %s for pvc informer: %v", kUidIndex, indexErr);
  }
  c->claimsIndexer_ = &c->claimInformer_->indexer();

  // Volumes.
  c->customVolumeInformer_ = deps.volumeInformer != nullptr;
  // A custom informer brings its own resync settings; the controller's period and clock are used
  // just for the one built here.
  c->volumeInformer_ = deps.volumeInformer
                           ? std::move(deps.volumeInformer)
                           : kube::newSharedInformer(client, kube::kPersistentVolumes, "",
                                                     c->resyncPeriod_, clock);
  // Deletion has a handler here, unlike for claims, because the retry count of a removed volume
  // has to be dropped.
  c->volumeInformer_->addEventHandler(kube::EventHandlers{
      [self](const kube::ObjectPtr& obj) { self->enqueueVolume(obj); },
      [self](const kube::ObjectPtr&, const kube::ObjectPtr& newObj) {
        self->enqueueVolume(newObj);
      },
      [self](const kube::HandlerObject& obj) { self->forgetVolume(obj); }});
  c->volumes_ = &c->volumeInformer_->indexer();

  // Storage classes: a cache only, no handlers.
  c->customClassInformer_ = deps.classInformer != nullptr;
  c->classInformer_ = deps.classInformer
                          ? std::move(deps.classInformer)
                          : kube::newSharedInformer(client, kube::kStorageClasses, "",
                                                    c->resyncPeriod_, clock);
  c->classes_ = &c->classInformer_->indexer();

  // Chooses how finished volumes are saved. With the limiter set, a queueing store gets the claim
  // cache and saves in the background; otherwise the worker itself saves, retrying at intervals,
  // and is held up meanwhile.
  if (c->createProvisionerPVLimiter_) {
    VLOG(2, "Using saving PVs to API server in background");
    c->volumeStore_ = NewVolumeStoreQueue(client, c->createProvisionerPVLimiter_,
                                          *c->claimsIndexer_, *c->eventRecorder_, clock);
  } else {
    // A complete backoff set by an option takes precedence; interval and retry count matter just
    // when there is none, and zero in either selects its default.
    if (!c->createProvisionedPVBackoff_) {
      auto backoff = std::make_shared<Backoff>();
      backoff->duration = c->createProvisionedPVInterval_ != Duration::zero()
                              ? c->createProvisionedPVInterval_
                              : kDefaultCreateProvisionedPVInterval;
      // Factor 1 and no jitter keep the pause the same between tries: with an interval of 10
      // seconds the tries are 10, 10, 10 seconds apart.
      backoff->factor = 1.0;
      backoff->jitter = 0;
      backoff->steps = c->createProvisionedPVRetryCount_ != 0
                           ? c->createProvisionedPVRetryCount_
                           : kDefaultCreateProvisionedPVRetryCount;
      backoff->cap = Duration::zero();
      c->createProvisionedPVBackoff_ = std::move(backoff);
    }
    VLOG(2, "Using blocking saving PVs to API server");
    c->volumeStore_ = std::make_unique<backoffStore>(client, *c->eventRecorder_,
                                                     c->createProvisionedPVBackoff_,
                                                     *c->provisioner_, clock);
  }
  return c;
}

// ---------------------------------------------------------------------------------------------
// Event handlers

void ProvisionController::enqueueClaim(const kube::ObjectPtr& obj) {
  auto uid = getObjectUID(obj);
  if (!uid.ok()) {
    REPORT_ERROR(uid.error());
    return;
  }
  claimQueue_->add(*uid);
}

// Queues the cache key, which syncVolumeHandler later looks up in the same cache. An object
// without a usable key is reported and dropped, since there would be nothing to retry it under.
void ProvisionController::enqueueVolume(const kube::ObjectPtr& obj) {
  auto key = volumeKey(obj);
  if (!key.ok()) {
    REPORT_ERROR(key.error());
    return;
  }
  volumeQueue_->add(*key);
}

void ProvisionController::forgetVolume(const kube::HandlerObject& obj) {
  auto key = volumeKey(obj);
  if (!key.ok()) {
    REPORT_ERROR(key.error());
    return;
  }
  // The volume is gone, so its retry history goes too. The key is not marked done here: only the
  // worker that holds it may do that. The queue keeps a key handed to a worker from every other
  // worker until that worker's own done(); a done() from here would end that hold early and let a
  // second worker take the key (re-queued when an update marked it meanwhile) while the first is
  // still deleting. For a key no worker holds, done() has nothing to do.
  volumeQueue_->forget(*key);
}

// ---------------------------------------------------------------------------------------------
// Worker steps

// The queues are typed to strings, so the "item is not a string" case of a loosely typed queue
// cannot arise here.
bool ProvisionController::processNextClaimWorkItem(const Context& ctx) {
  // Blocks until a key is ready. No value means the queue has shut down and is drained, which ends
  // the worker's loop.
  std::optional<std::string> item = claimQueue_->get();
  if (!item) return false;
  const std::string& key = *item;

  Error attemptErr;
  {
    Context attemptCtx = ctx;
    CancelFunc cancel;
    // The time limit covers one attempt, not the claim's whole history; each retry gets a fresh
    // one. A zero timeout leaves the attempt bound to the worker's context alone.
    if (provisionTimeout_ != Duration::zero()) {
      auto derived = withTimeout(ctx, clock_, provisionTimeout_);
      attemptCtx = derived.ctx;
      cancel = derived.cancel;
    }
    Error err = syncClaimHandler(attemptCtx, key);
    if (err.ok()) {
      // Clears the failure count, so a later failure of this claim starts again from the shortest
      // delay.
      claimQueue_->forget(key);
      // Also covers the successes in which syncClaim returns before provisioning, for example when
      // a claim in progress has meanwhile been given a volume name. Its entry would otherwise stay
      // in the map.
      claimsInProgress_.erase(key);
    } else {
      if (failedProvisionThreshold_ == 0) {
        LOG_WARNING("Retrying syncing claim %q, failure %v", key, claimQueue_->numRequeues(key));
        claimQueue_->addRateLimited(key);
      } else if (claimQueue_->numRequeues(key) < failedProvisionThreshold_) {
        // The count is read before this failure is added. With a threshold of 3, and each requeue
        // raising the count by one, the first three failures see 0, 1 and 2 and are retried; the
        // fourth sees 3 and gives up.
        LOG_WARNING("Retrying syncing claim %q because failures %v < threshold %v", key,
                    claimQueue_->numRequeues(key), failedProvisionThreshold_);
        claimQueue_->addRateLimited(key);
      } else {
        LOG_ERROR("Giving up syncing claim %q because failures %v >= threshold %v", key,
                  claimQueue_->numRequeues(key), failedProvisionThreshold_);
        VLOG(2, "Removing PVC %s from claims in progress", key);
        // The key is not queued again here, so the stored claim has no retry left to serve. The
        // failure count stays: if a later event queues the claim and it fails again, the step
        // gives up at once.
        claimsInProgress_.erase(key);
      }
      attemptErr = errorf("error syncing claim %q: %s", key, err);
    }
    // Done before the attempt context is released.
    claimQueue_->done(key);
    cancel();
  }
  // Reported after done(), so the key is already free for another worker while the error is being
  // handled.
  if (!attemptErr.ok()) REPORT_ERROR(attemptErr);
  return true;
}

// The volume counterpart of the claim step, with its own timeout and threshold but no map of work
// in progress: what is left to do is read from the volume cache on each attempt.
bool ProvisionController::processNextVolumeWorkItem(const Context& ctx) {
  std::optional<std::string> item = volumeQueue_->get();
  if (!item) return false;
  const std::string& key = *item;

  Error attemptErr;
  {
    Context attemptCtx = ctx;
    CancelFunc cancel;
    if (deletionTimeout_ != Duration::zero()) {
      auto derived = withTimeout(ctx, clock_, deletionTimeout_);
      attemptCtx = derived.ctx;
      cancel = derived.cancel;
    }
    Error err = syncVolumeHandler(attemptCtx, key);
    if (err.ok()) {
      // Volumes that shouldDelete turns down end here as well, since syncVolume returns success
      // for them.
      volumeQueue_->forget(key);
    } else {
      if (failedDeleteThreshold_ == 0) {
        LOG_WARNING("Retrying syncing volume %q, failure %v", key, volumeQueue_->numRequeues(key));
        volumeQueue_->addRateLimited(key);
      } else if (volumeQueue_->numRequeues(key) < failedDeleteThreshold_) {
        // Same counting as for claims: the count is compared before this failure is added, so a
        // threshold of 3 gives three retries after the first attempt.
        LOG_WARNING("Retrying syncing volume %q because failures %v < threshold %v", key,
                    volumeQueue_->numRequeues(key), failedDeleteThreshold_);
        volumeQueue_->addRateLimited(key);
      } else {
        // Nothing is queued, so the volume rests until an informer event brings its key back. Its
        // failure count is cleared when the volume is seen to be deleted.
        LOG_ERROR("Giving up syncing volume %q because failures %v >= threshold %v", key,
                  volumeQueue_->numRequeues(key), failedDeleteThreshold_);
      }
      attemptErr = errorf("error syncing volume %q: %s", key, err);
    }
    // Comes after addRateLimited and on success and failure alike: until done() the queue
    // withholds the key from the other workers, so leaving it out would block this volume for
    // good.
    volumeQueue_->done(key);
    cancel();
  }
  if (!attemptErr.ok()) REPORT_ERROR(attemptErr);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Claim synchronisation

Error ProvisionController::syncClaimHandler(const Context& ctx, const std::string& key) {
  // The cache comes first because it holds the claim's current state. UIDs are unique in a
  // cluster, so taking the first match loses nothing.
  auto objs = claimsIndexer_->byIndex(std::string(kUidIndex), key);
  if (!objs.ok()) return objs.error();
  if (!objs->empty()) return syncClaim(ctx, objs->front());
  // Reached when the claim has left the cache while its provisioning was still going on. The
  // stored copy lets the operation be followed to its end instead of being dropped halfway.
  if (auto claim = claimsInProgress_.load(key)) return syncClaim(ctx, claim);
  REPORT_ERROR(errorf("claim %q in work queue no longer exists", key));
  // Success on purpose: a claim found in neither place cannot be worked, and an error would make
  // the queue retry it.
  return Error();
}

// Maps the outcome of an attempt onto two things: the returned error, which decides whether the
// key is retried, and the claims in progress, which decide whether the claim can still be found
// once it has left the cache.
Error ProvisionController::syncClaim(const Context& ctx, const kube::ObjectPtr& obj) {
  auto claim = kube::as<kube::PersistentVolumeClaim>(obj);
  if (!claim) {
    if (!obj) return errorf("expected claim but got %+v", "<nil>");
    return errorf("expected claim but got %+v", *obj);
  }

  auto should = shouldProvision(ctx, *claim);
  if (!should.ok()) {
    // The empty start time is harmless because updateProvisionStats reads it just on success, and
    // this call passes an error.
    updateProvisionStats(*claim, should.error(), MonoTime{});
    return should.error();
  }
  if (!*should) return Error();

  MonoTime startTime = clock_.monotonicNow();
  auto [status, err] = provisionClaimOperation(ctx, claim);
  // Records the error as returned, before the stop sentinel is turned into success below. An
  // attempt that ends in a stop, such as one finding its volume already present, therefore raises
  // the failure counter.
  updateProvisionStats(*claim, err, startTime);

  const std::string& uid = claim->metadata.uid;
  if (err.ok()) {
    VLOG(5, "Claim processing succeeded, removing PVC %s from claims in progress", uid);
    claimsInProgress_.erase(uid);
    return Error();
  }
  // Finished means the provisioner has nothing running for this claim any more. A real error is
  // still returned, so the key is retried as a new attempt.
  if (status == kProvisioningFinished) {
    if (err == stopProvisioningError()) {
      VLOG(5, "Stop provisioning, removing PVC %s from claims in progress", uid);
      err = Error();
    } else {
      VLOG(2, "Final error received, removing PVC %s from claims in progress", uid);
    }
    claimsInProgress_.erase(uid);
    return err;
  }
  if (status == kProvisioningInBackground) {
    VLOG(2, "Temporary error received, adding PVC %s to claims in progress", uid);
    // Keeps the claim reachable by UID for the retry that the returned error causes, even if the
    // user deletes it in the meantime.
    claimsInProgress_.store(uid, claim);
    return err;
  }
  // "NoChange" and unknown states leave claimsInProgress as it is.
  return err;
}

// The order of the checks matters: claims that are bound or belong to another provisioner are
// turned down before the class lookup, so a missing class counts as an error just for claims
// addressed to this controller.
Result<bool> ProvisionController::shouldProvision(const Context& ctx,
                                                  const kube::PersistentVolumeClaim& claim) {
  if (!claim.spec.volumeName.empty()) return false;

  // An optional interface: a provisioner that does not implement it has no say here, and the
  // remaining checks decide alone.
  if (auto* qualifier = dynamic_cast<Qualifier*>(provisioner_.get())) {
    if (!qualifier->ShouldProvision(ctx, claim)) return false;
  }

  auto provisioner = getString(claim.metadata.annotations, kAnnStorageProvisioner);
  if (!provisioner || !knownProvisioner(*provisioner)) return false;

  std::string claimClass = util::GetPersistentVolumeClaimClass(claim);
  auto cls = getStorageClass(claimClass);
  if (!cls.ok()) return cls.error();

  // In this binding mode the volume must wait until a node has been chosen for the claim's
  // consumer. A missing or empty annotation gives false, and the claim update that sets the node
  // queues the UID again.
  if ((*cls)->volumeBindingMode && *(*cls)->volumeBindingMode == "WaitForFirstConsumer") {
    auto selected = getString(claim.metadata.annotations, kAnnSelectedNode);
    return selected.has_value() && !selected->empty();
  }
  return true;
}

// Additional names count the same as the main one, both for the claim's annotation and for the
// provisioner named in its class.
bool ProvisionController::knownProvisioner(std::string_view name) const {
  if (name == provisionerName_) return true;
  for (const auto& n : additionalProvisionerNames_) {
    if (name == n) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Claim provisioning operation

std::pair<ProvisioningState, Error> ProvisionController::provisionClaimOperation(
    const Context& ctx, const std::shared_ptr<const kube::PersistentVolumeClaim>& claimPtr) {
  const kube::PersistentVolumeClaim& claim = *claimPtr;
  const std::string claimClass = util::GetPersistentVolumeClaimClass(claim);
  const std::string operation = format("provision %q class %q", claimToClaimKey(claim), claimClass);
  LOG_INFO("%s", logOperation(operation, "started"));

  // The name depends on the claim's UID alone, so repeated attempts arrive at the same volume.
  // That is what makes the cache check below a guard against provisioning twice.
  const std::string pvName = getProvisionedVolumeNameForClaim(claim);
  // A failed lookup is treated like a missing volume and the attempt goes on; just a volume
  // actually found stops it.
  if (auto existing = volumes_->getByKey(pvName); existing.ok() && *existing) {
    LOG_INFO("%s", logOperation(operation, "persistentvolume %q already exists, skipping", pvName));
    return {kProvisioningFinished, stopProvisioningError()};
  }

  // Built before the provisioner is called, so a claim that cannot be referenced fails while no
  // storage has been created. NoChange leaves an entry among the claims in progress as it is.
  auto claimRef = kube::referenceTo(claim);
  if (!claimRef.ok()) {
    LOG_ERROR("%s", logOperation(operation, "unexpected error getting claim reference: %v",
                                 claimRef.error()));
    return {kProvisioningNoChange, claimRef.error()};
  }

  // The cause lies in the claim and the provisioner, so a retry would fail the same way. The event
  // tells the user, and the stop sentinel ends the retries.
  if (Error err = canProvision(ctx, claim); !err.ok()) {
    eventRecorder_->event(claim, kube::kEventTypeWarning, kEventProvisioningFailed, err.message());
    LOG_ERROR("%s", logOperation(operation, "failed to provision volume: %v", err));
    return {kProvisioningFinished, stopProvisioningError()};
  }

  // Looked up again because the class may have changed or gone since shouldProvision ran. Unlike
  // the stop cases around it, this returns a real error and is retried.
  auto cls = getStorageClass(claimClass);
  if (!cls.ok()) {
    LOG_ERROR("%s", logOperation(operation, "error getting claim's StorageClass's fields: %v",
                                 cls.error()));
    return {kProvisioningFinished, cls.error()};
  }
  const std::shared_ptr<const kube::StorageClass> storageClass = *cls;

  // shouldProvision tested the claim's annotation; this tests the class itself, which may name a
  // different provisioner.
  if (!knownProvisioner(storageClass->provisioner)) {
    LOG_ERROR("%s", logOperation(operation,
                                 "unknown provisioner %q requested in claim's StorageClass",
                                 storageClass->provisioner));
    return {kProvisioningFinished, stopProvisioningError()};
  }

  // Stays null when neither annotation is present, and the provisioner then gets no node. The
  // alpha annotation is a fallback, read just when the current one is absent.
  std::shared_ptr<const kube::Node> selectedNode;
  if (auto nodeName = getString(claim.metadata.annotations, kAnnSelectedNode,
                                {kAnnAlphaSelectedNode})) {
    auto node = getNode(ctx, *nodeName);
    if (!node.ok()) {
      Error err = errorf("failed to get target node: %v", node.error());
      eventRecorder_->event(claim, kube::kEventTypeWarning, kEventProvisioningFailed,
                            err.message());
      // NoChange because this says nothing about an earlier attempt: if the provisioner is still
      // busy with the claim in the background, its entry must survive a node lookup that failed.
      return {kProvisioningNoChange, err};
    }
    selectedNode = *node;
  }

  ProvisionOptions options;
  options.StorageClass = storageClass;
  options.PVName = pvName;
  options.PVC = claimPtr;
  options.SelectedNode = selectedNode;

  eventRecorder_->eventf(claim, kube::kEventTypeNormal, kEventProvisioning,
                         "External provisioner is provisioning volume for claim %q",
                         claimToClaimKey(claim));

  // The provisioner may see the same claim and volume name again, since a failed or unfinished
  // attempt is repeated through this call. Its reported state decides whether the claim is kept as
  // in progress.
  ProvisionResult result = provisioner_->Provision(ctx, options);
  if (!result.error.ok()) {
    // Only the error itself counts as "ignored", never one wrapped inside another.
    if (result.error.as<IgnoredError>()) {
      LOG_INFO("%s", logOperation(operation, "volume provision ignored: %v", result.error));
      return {kProvisioningFinished, stopProvisioningError()};
    }
    Error err = errorf("failed to provision volume with StorageClass %q: %v", claimClass,
                       result.error);
    eventRecorder_->event(claim, kube::kEventTypeWarning, kEventProvisioningFailed,
                          err.message());

    // A reschedule request is honoured just when there is a current selected-node annotation to
    // withdraw; a node taken from the alpha annotation does not qualify.
    ProvisioningState state = result.state;
    if (claim.metadata.annotations.contains(kAnnSelectedNode) &&
        state == kProvisioningReschedule) {
      if (Error rescheduleErr = rescheduleProvisioning(ctx, claim); !rescheduleErr.ok()) {
        LOG_INFO("%s", logOperation(operation, "volume rescheduling failed: %v", rescheduleErr));
        // The node choice is still on the claim, so the original provisioning error is returned
        // and the retry runs with the same node.
        return {kProvisioningFinished, err};
      }
      LOG_INFO("%s", logOperation(operation, "volume rescheduled because: %v", err));
      // The stop sentinel prevents an immediate retry. For a class that waits for its consumer,
      // shouldProvision now refuses the claim until a new node is annotated, and that update
      // queues it again.
      return {kProvisioningFinished, stopProvisioningError()};
    }
    // Without the selected-node annotation there is no node choice to withdraw.
    if (state == kProvisioningReschedule) state = kProvisioningFinished;
    return {state, err};
  }

  std::shared_ptr<kube::PersistentVolume> volume = result.volume;
  if (!volume) {
    // A provisioner that breaks its contract (no error, no volume) must not crash the worker.
    Error err = errorf("failed to provision volume with StorageClass %q: %v", claimClass,
                       newError("provisioner returned no volume"));
    LOG_ERROR("%s", logOperation(operation, "%v", err));
    return {kProvisioningFinished, err};
  }
  LOG_INFO("%s", logOperation(operation, "volume %q provisioned", volume->metadata.name));

  // Ties the volume to this claim before it is saved, so that another claim cannot be bound to it
  // first.
  volume->spec.claimRef = *claimRef;
  // The check avoids a second entry when the provisioner has set the finalizer itself.
  // deleteVolumeOperation takes it off again once the storage is gone.
  if (addFinalizer_ && !checkFinalizer(*volume, kFinalizerPV)) {
    volume->metadata.finalizers.push_back(kFinalizerPV);
  }
  // shouldDelete later reads this annotation to tell whose volume it is; a volume without it is
  // never deleted by this controller. The value comes from the class, not from the controller's
  // own name.
  volume->metadata.annotations.set(kAnnDynamicallyProvisioned, storageClass->provisioner);
  volume->metadata.hasAnnotations = true;
  volume->spec.storageClassName = claimClass;

  LOG_INFO("%s", logOperation(operation, "succeeded"));

  // On failure the claim is retried from the top, Provision included, with the same volume name.
  // The volume goes into the cache just after the store has accepted it, or the existence check
  // would stop that retry.
  if (Error err = volumeStore_->StoreVolume(claim, volume); !err.ok()) {
    return {kProvisioningFinished, err};
  }
  // Seen before the informer reports it, so a new attempt on this claim stops at the cache check.
  if (Error err = volumes_->add(volume); !err.ok()) REPORT_ERROR(err);
  return {kProvisioningFinished, Error()};
}

// Uses the node cache when one was supplied and asks the API server otherwise.
Result<std::shared_ptr<const kube::Node>> ProvisionController::getNode(const Context& ctx,
                                                                       const std::string& name) {
  if (nodeLister_) {
    auto obj = nodeLister_->getByKey(name);
    if (!obj.ok()) return obj.error();
    auto node = kube::as<kube::Node>(*obj);
    // A cache miss is given the form of the API server's own not-found answer, so both ways of
    // looking up a node fail alike.
    if (!node) return kube::makeStatusError(404, "NotFound", format("node %q not found", name));
    return node;
  }
  // An empty name would address the collection, not a node.
  if (name.empty()) return newError("resource name may not be empty");
  return kube::expect<kube::Node>(client_.get(ctx, kube::kNodes, "", name));
}

// Block mode is the one requirement checked here. Claims of other modes pass without the
// provisioner being asked.
Error ProvisionController::canProvision(const Context& ctx,
                                        const kube::PersistentVolumeClaim& claim) {
  if (util::CheckPersistentVolumeClaimModeBlock(claim) && !supportsBlock(ctx)) {
    return errorf("%s does not support block volume provisioning", provisionerName_);
  }
  return Error();
}

bool ProvisionController::supportsBlock(const Context& ctx) {
  // Block support is an optional interface; a provisioner that does not implement it counts as not
  // supporting block volumes.
  if (auto* block = dynamic_cast<BlockProvisioner*>(provisioner_.get())) {
    return block->SupportsBlock(ctx);
  }
  return false;
}

// Turns three cases into errors: a failed lookup, a missing class and a cached object of another
// type. A caller that gets an ok result therefore holds a usable class.
Result<std::shared_ptr<const kube::StorageClass>> ProvisionController::getStorageClass(
    const std::string& name) {
  auto obj = classes_->getByKey(name);
  if (!obj.ok()) return obj.error();
  if (!*obj) return errorf("storageClass %q not found", name);
  auto cls = kube::as<kube::StorageClass>(*obj);
  if (!cls) return errorf("cannot convert object to StorageClass: %+v", **obj);
  return cls;
}

Error ProvisionController::rescheduleProvisioning(const Context& ctx,
                                                  const kube::PersistentVolumeClaim& claim) {
  // Nothing to withdraw, so the claim is left untouched and no request is sent.
  if (!claim.metadata.annotations.contains(kAnnSelectedNode)) return Error();
  // The cached claim is shared and never changed: work on a deep copy.
  auto copy = std::make_shared<kube::PersistentVolumeClaim>(claim);
  copy->metadata.annotations.erase(std::string(kAnnSelectedNode));
  // The copy carries the cached resource version, so the server refuses the update if the claim
  // has changed since. The caller then returns the provisioning error and the claim is tried
  // again.
  auto updated = client_.update(ctx, kube::kPersistentVolumeClaims, copy->metadata.namespace_, *copy);
  if (!updated.ok()) {
    return errorf("delete annotation 'annSelectedNode' for PersistentVolumeClaim %q: %v",
                  claimToClaimKey(claim), updated.error());
  }
  // Lets the next sync see the node withdrawn without waiting for the informer. A failure here
  // just earns a warning, because the server already has the change and the informer will deliver
  // it.
  if (Error err = claimInformer_->indexer().update(copy); !err.ok()) {
    LOG_WARNING("update claim informer cache for PersistentVolumeClaim %q: %v",
                claimToClaimKey(claim), err);
  }
  return Error();
}

// A UID of "1234" gives "pvc-1234". A claim deleted and created again under the same name has a
// new UID and so gets a volume of its own.
std::string ProvisionController::getProvisionedVolumeNameForClaim(
    const kube::PersistentVolumeClaim& claim) const {
  return "pvc-" + claim.metadata.uid;
}

void ProvisionController::updateProvisionStats(const kube::PersistentVolumeClaim& claim,
                                               const Error& err, MonoTime startTime) {
  // The label is the spec's class name, not the beta annotation.
  const std::string cls = claim.spec.storageClassName.value_or(std::string());
  // Failures raise a counter and record no duration, so the duration metric describes successful
  // attempts alone and startTime may be empty here.
  if (!err.ok()) {
    metrics_.PersistentVolumeClaimProvisionFailedTotal->inc(cls);
    return;
  }
  metrics_.PersistentVolumeClaimProvisionDurationSeconds->observe(cls,
                                                                  secondsSince(clock_, startTime));
  metrics_.PersistentVolumeClaimProvisionTotal->inc(cls);
}

// ---------------------------------------------------------------------------------------------
// Volume synchronisation and deletion

Error ProvisionController::syncVolumeHandler(const Context& ctx, const std::string& key) {
  auto obj = volumes_->getByKey(key);
  if (!obj.ok()) return obj.error();
  // A volume no longer in the cache needs no more work. Returning success also makes the worker
  // clear the key's retry history.
  if (!*obj) return Error();
  return syncVolume(ctx, *obj);
}

Error ProvisionController::syncVolume(const Context& ctx, const kube::ObjectPtr& obj) {
  auto volume = kube::as<kube::PersistentVolume>(obj);
  if (!volume) {
    if (!obj) return errorf("expected volume but got %+v", "<nil>");
    return errorf("expected volume but got %+v", *obj);
  }
  // Most states of a volume call for no action; returning before the clock is read keeps them out
  // of the delete metrics.
  if (!shouldDelete(ctx, *volume)) return Error();
  MonoTime startTime = clock_.monotonicNow();
  Error err = deleteVolumeOperation(ctx, volume);
  updateDeleteStats(*volume, err, startTime);
  return err;
}

// Every condition must hold before storage is destroyed, and a false result is final for this
// event: the volume is looked at again just when its key is queued anew.
bool ProvisionController::shouldDelete(const Context& ctx, const kube::PersistentVolume& volume) {
  // An optional veto: a provisioner without this interface leaves the decision to the checks
  // below.
  if (auto* guard = dynamic_cast<DeletionGuard*>(provisioner_.get())) {
    if (!guard->ShouldDelete(ctx, volume)) return false;
  }
  // A volume already being deleted is never handled here, finalizer or not.
  if (volume.metadata.deletionTimestamp) return false;
  // Released means the volume had a claim and that claim is gone; a volume still bound or never
  // used is left alone.
  if (volume.status.phase != "Released") return false;
  if (volume.spec.persistentVolumeReclaimPolicy != "Delete") return false;
  const auto& ann = volume.metadata.annotations;
  auto provisionedBy = ann.find(kAnnDynamicallyProvisioned);
  if (provisionedBy == ann.end()) return false;
  // Ownership goes by the main name, not the additional ones. A volume annotated "a" is deleted by
  // controller "b" just if its migrated-to annotation says "b"; with that annotation missing the
  // comparison is against an empty string and fails.
  if (provisionedBy->second != provisionerName_) {
    auto migratedTo = getString(ann, kAnnMigratedTo);
    if (migratedTo.value_or(std::string()) != provisionerName_) return false;
  }
  return true;
}

// Works in a fixed order: backing storage, API object, finalizer, cache entry. Deleting the object
// first would lose the record needed to retry if removing the storage failed.
Error ProvisionController::deleteVolumeOperation(
    const Context& ctx, const std::shared_ptr<const kube::PersistentVolume>& volumePtr) {
  const kube::PersistentVolume& volume = *volumePtr;
  const std::string operation = format("delete %q", volume.metadata.name);
  LOG_INFO("%s", logOperation(operation, "started"));

  if (Error err = provisioner_->Delete(ctx, volume); !err.ok()) {
    // The provisioner has declined this volume. Success stops the retries, while the API object
    // and the cache entry stay as they are.
    if (err.as<IgnoredError>()) {
      LOG_INFO("%s", logOperation(operation, "volume deletion ignored: %v", err));
      return Error();
    }
    LOG_ERROR("%s", logOperation(operation, "volume deletion failed: %v", err));
    eventRecorder_->event(volume, kube::kEventTypeWarning, kEventVolumeFailedDelete,
                          err.message());
    return err;
  }

  LOG_INFO("%s", logOperation(operation, "volume deleted"));

  // If this fails the whole operation is retried, so the provisioner's Delete can be called again
  // for storage that is already gone and must cope with that.
  if (Error err = client_.remove(ctx, kube::kPersistentVolumes, "", volume.metadata.name);
      !err.ok()) {
    LOG_INFO("%s", logOperation(operation, "failed to delete persistentvolume: %v", err));
    return err;
  }

  // Finalizers hold a deleted object back on the server. With none in the cached volume there is
  // nothing to take off and the request above was enough.
  if (addFinalizer_ && !volume.metadata.finalizers.empty()) {
    // The deletion just made has changed the object (deletionTimestamp, resourceVersion), so the
    // update must start from the server's current object: an update of the cached one would be
    // refused as stale, and a volume being deleted is never handled here again, which would leave
    // it stuck with our finalizer.
    auto current = client_.get(ctx, kube::kPersistentVolumes, "", volume.metadata.name);
    if (!current.ok() && !kube::isNotFound(current.error())) {
      LOG_INFO("%s", logOperation(operation, "failed to get persistentvolume to update finalizer: %v",
                                  current.error()));
      return current.error();
    }
    // The object is already gone from the server, so there is no finalizer left to remove; the
    // informer's delete event clears the cache entry.
    if (!current.ok() || !*current) return Error();
    auto currentVolume = kube::as<kube::PersistentVolume>(*current);
    if (!currentVolume) return errorf("expected volume but got %+v", **current);

    // Just this controller's finalizer is removed. Others on the object stay, and the server keeps
    // the volume until their owners have removed them too.
    if (currentVolume->metadata.finalizers.contains(kFinalizerPV)) {
      auto copy = std::make_shared<kube::PersistentVolume>(*currentVolume);
      copy->metadata.finalizers.erase(kFinalizerPV);
      auto updated = client_.update(ctx, kube::kPersistentVolumes, "", *copy);
      // Not found is accepted because the object vanishing in between is the result this step is
      // after.
      if (!updated.ok() && !kube::isNotFound(updated.error())) {
        LOG_INFO("%s", logOperation(operation, "failed to remove finalizer for persistentvolume: %v",
                                    updated.error()));
        return updated.error();
      }
    }
  }

  LOG_INFO("%s", logOperation(operation, "persistentvolume deleted"));
  // Drops the volume from the cache ahead of the informer, so a key still queued for it finds
  // nothing and does not start a second deletion. A failure is just reported, since the deletion
  // itself is complete.
  if (Error err = volumes_->remove(volumePtr); !err.ok()) REPORT_ERROR(err);
  LOG_INFO("%s", logOperation(operation, "succeeded"));
  return Error();
}

// As with claims, a failed attempt raises its counter and leaves the duration metric alone.
void ProvisionController::updateDeleteStats(const kube::PersistentVolume& volume, const Error& err,
                                            MonoTime startTime) {
  const std::string& cls = volume.spec.storageClassName;
  if (!err.ok()) {
    metrics_.PersistentVolumeDeleteFailedTotal->inc(cls);
    return;
  }
  metrics_.PersistentVolumeDeleteDurationSeconds->observe(cls, secondsSince(clock_, startTime));
  metrics_.PersistentVolumeDeleteTotal->inc(cls);
}

// ---------------------------------------------------------------------------------------------
// Running

void ProvisionController::runClaimWorker(const Context& ctx) {
  while (processNextClaimWorkItem(ctx)) {
  }
}

void ProvisionController::runVolumeWorker(const Context& ctx) {
  while (processNextVolumeWorkItem(ctx)) {
  }
}

// Blocks until the controller ends. The volume store runs on a task of its own, outside
// leadership, while the informers and workers start in run(), either directly or on becoming
// leader.
void ProvisionController::Run(const Context& ctx) {
  // Every copy runs the store's background part, leader or not.
  volumeStoreThread_ = startTask("volume-store", [this, ctx] {
    volumeStore_->Run(ctx, kVolumeStoreWorkers);
  });

  if (!leaderElection_) {
    runWithCrashHandler([&] { run(ctx); });
    // run() has returned because the context ended; waiting here keeps Run from returning while
    // the store's task is still at work.
    volumeStoreThread_.join();
    return;
  }

  std::string lockName = provisionerName_;
  // Object names may not contain a slash, which provisioner names often do: "example.com/nfs"
  // becomes the lock name "example.com-nfs".
  std::replace(lockName.begin(), lockName.end(), '/', '-');
  // The identity is the host name plus a fresh UUID, so a restarted process competes as a new
  // holder rather than taking up its old lease.
  auto lock = kube::newEndpointsLock(client_, leaderElectionNamespace_, lockName,
                                     kube::ResourceLockConfig{id_, eventRecorder_.get()});
  if (!lock.ok()) LOG_FATAL("Error creating lock: %v", lock.error());

  kube::LeaderElectionConfig config;
  config.lock = *lock;
  config.leaseDuration = leaseDuration_;
  config.renewDeadline = renewDeadline_;
  config.retryPeriod = retryPeriod_;
  // Workers get the leader context, not the outer one, so they are told to stop when leadership
  // ends.
  config.onStartedLeading = [this](const Context& leaderCtx) { run(leaderCtx); };
  // Ending the process is what guarantees that no worker of this copy goes on provisioning beside
  // a new leader.
  config.onStoppedLeading = [] { LOG_FATAL("leaderelection lost"); };
  auto elector = kube::LeaderElector::create(std::move(config), clock_);
  if (!elector.ok()) LOG_FATAL("%v", elector.error());

  runWithCrashHandler([&] { (*elector)->run(ctx); });
  // onStoppedLeading ends the process before run() returns.
  LOG_FATAL("unreachable");
}

void ProvisionController::run(const Context& ctx) {
  // Declared before the cleanup guard, so it is destroyed after it: the guard's destructor still
  // joins the threads in this vector.
  std::vector<std::thread> tasks;
  // On every way out: shut down the volume queue, then the claim queue (the workers then end once
  // their queue is empty), and wait for the tasks started here.
  struct Cleanup {
    ProvisionController* c;
    std::vector<std::thread>& tasks;
    // Shutting the queues down wakes workers blocked in get(), which the end of the context alone
    // would not promise. Joining first could wait for ever on an idle worker.
    ~Cleanup() {
      c->volumeQueue_->shutDown();
      c->claimQueue_->shutDown();
      for (auto& t : tasks) t.join();
    }
  } cleanup{this, tasks};

  LOG_INFO("Starting provisioner controller %s!", component_);
  {
    // From here on the options refuse to change the controller, because the tasks started below
    // read those fields without a lock.
    std::lock_guard<std::mutex> g(hasRunLock_);
    hasRun_ = true;
  }

  // Zero or a negative port means that no metrics are served.
  if (metricsPort_ > 0) {
    // Served for the life of the process (the server object is kept by the controller).
    metricsServer_ = metrics::serveMetrics(metricsAddress_, metricsPort_, metricsPath_, metrics_,
                                           clock_);
  }

  struct Named {
    kube::SharedInformer* informer;
    bool custom;
    const char* name;
  };
  const Named informers[] = {{claimInformer_.get(), customClaimInformer_, "claim-informer"},
                             {volumeInformer_.get(), customVolumeInformer_, "volume-informer"},
                             {classInformer_.get(), customClassInformer_, "class-informer"}};
  for (const auto& i : informers) {
    // A passed-in informer is run by its owner. It is still waited for below, so workers never
    // start if the owner does not run it.
    if (i.custom) continue;
    // The pointer and the context are captured by value because the task outlives this loop
    // iteration.
    tasks.push_back(startTask(i.name, [informer = i.informer, ctx] { informer->run(ctx); }));
  }

  for (;;) {
    // All three caches must be filled before work starts. With a partly filled volume cache,
    // provisionClaimOperation would miss volumes that exist and call the provisioner for them
    // again.
    if (claimInformer_->hasSynced() && volumeInformer_->hasSynced() &&
        classInformer_->hasSynced()) {
      break;
    }
    if (!sleepFor(clock_, ctx, kCacheSyncPollPeriod)) {
      VLOG(2, "stop requested");
      // The context ended before the caches filled. The cleanup guard still shuts the queues down
      // and joins the informer tasks.
      return;
    }
  }
  VLOG(4, "caches populated");

  // Starts threadiness_ workers of each kind: a value of 4 gives four claim workers and four
  // volume workers, eight tasks in all.
  for (int i = 0; i < threadiness_; ++i) {
    tasks.push_back(startTask("claim-worker", [this, ctx] {
      // Runs the worker loop again after a pause if it returns while the context is still live.
      // The inner capture by reference is to the task's own copy of the context, which lives as
      // long as the task.
      untilDone(clock_, ctx, kWorkerRestartDelay, [this, &ctx] { runClaimWorker(ctx); });
    }));
    tasks.push_back(startTask("volume-worker", [this, ctx] {
      untilDone(clock_, ctx, kWorkerRestartDelay, [this, &ctx] { runVolumeWorker(ctx); });
    }));
  }
  LOG_INFO("Started provisioner controller %s!", component_);

  // Holds this function, and with it the cleanup guard, until the context ends; returning earlier
  // would shut the queues down under the running workers.
  waitUntilDone(ctx);
}

}  // namespace ds::controller
