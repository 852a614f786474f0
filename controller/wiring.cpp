// The controller's wiring: the construction of its concrete parts (identity, event broadcaster,
// rate limiter, queues, informers, volume store, the two roads) and the start-up of the run loop
// (volume store task, leader election on an Endpoints lock, metrics server, informers, workers).
#include <algorithm>

#include "base/sys.h"
#include "controller/companion.h"
#include "controller/controller_impl.h"
#include "controller/metrics/server.h"
#include "controller/road.h"
#include "controller/tasks.h"
#include "kube/machinery/endpoints_lock.h"
#include "kube/events/events.h"
#include "kube/machinery/leader_election.h"
#include "kube/objects/resource.h"
#include "logging/crash.h"
#include "logging/log.h"

namespace ds::controller {

namespace {

// The process-wide metric set; one per process, shared by every controller.
const metrics::Metrics& processMetrics() {
  // Built on the first call; C++ lets one thread run the initialiser while others wait for it.
  static const metrics::Metrics m = metrics::New(metrics::kControllerSubsystem);
  return m;
}

}  // namespace

// Tries the POD_NAMESPACE variable, then the file, then falls back to "default". A file that
// cannot be read or holds nothing but white space is passed over without an error. The file's text
// is trimmed, so "prod\n" gives "prod".
std::string getInClusterNamespace(const std::string& namespaceFile) {
  if (std::string ns = getEnv("POD_NAMESPACE"); !ns.empty()) return ns;
  if (auto content = readFile(namespaceFile); content.ok()) {
    if (std::string ns = trimSpace(*content); !ns.empty()) return ns;
  }
  return "default";
}

// ---------------------------------------------------------------------------------------------
// Construction

std::unique_ptr<ProvisionController> NewProvisionController(
    kube::ApiClient& client, std::string provisionerName, std::unique_ptr<Provisioner> provisioner,
    std::vector<Option> options, Settings settings) {
  return newController(client, std::move(provisionerName), std::move(provisioner),
                       std::move(options), std::move(settings));
}

// Stores its arguments and nothing more. Queues, informers, roads and the volume store come from
// assemble(), so a controller has to be made through newController.
Controller::Controller(kube::ApiClient& client, Clock& clock, std::string provisionerName,
                       std::unique_ptr<Provisioner> provisioner, Settings settings)
    : client_(client),
      clock_(clock),
      provisionerName_(std::move(provisionerName)),
      provisioner_(std::move(provisioner)),
      settings_(std::move(settings)) {}

// The queues are null if assemble() has not run. The store's thread must be joined, as destroying
// a joinable std::thread ends the process; the join lasts until the store's Run returns.
Controller::~Controller() {
  if (claimQueue_) claimQueue_->shutDown();
  if (volumeQueue_) volumeQueue_->shutDown();
  if (volumeStoreThread_.joinable()) volumeStoreThread_.join();
}

std::unique_ptr<Controller> newController(kube::ApiClient& client, std::string provisionerName,
                                          std::unique_ptr<Provisioner> provisioner,
                                          std::vector<Option> options, Settings settings) {
  // Chosen before settings is moved from below. The reference is to the clock itself, not to the
  // settings, so the move does not affect it.
  Clock& clock = settings.clock ? *settings.clock : realClock();
  std::unique_ptr<Controller> c(new Controller(client, clock, std::move(provisionerName),
                                               std::move(provisioner), std::move(settings)));
  Settings& s = c->settings_;
  // Later readers of the settings find a clock here even if the caller gave none.
  s.clock = &clock;

  auto host = hostName();
  if (!host.ok()) LOG_FATAL("Error getting hostname: %v", host.error());
  // Two processes on one host never share an identity.
  c->id_ = *host + "_" + newUuid();
  // For example, provisioner "example.com/dirs" on host "node1" gives "example.com/dirs_node1_"
  // followed by the UUID.
  c->component_ = c->provisionerName_ + "_" + c->id_;

  // A recorder from the caller takes the place of the broadcaster, which is then not created.
  c->eventRecorder_ = s.eventRecorder;
  if (!c->eventRecorder_) {
    // Queues of 1000 events that drop rather than wait; a log receiver and the API sink, which
    // writes into the namespace of each event's object.
    c->eventBroadcaster_ = std::make_unique<kube::EventBroadcaster>(client, clock);
    c->eventRecorder_ = c->eventBroadcaster_->newRecorder(c->component_);
  }

  c->leaderElectionNamespace_ = getInClusterNamespace(s.namespaceFile);
  // The caller's metric set need not outlive the controller: from here on the settings point at
  // the controller's copy.
  c->metrics_ = s.metrics ? *s.metrics : processMetrics();
  s.metrics = &c->metrics_;

  // Options run once the defaults stand and before assemble(), which reads the settings to choose
  // and build the parts. The first option that fails ends the process.
  for (const Option& option : options) {
    if (Error err = option(*c); !err.ok()) {
      LOG_FATAL("Error processing controller options: %s", err);
    }
  }
  c->assemble();
  return c;
}

// Builds in order of dependency: the limiter before the queues, the informers and the UID index
// before the volume store, and the roads before the event handlers that call them.
void Controller::assemble() {
  const Settings& s = settings_;

  // Without exponential back-off the maximum equals the base delay, so repeated failures of a key
  // wait the base delay each time instead of doubling it.
  Duration maxDelay =
      s.exponentialBackOffOnError ? kRateLimiterMaxDelayExponential : kRateLimiterBaseDelay;
  // A retry waits for the longer of its key's own delay and the token bucket's. Both queues get
  // this one limiter, so claim and volume retries draw on the same bucket.
  rateLimiter_ = kube::newMaxOfRateLimiter(
      {kube::newItemExponentialFailureRateLimiter(kRateLimiterBaseDelay, maxDelay),
       kube::newBucketRateLimiter(kRateLimiterQps, kRateLimiterBurst, clock_)});
  claimQueue_ = kube::newRateLimitingQueue("claims", rateLimiter_, clock_);
  volumeQueue_ = kube::newRateLimitingQueue("volumes", rateLimiter_, clock_);

  // Claims, indexed by UID (the claim queue's keys).
  claimInformer_ = s.claimInformer ? s.claimInformer
                                   : kube::newSharedInformer(client_, kube::kPersistentVolumeClaims,
                                                             "", s.resyncPeriod, clock_);
  Error indexErr = claimInformer_->indexer().addIndexer(
      std::string(kUidIndex), [](const kube::ObjectPtr& obj) -> Result<std::vector<std::string>> {
        ASSIGN_OR_RETURN(std::string uid, getObjectUID(obj));
        return std::vector<std::string>{uid};
      });
  if (!indexErr.ok()) {
    LOG_FATAL("Error setting indexer %s for pvc informer: %v", kUidIndex, indexErr);
  }
  volumeInformer_ = s.volumeInformer ? s.volumeInformer
                                     : kube::newSharedInformer(client_, kube::kPersistentVolumes,
                                                               "", s.resyncPeriod, clock_);
  // Storage classes: a cache only, no handlers.
  classInformer_ = s.classInformer ? s.classInformer
                                   : kube::newSharedInformer(client_, kube::kStorageClasses, "",
                                                             s.resyncPeriod, clock_);

  // The presence of this limiter selects the store: with it, failed saves are retried in the
  // background; without it, saving blocks the caller until it succeeds or runs out of attempts.
  if (s.createProvisionerPVLimiter) {
    VLOG(2, "Using saving PVs to API server in background");
    volumeStore_ = NewVolumeStoreQueue(client_, s.createProvisionerPVLimiter,
                                       claimInformer_->indexer(), *eventRecorder_, clock_);
  } else {
    auto retries = std::make_shared<Retries>();
    retries->schedule = {.initial = s.createProvisionedPVInterval, .factor = 1.0};
    // Counts attempts, not repeats: an interval of 10 s and a count of 5 save at 0, 10, 20, 30 and
    // 40 s. This store also gets the provisioner, because it deletes the volume when no save
    // succeeds.
    retries->steps = s.createProvisionedPVRetryCount;
    VLOG(2, "Using blocking saving PVs to API server");
    volumeStore_ = std::make_unique<backoffStore>(client_, *eventRecorder_, std::move(retries),
                                                  *provisioner_, clock_);
  }

  const RoadParts parts{client_,  clock_,    *provisioner_,    *eventRecorder_,
                        metrics_, settings_, provisionerName_, volumeInformer_->indexer()};
  claimRoad_ =
      std::make_unique<ClaimRoad>(parts, *claimQueue_, claimInformer_->indexer(),
                                  classInformer_->indexer(), *volumeStore_, claimsInProgress_);
  volumeRoad_ = std::make_unique<VolumeRoad>(parts, *volumeQueue_);

  // The delete handler of claims does nothing: a deleted claim's key is neither queued nor
  // cleared.
  ClaimRoad* claims = claimRoad_.get();
  claimInformer_->addEventHandler(
      kube::EventHandlers{[claims](const kube::ObjectPtr& obj) { claims->enqueueClaim(obj); },
                          [claims](const kube::ObjectPtr&, const kube::ObjectPtr& newObj) {
                            claims->enqueueClaim(newObj);
                          },
                          [](const kube::HandlerObject&) {}});
  // Unlike the claims', the delete handler of volumes has work to do: it passes the object to
  // forgetVolume.
  VolumeRoad* volumes = volumeRoad_.get();
  volumeInformer_->addEventHandler(kube::EventHandlers{
      [volumes](const kube::ObjectPtr& obj) { volumes->enqueueVolume(obj); },
      [volumes](const kube::ObjectPtr&, const kube::ObjectPtr& newObj) {
        volumes->enqueueVolume(newObj);
      },
      [volumes](const kube::HandlerObject& obj) { volumes->forgetVolume(obj); }});
}

bool Controller::HasRun() const {
  MutexLock lock(hasRunMu_);
  return hasRun_;
}

// The check and the change happen under the lock that run() takes to set hasRun_, so a change is
// either complete before the run starts or refused. A change made after assemble() reaches what is
// read later, such as threadiness, but not the queues and informers already built.
Error Controller::changeSettings(const std::function<void(Settings&)>& change) {
  MutexLock lock(hasRunMu_);
  if (hasRun_) return optionsAfterRunError();
  change(settings_);
  return Error();
}

// ---------------------------------------------------------------------------------------------
// Running

void Controller::Run(const Context& ctx) {
  // Every copy runs the store's background part, leader or not.
  volumeStoreThread_ =
      startTask("volume-store", [this, ctx] { volumeStore_->Run(ctx, kVolumeStoreWorkers); });

  if (!settings_.leaderElection) {
    // Blocks until ctx ends. The store's task has the same context and is joined afterwards.
    runWithCrashHandler([&] { run(ctx); });
    volumeStoreThread_.join();
    return;
  }

  std::string lockName = provisionerName_;
  // An object name cannot hold a slash: "example.com/dirs" becomes "example.com-dirs".
  std::replace(lockName.begin(), lockName.end(), '/', '-');
  kube::ApiClient& lockClient =
      settings_.leaderElectionClient ? *settings_.leaderElectionClient : client_;
  auto lock = kube::newEndpointsLock(lockClient, leaderElectionNamespace_, lockName,
                                     kube::ResourceLockConfig{id_, eventRecorder_.get()});
  if (!lock.ok()) LOG_FATAL("Error creating lock: %v", lock.error());

  auto elector = kube::LeaderElector::create(leaderElectionConfig(*lock), clock_);
  if (!elector.ok()) LOG_FATAL("%v", elector.error());

  runWithCrashHandler([&] { (*elector)->run(ctx); });
  // onStoppedLeading ends the process before run() returns.
  LOG_FATAL("unreachable");
}

kube::LeaderElectionConfig Controller::leaderElectionConfig(
    std::shared_ptr<kube::ResourceLock> lock) {
  kube::LeaderElectionConfig config;
  config.lock = std::move(lock);
  config.leaseDuration = settings_.leaseDuration;
  config.renewDeadline = settings_.renewDeadline;
  config.retryPeriod = settings_.retryPeriod;
  // run() gets the elector's context, not the one passed to Run, so the workers are bound to the
  // leadership.
  config.onStartedLeading = [this](const Context& leaderCtx) { run(leaderCtx); };
  // Ending the process keeps a former leader from working beside the new one.
  config.onStoppedLeading = [] { LOG_FATAL("leaderelection lost"); };
  return config;
}

void Controller::run(const Context& ctx) {
  // Declared before cleanup so that it is destroyed after it: the threads have to be joined while
  // the vector still holds them.
  std::vector<std::thread> tasks;
  // On every way out: shut down the volume queue, then the claim queue (the workers then end once
  // their queue is empty), and wait for the tasks started here.
  struct Cleanup {
    Controller* c;
    std::vector<std::thread>& tasks;
    ~Cleanup() {
      c->volumeQueue_->shutDown();
      c->claimQueue_->shutDown();
      for (auto& t : tasks) t.join();
    }
  } cleanup{this, tasks};

  LOG_INFO("Starting provisioner controller %s!", component_);
  {
    MutexLock lock(hasRunMu_);
    // From here on changeSettings refuses changes.
    hasRun_ = true;
  }

  if (settings_.metricsPort > 0) {
    // Served for the life of the process (the server object is kept by the controller).
    metricsServer_ = metrics::serveMetrics(settings_.metricsAddress, settings_.metricsPort,
                                           settings_.metricsPath, metrics_, clock_);
  }

  // Informers supplied through the settings are the caller's to run.
  struct Named {
    kube::SharedInformer* informer;
    bool custom;
    const char* name;
  };
  const Named informers[] = {
      {claimInformer_.get(), settings_.claimInformer != nullptr, "claim-informer"},
      {volumeInformer_.get(), settings_.volumeInformer != nullptr, "volume-informer"},
      {classInformer_.get(), settings_.classInformer != nullptr, "class-informer"}};
  for (const auto& i : informers) {
    // Skipped informers still count in the sync check below, so the caller must have started them;
    // otherwise the loop polls until ctx ends.
    if (i.custom) continue;
    tasks.push_back(startTask(i.name, [informer = i.informer, ctx] { informer->run(ctx); }));
  }
  const std::vector<kube::SharedInformer*> companionInformers =
      settings_.companion ? settings_.companion->informers() : std::vector<kube::SharedInformer*>{};
  for (kube::SharedInformer* informer : companionInformers) {
    tasks.push_back(startTask("companion-informer", [informer, ctx] { informer->run(ctx); }));
  }

  // Workers must not start on partly filled caches, where an existing object would look absent.
  // With no companion the list is empty and all_of is true.
  for (;;) {
    if (claimInformer_->hasSynced() && volumeInformer_->hasSynced() &&
        classInformer_->hasSynced() &&
        std::all_of(companionInformers.begin(), companionInformers.end(),
                    [](const kube::SharedInformer* i) { return i->hasSynced(); })) {
      break;
    }
    if (!sleepFor(clock_, ctx, kCacheSyncPollPeriod)) {
      VLOG(2, "stop requested");
      // The destructor of cleanup still shuts the queues down and joins the informer threads.
      return;
    }
  }
  VLOG(4, "caches populated");
  if (settings_.companion) startCompanion(ctx, tasks);

  // Starts threadiness workers for each queue, so 4 gives eight threads. The inner loop handles
  // items until processNextWorkItem returns false, and untilDone then starts it again after a
  // delay as long as ctx lasts.
  for (int i = 0; i < settings_.threadiness; ++i) {
    tasks.push_back(startTask("claim-worker", [this, ctx] {
      // The inner lambda's reference is to the thread's own copy of ctx, which lives as long as
      // the task.
      untilDone(clock_, ctx, kWorkerRestartDelay, [this, &ctx] {
        while (claimRoad_->processNextWorkItem(ctx)) {
        }
      });
    }));
    tasks.push_back(startTask("volume-worker", [this, ctx] {
      untilDone(clock_, ctx, kWorkerRestartDelay, [this, &ctx] {
        while (volumeRoad_->processNextWorkItem(ctx)) {
        }
      });
    }));
  }
  LOG_INFO("Started provisioner controller %s!", component_);

  // Returning earlier would run cleanup and shut the queues while the workers are still needed.
  waitUntilDone(ctx);
}

void Controller::startCompanion(const Context& ctx, std::vector<std::thread>& tasks) {
  tasks.push_back(startTask("companion", [this, ctx] {
    // The view lives on this thread's stack for the length of the companion's run. Its callback
    // puts a volume name straight on the volume queue, without the retry delay.
    const LeaderView view{claimInformer_->indexer(), volumeInformer_->indexer(), *eventRecorder_,
                          metrics_,
                          [this](const std::string& name) { volumeQueue_->add(name); }};
    settings_.companion->run(ctx, view);
  }));
}

}  // namespace ds::controller
