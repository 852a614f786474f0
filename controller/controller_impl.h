// The controller as the wiring assembles it: the concrete parts (rate limiter, queues, informers,
// volume store, event broadcaster, metrics server), the claim road and the volume road over them,
// and the run loop. Internal to the controller library; tests include it to reach the parts and to
// drive the roads one step at a time.
//
// Thread-safety: as ProvisionController. The parts are built before the first task starts and are
// never replaced; each part is thread-safe on its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "controller/claim_road.h"
#include "controller/claims_in_progress.h"
#include "controller/controller.h"
#include "controller/metrics/metrics.h"
#include "controller/volume.h"
#include "controller/volume_road.h"
#include "controller/volume_store.h"
#include "kube/client/api_client.h"
#include "kube/events/event_recorder.h"
#include "kube/machinery/informer.h"
#include "kube/machinery/leader_election.h"
#include "kube/machinery/workqueue.h"

namespace ds::kube {
class EventBroadcaster;
}  // namespace ds::kube

namespace ds::metrics {
class MetricsServer;
}  // namespace ds::metrics

namespace ds::controller {

// The namespace of the leader lock: POD_NAMESPACE when set, else the trimmed content of
// `namespaceFile` when non-empty, else "default".
std::string getInClusterNamespace(const std::string& namespaceFile = kServiceAccountNamespaceFile);

class Controller;

// Builds the controller: the settings, then the options in order, then the parts. Starts nothing;
// every failure is fatal. `client` must outlive the controller.
std::unique_ptr<Controller> newController(kube::ApiClient& client, std::string provisionerName,
                                          std::unique_ptr<Provisioner> provisioner,
                                          std::vector<Option> options = {}, Settings settings = {});

class Controller final : public ProvisionController {
 public:
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  void Run(const Context& ctx) override;
  bool HasRun() const override EXCLUDES(hasRunMu_);
  const Settings& settings() const override { return settings_; }

  // Everything only the leader does: informers, cache sync, workers. Returns when `ctx` is done,
  // after shutting down both queues and waiting for the tasks it started.
  void run(const Context& ctx) EXCLUDES(hasRunMu_);
  // What Run elects a leader with on `lock`: the lease timings of the settings; leading runs run(),
  // losing the lock ends the process.
  kube::LeaderElectionConfig leaderElectionConfig(std::shared_ptr<kube::ResourceLock> lock);

  // ---- The roads and the parts, for the run loop and for tests.
  ClaimRoad& claimRoad() { return *claimRoad_; }
  VolumeRoad& volumeRoad() { return *volumeRoad_; }
  const std::string& provisionerName() const { return provisionerName_; }
  const std::string& id() const { return id_; }
  const std::string& component() const { return component_; }
  const std::string& leaderElectionNamespace() const { return leaderElectionNamespace_; }
  kube::WorkQueue& claimQueue() { return *claimQueue_; }
  kube::WorkQueue& volumeQueue() { return *volumeQueue_; }
  kube::RateLimiter& rateLimiter() { return *rateLimiter_; }
  kube::Indexer& claimsIndexer() { return claimInformer_->indexer(); }
  kube::Indexer& volumes() { return volumeInformer_->indexer(); }
  kube::Indexer& classes() { return classInformer_->indexer(); }
  ClaimsInProgress& claimsInProgress() { return claimsInProgress_; }
  VolumeStore& volumeStore() { return *volumeStore_; }
  const metrics::Metrics& metrics() const { return metrics_; }
  kube::EventRecorder& eventRecorder() { return *eventRecorder_; }

 private:
  friend std::unique_ptr<Controller> newController(kube::ApiClient& client,
                                                   std::string provisionerName,
                                                   std::unique_ptr<Provisioner> provisioner,
                                                   std::vector<Option> options, Settings settings);

  Controller(kube::ApiClient& client, Clock& clock, std::string provisionerName,
             std::unique_ptr<Provisioner> provisioner, Settings settings);

  Error changeSettings(const std::function<void(Settings&)>& change) override EXCLUDES(hasRunMu_);
  // Builds the parts that depend on the settings; once, after the options.
  void assemble();
  // Runs the settings' companion on a task of its own (added to `tasks`), once the caches are
  // filled.
  void startCompanion(const Context& ctx, std::vector<std::thread>& tasks);

  // ---- Constant after construction (the settings: after the last option before Run).
  kube::ApiClient& client_;
  Clock& clock_;
  const std::string provisionerName_;
  std::unique_ptr<Provisioner> provisioner_;
  Settings settings_;
  std::string id_;
  std::string component_;
  std::string leaderElectionNamespace_;
  metrics::Metrics metrics_;
  // Built here unless a recorder was supplied; outlives every use of eventRecorder_.
  std::unique_ptr<kube::EventBroadcaster> eventBroadcaster_;
  std::shared_ptr<kube::EventRecorder> eventRecorder_;
  std::shared_ptr<kube::RateLimiter> rateLimiter_;
  std::unique_ptr<kube::WorkQueue> claimQueue_;
  std::unique_ptr<kube::WorkQueue> volumeQueue_;
  std::shared_ptr<kube::SharedInformer> claimInformer_;
  std::shared_ptr<kube::SharedInformer> volumeInformer_;
  std::shared_ptr<kube::SharedInformer> classInformer_;
  std::unique_ptr<VolumeStore> volumeStore_;
  ClaimsInProgress claimsInProgress_;
  std::unique_ptr<ClaimRoad> claimRoad_;
  std::unique_ptr<VolumeRoad> volumeRoad_;

  // ---- Started by Run and the run function.
  // The volume store's background task.
  std::thread volumeStoreThread_;
  // The metrics endpoint, when settings_.metricsPort > 0.
  std::unique_ptr<metrics::MetricsServer> metricsServer_;

  mutable Mutex hasRunMu_;
  bool hasRun_ GUARDED_BY(hasRunMu_) = false;
};

}  // namespace ds::controller
