// The generic provisioning controller.
//
// `ProvisionController` watches claims, volumes and storage classes through informers, turns every
// change into a key on one of two rate-limited work queues ("claims": claim UIDs, "volumes": volume
// names), and lets worker tasks reconcile one key at a time: a claim that asks this controller for a
// volume is handed to the provisioner and the returned volume is saved through the volume store; a
// released volume with reclaim policy "Delete" that this controller provisioned is deleted through
// the provisioner and then removed from the cluster. Only the copy of the program that holds the
// leader lock (an Endpoints object) does this work.
//
// Usage (the program's entry):
//   auto ctrl = controller::NewProvisionController(
//       client, "dirsmith.io/hostpath", std::move(provisioner),
//       {controller::ExponentialBackOffOnError(false), controller::ResyncPeriod(15s),
//        controller::FailedProvisionThreshold(5), controller::FailedDeleteThreshold(5)});
//   ctrl->Run(Context::background());  // does not return
//
// Thread-safety: construction and option functions run on one task before Run; afterwards the
// controller's tasks (workers, informers, the volume store, the elector) share it. The queues, the
// caches, the rate limiter, `claimsInProgress`, the recorder and the metrics are thread-safe; a
// key is processed by at most one worker at a time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "controller/metrics/metrics.h"
#include "controller/metrics/server.h"
#include "controller/volume.h"
#include "controller/volume_store.h"
#include "kube/client.h"
#include "kube/event_recorder.h"
#include "kube/events.h"
#include "kube/informer.h"
#include "kube/workqueue.h"

namespace ds::controller {

class ProvisionController;

// Metadata keys the controller reads and writes.
inline constexpr std::string_view kAnnStorageProvisioner =
    "volume.beta.kubernetes.io/storage-provisioner";
inline constexpr std::string_view kAnnSelectedNode = "volume.kubernetes.io/selected-node";
inline constexpr std::string_view kAnnAlphaSelectedNode = "volume.alpha.kubernetes.io/selected-node";
inline constexpr std::string_view kAnnDynamicallyProvisioned = "pv.kubernetes.io/provisioned-by";
inline constexpr std::string_view kAnnMigratedTo = "pv.kubernetes.io/migrated-to";
inline constexpr std::string_view kFinalizerPV = "external-provisioner.volume.kubernetes.io/finalizer";

// Tunable values.
inline constexpr Duration kDefaultResyncPeriod = std::chrono::minutes(15);
inline constexpr int kDefaultThreadiness = 4;
inline constexpr int kDefaultFailedProvisionThreshold = 15;
inline constexpr int kDefaultFailedDeleteThreshold = 15;
inline constexpr Duration kDefaultLeaseDuration = std::chrono::seconds(15);
inline constexpr Duration kDefaultRenewDeadline = std::chrono::seconds(10);
inline constexpr Duration kDefaultRetryPeriod = std::chrono::seconds(2);
inline constexpr Duration kDefaultCreateProvisionedPVInterval = std::chrono::seconds(10);
inline constexpr int kDefaultCreateProvisionedPVRetryCount = 5;
inline constexpr Duration kRateLimiterBaseDelay = std::chrono::seconds(15);
inline constexpr Duration kRateLimiterMaxDelayExponential = std::chrono::seconds(1000);
inline constexpr double kRateLimiterQps = 10;
inline constexpr int kRateLimiterBurst = 100;
inline constexpr int kVolumeStoreWorkers = 4;
inline constexpr Duration kWorkerRestartDelay = std::chrono::seconds(1);
inline constexpr Duration kCacheSyncPollPeriod = std::chrono::milliseconds(100);
inline constexpr Duration kMetricsRetryDelay = std::chrono::seconds(5);
inline constexpr const char* kServiceAccountNamespaceFile =
    "/var/run/secrets/kubernetes.io/serviceaccount/namespace";

// The controller's two fixed errors, compared by identity.
const Error& stopProvisioningError();  // "stop provisioning"
const Error& optionsAfterRunError();   // "cannot call option functions after controller has Run"

// An option sets one setting before Run; applied later it fails with optionsAfterRunError().
using Option = std::function<Error(ProvisionController&)>;
Option ResyncPeriod(Duration resyncPeriod);
Option ExponentialBackOffOnError(bool exponentialBackOffOnError);
Option FailedProvisionThreshold(int threshold);
Option FailedDeleteThreshold(int threshold);

// The namespace of the leader lock: POD_NAMESPACE when set, else the trimmed content of
// `namespaceFile` when non-empty, else "default".
std::string getInClusterNamespace(const std::string& namespaceFile = kServiceAccountNamespaceFile);

// The UID of an informer object or of the object inside a deletion tombstone.
Result<std::string> getObjectUID(const kube::HandlerObject& obj);

// Namespace "/" name of a claim, used in messages and events.
std::string claimToClaimKey(const kube::PersistentVolumeClaim& claim);

// The value of the first of the keys present in `map` (even when empty); none when no key is
// present.
std::optional<std::string> getString(const kube::StringMap& map, std::string_view key,
                                     std::initializer_list<std::string_view> furtherKeys = {});

// "<operation>: <message>".
template <class... Args>
std::string logOperation(std::string_view operation, std::string_view fmt, const Args&... args) {
  std::string out(operation);
  out += ": ";
  out += format(fmt, args...);
  return out;
}

// A concurrent map from claim UID to the claim whose provisioning goes on in the background.
class ClaimsInProgress {
 public:
  std::shared_ptr<const kube::PersistentVolumeClaim> load(const std::string& uid) const;
  void store(const std::string& uid, std::shared_ptr<const kube::PersistentVolumeClaim> claim);
  void erase(const std::string& uid);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const kube::PersistentVolumeClaim>> claims_;  // guarded
};

// Replaceable pieces, for tests and for callers that bring their own. Every field may stay empty;
// the controller then builds the production piece.
struct ControllerDeps {
  // The clock of queues, informers, back-offs and statistics. Default: the real clock.
  Clock* clock = nullptr;
  // Default: a broadcaster writing to the log and the API server (see kube/events.h).
  std::shared_ptr<kube::EventRecorder> eventRecorder;
  // Informers supplied from outside are "custom": Run does not start them.
  std::unique_ptr<kube::SharedInformer> claimInformer;
  std::unique_ptr<kube::SharedInformer> volumeInformer;
  std::unique_ptr<kube::SharedInformer> classInformer;
  // A node cache; without one the selected node is fetched from the API server.
  kube::Indexer* nodeLister = nullptr;
  // Default: the process-wide metric set.
  std::optional<metrics::Metrics> metrics;
  // When set, the queue store over this limiter is used instead of the back-off store.
  std::shared_ptr<kube::RateLimiter> createProvisionerPVLimiter;
  std::vector<std::string> additionalProvisionerNames;
  bool addFinalizer = false;
  bool leaderElection = true;
  Duration provisionTimeout{};
  Duration deletionTimeout{};
  // The metrics endpoint, served by the run function when the port is above 0.
  int32_t metricsPort = 0;
  std::string metricsAddress = "0.0.0.0";
  std::string metricsPath = "/metrics";
  // Where getInClusterNamespace reads the namespace file.
  std::string namespaceFile = kServiceAccountNamespaceFile;
};

class ProvisionController {
 public:
  ~ProvisionController();
  ProvisionController(const ProvisionController&) = delete;
  ProvisionController& operator=(const ProvisionController&) = delete;

