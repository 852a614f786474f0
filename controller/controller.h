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
// This header is the controller's face: its settings, the option functions and the factory. The
// parts behind it (informers, queues, volume store, event broadcaster, metrics server) are built by
// the factory and stay out of sight.
//
// Usage (the program's entry):
//   controller::Settings settings;
//   settings.metricsPort = 8080;
//   auto ctrl = controller::NewProvisionController(
//       client, "dirsmith.io/hostpath", std::move(provisioner),
//       {controller::ExponentialBackOffOnError(false), controller::ResyncPeriod(15s),
//        controller::FailedProvisionThreshold(5), controller::FailedDeleteThreshold(5)},
//       std::move(settings));
//   ctrl->Run(Context::background());  // does not return
//
// Thread-safety: construction and option functions run on one task before Run; afterwards the
// controller's tasks (workers, informers, the volume store, the elector) share it, and the
// settings no longer change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "controller/volume.h"
#include "kube/client/api_client.h"
#include "kube/events/event_recorder.h"

namespace ds::kube {
class Indexer;
class RateLimiter;
class SharedInformer;
}  // namespace ds::kube

namespace ds::metrics {
struct Metrics;
}  // namespace ds::metrics

namespace ds::controller {

class Companion;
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
inline constexpr const char* kServiceAccountNamespaceFile =
    "/var/run/secrets/kubernetes.io/serviceaccount/namespace";

// The controller's two fixed errors, compared by identity.
const Error& stopProvisioningError();  // "stop provisioning"
const Error& optionsAfterRunError();   // "cannot call option functions after controller has Run"

// Everything a controller can be told, in one place. Each field has a working default; a part left
// empty is built by the controller (the production part). The entry sets the four retry and cache
// values through the option functions below; other callers and tests may set any field directly.
struct Settings {
  // ---- Retries and caches.
  // How often the informers deliver every cached object again; zero switches that off.
  Duration resyncPeriod = kDefaultResyncPeriod;
  // Off: a failed key always waits kRateLimiterBaseDelay instead of a doubling delay.
  bool exponentialBackOffOnError = true;
  // Failures after which a key is given up until its object changes or is resynced; 0: never.
  int failedProvisionThreshold = kDefaultFailedProvisionThreshold;
  int failedDeleteThreshold = kDefaultFailedDeleteThreshold;
  // The time limit of one claim or volume attempt; zero: none.
  Duration provisionTimeout{};
  Duration deletionTimeout{};
  // Workers per queue.
  int threadiness = kDefaultThreadiness;

  // ---- Saving a provisioned volume.
  // The blocking store's tries and the flat pause between them.
  int createProvisionedPVRetryCount = kDefaultCreateProvisionedPVRetryCount;
  Duration createProvisionedPVInterval = kDefaultCreateProvisionedPVInterval;
  // When set, volumes are saved in the background by a queue over this limiter instead.
  std::shared_ptr<kube::RateLimiter> createProvisionerPVLimiter;

  // ---- What the controller serves.
  // Further provisioner names whose claims this controller provisions.
  std::vector<std::string> additionalProvisionerNames;
  // Whether provisioned volumes carry kFinalizerPV until this controller has deleted them.
  bool addFinalizer = false;

  // ---- Leader election. Off, Run does the leader's work at once and returns when its context ends.
  bool leaderElection = true;
  Duration leaseDuration = kDefaultLeaseDuration;
  Duration renewDeadline = kDefaultRenewDeadline;
  Duration retryPeriod = kDefaultRetryPeriod;
  // Where the namespace of the lock is read when POD_NAMESPACE is unset.
  std::string namespaceFile = kServiceAccountNamespaceFile;
  // The client of the lock's requests; null: the controller's own client. A client of its own
  // (with its own request limit) keeps the renewals on time while the workers use up the
  // controller client's limit. Must outlive the controller.
  kube::ApiClient* leaderElectionClient = nullptr;

  // ---- The metrics endpoint, served once leading when the port is above 0.
  int32_t metricsPort = 0;
  std::string metricsAddress = "0.0.0.0";
  std::string metricsPath = "/metrics";

  // ---- Replaceable parts, for tests and for callers that bring their own.
  // The clock of queues, informers, back-offs and statistics. Default: the real clock. Must
  // outlive the controller.
  Clock* clock = nullptr;
  // Default: the process-wide metric set. Copied (copies share the collectors).
  const metrics::Metrics* metrics = nullptr;
  // Default: a broadcaster writing to the log and the API server.
  std::shared_ptr<kube::EventRecorder> eventRecorder;
  // Informers supplied from outside are the caller's to run: Run does not start them.
  std::shared_ptr<kube::SharedInformer> claimInformer;
  std::shared_ptr<kube::SharedInformer> volumeInformer;
  std::shared_ptr<kube::SharedInformer> classInformer;
  // A node cache; without one the selected node is fetched from the API server. Must outlive the
  // controller.
  kube::Indexer* nodeLister = nullptr;
  // Work beside the roads while leading (controller/companion.h); none by default.
  std::shared_ptr<Companion> companion;
};

// An option sets one setting before Run; applied later it fails with optionsAfterRunError() and
// changes nothing.
using Option = std::function<Error(ProvisionController&)>;
Option ResyncPeriod(Duration resyncPeriod);
Option ExponentialBackOffOnError(bool exponentialBackOffOnError);
Option FailedProvisionThreshold(int threshold);
Option FailedDeleteThreshold(int threshold);

class ProvisionController {
 public:
  virtual ~ProvisionController() = default;

  // Starts the volume store's background part, then takes the leader lock and, while leading, runs
  // the informers and workers. Does not return: losing the lock is fatal. (Only with leader
  // election switched off does it return, once `ctx` is done and every task it started has
  // ended.) Call once.
  virtual void Run(const Context& ctx) = 0;

  // Whether the controller has started running (options fail from then on).
  virtual bool HasRun() const = 0;

  // The settings in force, options applied.
  virtual const Settings& settings() const = 0;

 private:
  friend Option ResyncPeriod(Duration);
  friend Option ExponentialBackOffOnError(bool);
  friend Option FailedProvisionThreshold(int);
  friend Option FailedDeleteThreshold(int);

  // Applies `change` to the settings unless the controller has started running; then it returns
  // optionsAfterRunError() and changes nothing.
  virtual Error changeSettings(const std::function<void(Settings&)>& change) = 0;
};

// Builds the controller; starts nothing. Every failure is fatal. `client` must outlive the
// controller; the controller owns `provisioner`. The options are applied to `settings` in order.
std::unique_ptr<ProvisionController> NewProvisionController(
    kube::ApiClient& client, std::string provisionerName, std::unique_ptr<Provisioner> provisioner,
    std::vector<Option> options = {}, Settings settings = {});

}  // namespace ds::controller
