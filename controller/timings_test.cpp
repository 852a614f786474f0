// The controller's fixed timings and counts, observed through what the controller does under the
// fake clock: lease, renewal and takeover; workers per queue; the cache-sync poll and the worker
// restart pause; the volume store's attempts; and which setting each road reads. The values are
// spelled out here, not taken from the code's constants, so that a change there shows.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "controller/controller_impl.h"
#include "controller/test_parts.h"
#include "kube/machinery/endpoints_lock.h"
#include "kube/objects/errors.h"
#include "kube/objects/resource.h"
#include "logging/log.h"
#include "testing/builders.h"
#include "testing/fake_api_client.h"
#include "testing/fake_clock.h"
#include "testing/fake_provisioner.h"
#include "testing/fake_random.h"
#include "testing/log_capture.h"
#include "testing/log_settings.h"
#include "testing/wait.h"

namespace ds::controller {
namespace {

using ds::testing::ClaimBuilder;
using ds::testing::LogCapture;
using ds::testing::StorageClassBuilder;
using ds::testing::VolumeBuilder;
using ds::testing::waitUntil;
using kube::kPersistentVolumes;
using std::chrono::milliseconds;

constexpr const char* kLockNamespace = "dirsmith-system";
constexpr const char* kLockName = "dirsmith.io-hostpath";

Result<kube::ObjectPtr> serverDown() {
  return Result<kube::ObjectPtr>(kube::makeStatusError(500, "InternalError", "etcd is down"));
}

// Calls that block until released, counting how many are in flight at once.
struct Gate {
  Mutex mu;
  std::condition_variable cv;
  int running GUARDED_BY(mu) = 0;
  int mostRunning GUARDED_BY(mu) = 0;
  bool open GUARDED_BY(mu) = false;

  void pass() EXCLUDES(mu) {
    MutexLock lock(mu);
    mostRunning = std::max(mostRunning, ++running);
    cv.wait_for(lock.native(), ds::testing::kWaitBound, [&] {
      mu.assertHeld();
      return open;
    });
    --running;
  }
  void release() EXCLUDES(mu) {
    MutexLock lock(mu);
    open = true;
    cv.notify_all();
  }
  int inFlight() EXCLUDES(mu) {
    MutexLock lock(mu);
    return running;
  }
  int most() EXCLUDES(mu) {
    MutexLock lock(mu);
    return mostRunning;
  }
};

class TimingsTest : public ::testing::Test, protected ControllerParts {
 protected:
  std::unique_ptr<Controller> make(Settings settings = {}, std::vector<Option> options = {}) {
    return newTestController(nullptr, std::move(settings), std::move(options));
  }
  // Settings whose informers the test runs itself.
  Settings supplied() {
    Settings s;
    s.claimInformer = claims;
    s.volumeInformer = volumes;
    s.classInformer = classes;
    return s;
  }
  static ClaimBuilder claimFor(std::string name) {
    return std::move(
        ClaimBuilder("team-a", std::move(name)).storageClass("local").provisioner(kName));
  }