  // Starts the volume store's background part, then takes the leader lock and, while leading, runs
  // the informers and workers. Does not return: losing the lock is fatal. (Only with leader
  // election switched off through ControllerDeps does it return, once `ctx` is done and every task
  // it started has ended.) Call once.
  void Run(const Context& ctx);

  // Whether the controller has started running (options fail from then on).
  bool HasRun() const;

  // ---- The steps of the controller. Called by its own tasks; public so that tests can drive
  // ---- them one at a time.

  // Everything only the leader does: informers, cache sync, workers. Returns when `ctx` is done,
  // after shutting down both queues and waiting for the tasks it started.
  void run(const Context& ctx);

  void enqueueClaim(const kube::ObjectPtr& obj);
  void enqueueVolume(const kube::ObjectPtr& obj);
  void forgetVolume(const kube::HandlerObject& obj);
  // One worker step; false once the queue has shut down and is empty.
  bool processNextClaimWorkItem(const Context& ctx);
  bool processNextVolumeWorkItem(const Context& ctx);

  Error syncClaimHandler(const Context& ctx, const std::string& key);
  Error syncClaim(const Context& ctx, const kube::ObjectPtr& obj);
  // False with an error when the class cannot be found.
  Result<bool> shouldProvision(const Context& ctx, const kube::PersistentVolumeClaim& claim);
  bool knownProvisioner(std::string_view name) const;

  std::pair<ProvisioningState, Error> provisionClaimOperation(
      const Context& ctx, const std::shared_ptr<const kube::PersistentVolumeClaim>& claim);
  Error canProvision(const Context& ctx, const kube::PersistentVolumeClaim& claim);
  bool supportsBlock(const Context& ctx);
  Result<std::shared_ptr<const kube::StorageClass>> getStorageClass(const std::string& name);
  Error rescheduleProvisioning(const Context& ctx, const kube::PersistentVolumeClaim& claim);
  std::string getProvisionedVolumeNameForClaim(const kube::PersistentVolumeClaim& claim) const;
  void updateProvisionStats(const kube::PersistentVolumeClaim& claim, const Error& err,
                            MonoTime startTime);

  Error syncVolumeHandler(const Context& ctx, const std::string& key);
  Error syncVolume(const Context& ctx, const kube::ObjectPtr& obj);
  bool shouldDelete(const Context& ctx, const kube::PersistentVolume& volume);
  Error deleteVolumeOperation(const Context& ctx,
                              const std::shared_ptr<const kube::PersistentVolume>& volume);
  void updateDeleteStats(const kube::PersistentVolume& volume, const Error& err, MonoTime startTime);

  // ---- Read access for the entry and for tests.
  const std::string& provisionerName() const { return provisionerName_; }
  const std::string& id() const { return id_; }
  const std::string& component() const { return component_; }
  const std::string& leaderElectionNamespace() const { return leaderElectionNamespace_; }
  Duration resyncPeriod() const { return resyncPeriod_; }
  bool exponentialBackOffOnError() const { return exponentialBackOffOnError_; }
  int failedProvisionThreshold() const { return failedProvisionThreshold_; }
  int failedDeleteThreshold() const { return failedDeleteThreshold_; }
  kube::WorkQueue& claimQueue() { return *claimQueue_; }
  kube::WorkQueue& volumeQueue() { return *volumeQueue_; }
  kube::RateLimiter& rateLimiter() { return *rateLimiter_; }
  kube::Indexer& claimsIndexer() { return *claimsIndexer_; }
  kube::Indexer& volumes() { return *volumes_; }
  kube::Indexer& classes() { return *classes_; }
  ClaimsInProgress& claimsInProgress() { return claimsInProgress_; }
  VolumeStore& volumeStore() { return *volumeStore_; }
  const metrics::Metrics& metrics() const { return metrics_; }
  kube::EventRecorder& eventRecorder() { return *eventRecorder_; }

 private:
  friend std::unique_ptr<ProvisionController> NewProvisionController(
      kube::ApiClient& client, std::string provisionerName, std::unique_ptr<Provisioner> provisioner,
      std::vector<Option> options, ControllerDeps deps);
  friend Option ResyncPeriod(Duration);
  friend Option ExponentialBackOffOnError(bool);
  friend Option FailedProvisionThreshold(int);
  friend Option FailedDeleteThreshold(int);

  ProvisionController(kube::ApiClient& client, Clock& clock);

  void runClaimWorker(const Context& ctx);
  void runVolumeWorker(const Context& ctx);
  Result<std::shared_ptr<const kube::Node>> getNode(const Context& ctx, const std::string& name);

  // Constant after construction (options included).
  kube::ApiClient& client_;
  Clock& clock_;
  std::string provisionerName_;
  std::vector<std::string> additionalProvisionerNames_;
  std::unique_ptr<Provisioner> provisioner_;
  std::unique_ptr<kube::SharedInformer> claimInformer_;
  kube::Indexer* claimsIndexer_ = nullptr;
  std::unique_ptr<kube::SharedInformer> volumeInformer_;
  kube::Indexer* volumes_ = nullptr;
  std::unique_ptr<kube::SharedInformer> classInformer_;
  kube::Indexer* nodeLister_ = nullptr;
  kube::Indexer* classes_ = nullptr;
  bool customClaimInformer_ = false;
  bool customVolumeInformer_ = false;
  bool customClassInformer_ = false;
  std::shared_ptr<kube::RateLimiter> rateLimiter_;
  std::unique_ptr<kube::WorkQueue> claimQueue_;
  std::unique_ptr<kube::WorkQueue> volumeQueue_;
  std::string id_;
  std::string component_;
  // Built here unless a recorder was supplied; outlives every use of eventRecorder_.
  std::unique_ptr<kube::EventBroadcaster> eventBroadcaster_;
  std::shared_ptr<kube::EventRecorder> eventRecorder_;
  Duration resyncPeriod_ = kDefaultResyncPeriod;
  Duration provisionTimeout_{};
  Duration deletionTimeout_{};
  bool exponentialBackOffOnError_ = true;
  int threadiness_ = kDefaultThreadiness;
  std::shared_ptr<const Backoff> createProvisionedPVBackoff_;
  int createProvisionedPVRetryCount_ = 0;
  Duration createProvisionedPVInterval_{};
  std::shared_ptr<kube::RateLimiter> createProvisionerPVLimiter_;
  int failedProvisionThreshold_ = kDefaultFailedProvisionThreshold;
  int failedDeleteThreshold_ = kDefaultFailedDeleteThreshold;
  metrics::Metrics metrics_;
  int32_t metricsPort_ = 0;
  std::string metricsAddress_ = "0.0.0.0";
  std::string metricsPath_ = "/metrics";
  bool addFinalizer_ = false;
  bool leaderElection_ = true;
  std::string leaderElectionNamespace_;
  Duration leaseDuration_ = kDefaultLeaseDuration;
  Duration renewDeadline_ = kDefaultRenewDeadline;
  Duration retryPeriod_ = kDefaultRetryPeriod;
  std::unique_ptr<VolumeStore> volumeStore_;

  mutable std::mutex hasRunLock_;
  bool hasRun_ = false;  // guarded by hasRunLock_

  ClaimsInProgress claimsInProgress_;

  // The volume store's background task, started by Run.
  std::thread volumeStoreThread_;
  // The metrics endpoint, started by the run function when metricsPort_ > 0.
  std::unique_ptr<metrics::MetricsServer> metricsServer_;
};

// Builds the controller; starts nothing. Every failure is fatal. `client` must outlive the
// controller; the controller owns `provisioner`.
std::unique_ptr<ProvisionController> NewProvisionController(
    kube::ApiClient& client, std::string provisionerName, std::unique_ptr<Provisioner> provisioner,
    std::vector<Option> options = {}, ControllerDeps deps = {});

}  // namespace ds::controller