  std::shared_ptr<SuppliedInformer> claims = std::make_shared<SuppliedInformer>();
  std::shared_ptr<SuppliedInformer> volumes = std::make_shared<SuppliedInformer>();
  std::shared_ptr<SuppliedInformer> classes = std::make_shared<SuppliedInformer>();
};

// Runs `ctrl->run` on a thread of its own until the test ends, failed assertions included.
struct Running {
  Running(Controller& ctrl) {
    auto [c, cancel] = withCancel(Context::background());
    stop = cancel;
    runner = std::thread([&ctrl, c = c] { ctrl.run(c); });
  }
  ~Running() {
    stop();
    runner.join();
  }
  CancelFunc stop;
  std::thread runner;
};

// ---------------------------------------------------------------------------------------------
// Leader election with the default settings

// Another copy holds the lock. The standby looks every 2 s plus up to 1.2 × 2 s of jitter (half of
// it here: 3.2 s) and takes the lock at the first look 15 s after it last saw the record change.
// The leader renews at once and every 2 s; when renewals fail it retries on the same 2 s ticks and
// gives up 10 s after the first failed one.
TEST_F(TimingsTest, LeaseRetryJitterAndRenewDeadline) {
  auto ctrl = make();
  const MonoTime start = clock.monotonicNow();
  auto at = [&] { return std::chrono::round<milliseconds>(clock.monotonicNow() - start); };

  auto other = kube::newEndpointsLock(api, kLockNamespace, kLockName, {"other", nullptr});
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE((*other)->create(ctx, {"other", 15, clock.now(), clock.now(), 0}).ok());
  auto lock = kube::newEndpointsLock(api, kLockNamespace, kLockName, {ctrl->id(), nullptr});
  ASSERT_TRUE(lock.ok());

  Mutex mu;
  std::vector<milliseconds> updates;   // under mu
  bool led = false;                    // under mu
  std::optional<milliseconds> lostAt;  // under mu
  api.prependReactor("update", "endpoints",
                     [&](const ds::testing::ApiAction&) -> std::optional<Result<kube::ObjectPtr>> {
                       MutexLock l(mu);
                       updates.push_back(at());
                       // The takeover, the first renewal and two more succeed; then none.
                       if (updates.size() > 4) return serverDown();
                       return std::nullopt;
                     });
  kube::LeaderElectionConfig config = ctrl->leaderElectionConfig(*lock);
  // Runs on a task of its own, so the time it sees is not the takeover's: the first update is.
  config.onStartedLeading = [&](const Context&) {
    MutexLock l(mu);
    led = true;
  };
  config.onStoppedLeading = [&] {
    MutexLock l(mu);
    lostAt = at();
  };
  ds::testing::FakeRandom random({0.5});
  auto elector = kube::LeaderElector::create(std::move(config), clock, random);
  ASSERT_TRUE(elector.ok()) << elector.error().message();

  auto done = std::async(std::launch::async, [&] { (*elector)->run(ctx); });
  ds::testing::resultPlayingTime(clock, done, "the elector to lose the lock");

  MutexLock l(mu);
  EXPECT_TRUE(led);
  EXPECT_EQ(updates, (std::vector<milliseconds>{16000ms, 16000ms, 18000ms, 20000ms, 22000ms,
                                                24000ms, 26000ms, 28000ms, 30000ms}));
  EXPECT_EQ(lostAt, milliseconds(32000));
}

// ---------------------------------------------------------------------------------------------
// Workers, the cache-sync poll and the restart pause

// Four workers per queue: six blocked claims and six blocked deletions leave exactly four of
// each in flight and two of each queued.
TEST_F(TimingsTest, FourWorkersPerQueue) {
  auto ctrl = make(supplied());
  Gate provisions, deletions;
  script->provision = [&](const Context&, const ProvisionOptions& o) {
    provisions.pass();
    auto pv = std::make_shared<kube::PersistentVolume>();
    pv->metadata.name = o.PVName;
    return ProvisionResult{pv, kProvisioningFinished, Error()};
  };
  script->remove = [&](const Context&, const kube::PersistentVolume&) {
    deletions.pass();
    return Error();
  };
  ASSERT_TRUE(classes->cache->add(StorageClassBuilder("local", kName).build()).ok());
  for (int i = 0; i < 6; ++i) {
    auto claim = kube::as<kube::PersistentVolumeClaim>(
        api.seed(*claimFor("data-" + std::to_string(i)).uid("u-" + std::to_string(i)).build()));
    ASSERT_TRUE(claims->cache->add(claim).ok());
    claims->handlers[0].onAdd(claim);
    auto volume =
        kube::as<kube::PersistentVolume>(api.seed(*VolumeBuilder("pv-" + std::to_string(i))
                                                       .phase("Released")
                                                       .provisionedBy(kName)
                                                       .storageClass("local")
                                                       .build()));
    ASSERT_TRUE(volumes->cache->add(volume).ok());
    volumes->handlers[0].onAdd(volume);
  }
  {
    Running running(*ctrl);
    struct Release {
      Gate& a;
      Gate& b;
      ~Release() {
        a.release();
        b.release();
      }
    } release{provisions, deletions};
    EXPECT_TRUE(waitUntil([&] { return provisions.inFlight() == 4 && deletions.inFlight() == 4; },
                          "four provisions and four deletions at once"));
    // A fifth worker would take a queued key at once; give it a moment to show.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ctrl->claimQueue().len(), 2u);
    EXPECT_EQ(ctrl->volumeQueue().len(), 2u);
  }
  EXPECT_EQ(provisions.most(), 4);
  EXPECT_EQ(deletions.most(), 4);
}

// The run loop looks at the caches every 100 ms until they are synced; a worker whose queue has
// shut down while the controller still runs starts again after 1 s.
TEST_F(TimingsTest, CacheSyncPollAndWorkerRestartPause) {
  claims->synced = false;
  auto ctrl = make(supplied());
  LogCapture logs;
  ds::testing::VerbosityGuard v(4);
  Running running(*ctrl);

  ASSERT_TRUE(clock.awaitSleepers(1)) << "the run loop never waited for the caches";
  ASSERT_EQ(clock.nextDue(), Duration(100ms));
  claims->synced = true;
  clock.advance(100ms);
  ASSERT_TRUE(waitUntil([&] { return logs.contains("Started provisioner controller"); },
                        "the workers to start once the caches are synced"));
  EXPECT_TRUE(logs.containsVerbose(4, "caches populated"));

  ctrl->claimQueue().shutDown();
  ctrl->volumeQueue().shutDown();
  ASSERT_TRUE(clock.awaitSleepers(8))
      << "the eight workers never paused; " << clock.sleepers() << " did";
  EXPECT_EQ(clock.nextDue(), Duration(1s));
}

// ---------------------------------------------------------------------------------------------
// Saving volumes

// The blocking store tries five times, 10 s apart, and then cleans up.
TEST_F(TimingsTest, BlockingStoreTriesFiveTimesTenSecondsApart) {
  auto ctrl = make();
  ASSERT_TRUE(ctrl->classes().add(StorageClassBuilder("local", kName).build()).ok());
  auto claim = kube::as<kube::PersistentVolumeClaim>(api.seed(*claimFor("data").build()));
  ASSERT_TRUE(ctrl->claimsIndexer().add(claim).ok());
  const MonoTime start = clock.monotonicNow();
  Mutex mu;
  std::vector<Duration> saves;  // under mu
  api.prependReactor("create", "persistentvolumes",
                     [&](const ds::testing::ApiAction&) -> std::optional<Result<kube::ObjectPtr>> {
                       MutexLock l(mu);
                       saves.push_back(clock.monotonicNow() - start);
                       return serverDown();
                     });
  auto done = std::async(std::launch::async,
                         [&] { return ctrl->claimRoad().syncClaimHandler(ctx, "uid-data"); });
  Error err = ds::testing::resultPlayingTime(clock, done, "the claim's provisioning to end");
  EXPECT_FALSE(err.ok());
  MutexLock l(mu);
  EXPECT_EQ(saves, (std::vector<Duration>{0s, 10s, 20s, 30s, 40s}));
  EXPECT_EQ(script->deleteCount(), 1u);
}

// The background store saves with four workers.
TEST_F(TimingsTest, BackgroundStoreSavesWithFourWorkers) {
  Settings settings = supplied();
  settings.leaderElection = false;
  settings.createProvisionerPVLimiter = kube::newItemExponentialFailureRateLimiter(1s, 10s);
  auto ctrl = make(std::move(settings));
  Gate saves;
  std::atomic<int> creates{0};
  api.prependReactor("create", "persistentvolumes",
                     [&](const ds::testing::ApiAction&) -> std::optional<Result<kube::ObjectPtr>> {
                       // The first, synchronous save of each of the six volumes fails.
                       if (++creates <= 6) return serverDown();
                       saves.pass();
                       return std::nullopt;
                     });
  // Queued before the workers start, so that every first save is a synchronous one.
  auto claim = claimFor("data").build();
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(ctrl->volumeStore()
                    .StoreVolume(*claim, VolumeBuilder("pv-" + std::to_string(i)).build())
                    .ok());
  }
  auto [runCtx, cancel] = withCancel(Context::background());
  std::thread runner([&, runCtx = runCtx] { ctrl->Run(runCtx); });
  struct Stop {
    CancelFunc cancel;
    Gate& gate;
    std::thread& runner;
    ~Stop() {
      gate.release();
      cancel();
      runner.join();
    }
  } stop{cancel, saves, runner};
  ASSERT_TRUE(waitUntil([&] { return saves.inFlight() == 4; }, "four background saves at once"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(saves.inFlight(), 4);

  // A save worker whose queue shut down while the store still runs starts again after 1 s.
  saves.release();
  auto& store = dynamic_cast<queueStore&>(ctrl->volumeStore());
  ASSERT_TRUE(waitUntil([&] { return store.pendingVolumes() == 0; }, "the six background saves"));
  store.queue().shutDown();
  ASSERT_TRUE(clock.awaitSleepers(4))
      << "the four save workers never paused; " << clock.sleepers() << " did";
  EXPECT_EQ(clock.nextDue(), Duration(1s));
}

// ---------------------------------------------------------------------------------------------
// Which setting each road reads

// The claim road gives up after the provision threshold and bounds an attempt by the provision
// time-out; the volume road uses the delete threshold and the deletion time-out.
TEST_F(TimingsTest, EachRoadReadsItsOwnThresholdAndTimeout) {
  Settings settings;
  settings.provisionTimeout = 30s;
  settings.deletionTimeout = 45s;
  auto ctrl = make(std::move(settings), {ExponentialBackOffOnError(false),
                                         FailedProvisionThreshold(2), FailedDeleteThreshold(3)});
  ASSERT_TRUE(ctrl->classes().add(StorageClassBuilder("local", kName).build()).ok());
  auto claim = kube::as<kube::PersistentVolumeClaim>(api.seed(*claimFor("data").build()));
  ASSERT_TRUE(ctrl->claimsIndexer().add(claim).ok());
  auto volume = kube::as<kube::PersistentVolume>(api.seed(
      *VolumeBuilder("pv-1").phase("Released").provisionedBy(kName).storageClass("local").build()));
  ASSERT_TRUE(ctrl->volumes().add(volume).ok());

  std::vector<Duration> deadlines;  // of each attempt, from its start; one worker at a time
  auto noteDeadline = [&](const Context& c) {
    deadlines.push_back(c.deadline() ? *c.deadline() - clock.monotonicNow() : Duration::zero());
  };
  script->provision = [&](const Context& c, const ProvisionOptions&) {
    noteDeadline(c);
    return ProvisionResult{nullptr, kProvisioningFinished, newError("no")};
  };
  script->remove = [&](const Context& c, const kube::PersistentVolume&) {
    noteDeadline(c);
    return newError("busy");
  };
  struct Road {
    const char* name;
    std::function<void()> enqueue;
    kube::WorkQueue& queue;
    std::function<bool()> step;
    Duration timeout;
    std::string givingUp;
  };
  const Road roads[] = {
      {"claims", [&] { ctrl->claimRoad().enqueueClaim(claim); }, ctrl->claimQueue(),
       [&] { return ctrl->claimRoad().processNextWorkItem(ctx); }, 30s,
       "Giving up syncing claim \"uid-data\" because failures 2 >= threshold 2"},
      {"volumes", [&] { ctrl->volumeRoad().enqueueVolume(volume); }, ctrl->volumeQueue(),
       [&] { return ctrl->volumeRoad().processNextWorkItem(ctx); }, 45s,
       "Giving up syncing volume \"pv-1\" because failures 3 >= threshold 3"},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    LogCapture logs;
    deadlines.clear();
    road.enqueue();
    for (int attempt = 1; attempt <= 10; ++attempt) {
      ASSERT_TRUE(ds::testing::stepWhenQueued(road.queue, road.step, "the key on its queue"));
      clock.advance(15s);  // a retried key is back on the queue by now
      if (road.queue.len() == 0) break;
    }
    EXPECT_TRUE(logs.contains(log::Severity::kError, road.givingUp));
    EXPECT_EQ(deadlines, std::vector<Duration>(deadlines.size(), road.timeout));
  }
}

// The claim in the cache wins over the copy kept among the claims in progress, and a worker step
// that ends well takes the claim out of the claims in progress, even when it had nothing to do.
TEST_F(TimingsTest, TheCachedClaimWinsAndASuccessfulStepEndsItsProgress) {
  auto ctrl = make();
  ASSERT_TRUE(ctrl->classes().add(StorageClassBuilder("local", kName).build()).ok());
  auto claim = kube::as<kube::PersistentVolumeClaim>(api.seed(*claimFor("data").build()));
  ASSERT_TRUE(ctrl->claimsIndexer().add(claim).ok());
  script->provision = [](const Context&, const ProvisionOptions&) {
    return ProvisionResult{nullptr, kProvisioningInBackground, newError("still creating")};
  };
  auto step = [&] {
    return ds::testing::stepWhenQueued(
        ctrl->claimQueue(), [&] { return ctrl->claimRoad().processNextWorkItem(ctx); },
        "the claim's key on the claim queue");
  };
  ctrl->claimRoad().enqueueClaim(claim);
  ASSERT_TRUE(step());
  ASSERT_EQ(ctrl->claimsInProgress().load("uid-data"), claim);

  // Meanwhile the claim was bound elsewhere; the cache has the bound copy.
  auto bound = std::make_shared<kube::PersistentVolumeClaim>(*claim);
  bound->spec.volumeName = "pv-elsewhere";
  ASSERT_TRUE(ctrl->claimsIndexer().update(bound).ok());
  ctrl->claimRoad().enqueueClaim(bound);
  ASSERT_TRUE(step());
  EXPECT_EQ(script->provisionCount(), 1u);
  EXPECT_EQ(ctrl->claimsInProgress().size(), 0u);
}

}  // namespace
}  // namespace ds::controller
