/*
 * Tests the back-off loop and the two stores that write provisioned volumes to the API server,
 * with a fake clock, API client and event recorder. Code that sleeps runs on a second thread
 * through std::async, while the test thread waits until it sleeps and then advances the clock, so
 * schedules are checked exactly without real delay. The blocking store is driven this way through
 * a fixture whose scripted failures note when each save or delete came. The queueing store is
 * mostly stepped by hand on the test thread, and its last test starts real workers.
 */
#include "controller/volume_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "testing/fake_provisioner.h"
#include "kube/objects/errors.h"
#include "kube/objects/resource.h"
#include "testing/builders.h"
#include "testing/fake_api_client.h"
#include "testing/fake_clock.h"
#include "testing/fake_random.h"
#include "testing/log_capture.h"
#include "testing/log_settings.h"
#include "testing/wait.h"

namespace ds::controller {
namespace {

using ds::testing::ClaimBuilder;
using ds::testing::FakeApiClient;
using ds::testing::FakeClock;
using ds::testing::LogCapture;
using ds::testing::VolumeBuilder;
using kube::kPersistentVolumes;
using testing::BasicProvisioner;
using testing::ProvisionerScript;
using ds::testing::FakeEventRecorder;
using testing::eventSummaries;

// ---------------------------------------------------------------------------------------------
// Back-off schedule

// Waits that grow past the cap end the attempts after that wait, whatever steps are left.
TEST(BackoffTest, AttemptsEndOnceTheWaitsReachTheCap) {
  FakeClock clock;
  std::vector<Duration> attemptsAt;
  const MonoTime start = clock.monotonicNow();
  auto fut = std::async(std::launch::async, [&] {
    return exponentialBackoff(clock, Retries{{.initial = 1s, .factor = 2.0, .cap = 3s}, 10}, [&] {
      attemptsAt.push_back(clock.monotonicNow() - start);
      return false;
    });
  });
  // Attempt 1 runs at 0 s and sleeps 1 s, attempt 2 runs at 1 s and sleeps 2 s. The next wait
  // would double to 4 s, over the 3 s cap, so the loop must end at 3 s without a third attempt,
  // though ten steps were allowed.
  for (Duration wait : {1s, 2s}) {
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(wait);
  }
  // Were the attempts to go on, they would wait 3 s each: let them run out, so the test ends.
  while (fut.wait_for(100ms) != std::future_status::ready) {
    // The real-time limit of 100 ms lets the loop look at the future again when nobody sleeps on
    // the clock.
    if (clock.awaitWaiters(1, 100ms)) clock.advance(3s);
  }
  // Taking the result first means the other thread has finished with attemptsAt, so the vector can
  // be read without a lock.
  EXPECT_EQ(ds::testing::resultWithin(fut, "the back-off loop to end"), waitTimeoutError());
  EXPECT_EQ(attemptsAt, (std::vector<Duration>{0s, 1s}));
}

// Jitter adds up to `jitter` × the wait, drawn from the store's random source.
TEST(BackoffTest, JitterComesFromTheRandomSource) {
  FakeClock clock;
  ds::testing::FakeRandom random({0.5});
  // Atomic because the test thread reads the count while the loop is still running; the other two
  // tests here read theirs after the future is ready.
  std::atomic<int> attempts{0};
  auto fut = std::async(std::launch::async, [&] {
    return exponentialBackoff(
        clock, Retries{{.initial = 10s, .factor = 1.0, .jitter = 0.2}, 2},
        [&] { return ++attempts == 2; }, random);
  });
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(10999ms);  // 10 s + 0.5 × 0.2 × 10 s = 11 s
  // One millisecond short of the jittered wait the second attempt must not have run. A wait
  // without jitter would already have ended at 10 s.
  EXPECT_EQ(attempts.load(), 1);
  clock.advance(1ms);
  // A false Error means success: the condition returned true on its second call, the last one that
  // the two steps allow.
  EXPECT_FALSE(ds::testing::resultWithin(fut, "the second attempt to succeed"));
  EXPECT_EQ(attempts.load(), 2);
}

TEST(BackoffTest, NoWaitAfterTheLastAttempt) {
  FakeClock clock;
  const Time start = clock.now();
  int attempts = 0;
  auto fut = std::async(std::launch::async, [&] {
    return exponentialBackoff(clock, Retries{{.initial = 10s, .factor = 1.0}, 3}, [&] {
      ++attempts;
      return false;
    });
  });
  // Three attempts have two waits between them, at 0 s and 10 s. A sleep after the third attempt
  // would find nobody to advance the clock, and the result below would not arrive.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(10s);
  }
  Error err = ds::testing::resultWithin(fut, "the back-off loop to end after its third attempt");
  EXPECT_EQ(err, waitTimeoutError());
  EXPECT_EQ(err.message(), "timed out waiting for the condition");
  EXPECT_EQ(attempts, 3);
  // Nothing but the two advances above moves the clock, so the attempts ran at 0 s, 10 s and 20 s.
  EXPECT_EQ(clock.now() - start, 20s);
}

// ---------------------------------------------------------------------------------------------
// backoffStore

class BackoffStoreTest : public ::testing::Test {
 protected:
  // Scripts both ends of the store: the reactor decides whether a create fails, the script's
  // remove whether a clean-up does. Both note the fake time relative to start before they decide,
  // so failed and successful tries alike are recorded.
  BackoffStoreTest() {
    api.prependReactor("create", "persistentvolumes",
                       [this](const ds::testing::ApiAction&) -> std::optional<Result<kube::ObjectPtr>> {
                         std::lock_guard<std::mutex> g(mu);
                         createTimes.push_back(clock.now() - start);
                         // Counting starts at 1 and goes into the message, so with createFailures
                         // = 4 the creates answer "boom 1" to "boom 4" and the fifth goes through.
                         // A test can thus tell which failure was reported.
                         int n = static_cast<int>(createTimes.size());
                         if (n <= createFailures) {
                           return Result<kube::ObjectPtr>(kube::makeStatusError(
                               500, "InternalError", format("boom %d", n)));
                         }
                         // No answer from the reactor passes the create on to the fake client's
                         // own object store.
                         return std::nullopt;
                       });
    script->remove = [this](const Context& ctx, const kube::PersistentVolume&) -> Error {
      // The clean-up must never be cut short.
      EXPECT_FALSE(ctx.done());
      EXPECT_FALSE(ctx.deadline().has_value());
      std::lock_guard<std::mutex> g(mu);
      deleteTimes.push_back(clock.now() - start);
      int n = static_cast<int>(deleteTimes.size());
      if (n <= deleteFailures) return errorf("nope %d", n);
      return Error();
    };
  }

  // Runs StoreVolume on a thread of its own, advancing the clock 10 s whenever it sleeps.
  Error storeDrivingClock() {
    auto fut = std::async(std::launch::async, [&] { return store.StoreVolume(*claim, volume); });
    // Each round waits at most 50 ms of real time for a sleeper, so a store that hangs is given up
    // after 100 rounds, about 5 s, and resultWithin deals with it. Advancing only when somebody
    // sleeps keeps the recorded times exact: time cannot run ahead of the store.
    for (int i = 0; i < 100 && fut.wait_for(0s) != std::future_status::ready; ++i) {
      if (clock.awaitWaiters(1, std::chrono::milliseconds(50))) clock.advance(10s);
    }
    return ds::testing::resultWithin(fut, "StoreVolume to return");
  }

  // Members are built in the order of declaration: start reads the clock, and the store is made
  // from the client, recorder, provisioner and clock above it. Keep that order when adding
  // members.
  FakeClock clock;
  Time start = clock.now();
  FakeApiClient api{clock};
  FakeEventRecorder recorder;
  // Shared with the provisioner, so the constructor body can still set its remove function after
  // the provisioner has been built.
  std::shared_ptr<ProvisionerScript> script = std::make_shared<ProvisionerScript>();
  BasicProvisioner provisioner{script};
  // A factor of 1.0 keeps the wait constant: five attempts at 0 s, 10 s, 20 s, 30 s and 40 s.
  backoffStore store{api, recorder,
                     std::make_shared<Retries>(Retries{{.initial = 10s, .factor = 1.0}, 5}),
                     provisioner, clock};
  std::shared_ptr<kube::PersistentVolumeClaim> claim =
      ClaimBuilder("team-a", "data").uid("u-1").build();
  std::shared_ptr<const kube::PersistentVolume> volume =
      VolumeBuilder("pvc-u-1").claimRef(*ClaimBuilder("team-a", "data").uid("u-1").build()).build();

  std::mutex mu;
  // The number of creates that fail before one succeeds; the callbacks read it and deleteFailures
  // under mu, so set both under mu as well.
  int createFailures = 0;
  int deleteFailures = 0;
  std::vector<Duration> createTimes;  // guarded by mu, relative to start
  std::vector<Duration> deleteTimes;  // guarded by mu
};

TEST_F(BackoffStoreTest, SavesAndCleansUpOnTheSchedule) {
  const std::string succeeded = "Normal ProvisioningSucceeded Successfully provisioned volume pvc-u-1";
  // The event carries the error of the fifth and last save, not of the first.
  const std::string failed =
      "Warning ProvisioningFailed Error creating provisioned PV object for claim team-a/data: "
      "boom 5. Deleting the volume.";
  const std::string cleanupFailed =
      "Warning ProvisioningCleanupFailed Error cleaning provisioned volume for claim team-a/data: "
      "nope 5. Please delete manually.";
  struct Case {
    const char* name;
    int createFailures;
    int deleteFailures;
    std::vector<Duration> wantCreates;
    std::vector<Duration> wantDeletes;
    std::vector<std::string> wantEvents;
    // Empty when StoreVolume is expected to succeed.
    std::string wantErr;
    bool wantStored;
  };
  // With five failures the last save and the first delete both fall at 40 s, as there is no wait
  // after the last attempt. The clean-up then has five tries of its own, up to 80 s. A failed
  // clean-up adds an event but leaves the returned error at "boom 5".
  const Case cases[] = {
      {"first save succeeds", 0, 0, {0s}, {}, {succeeded}, "", true},
      {"fifth save succeeds", 4, 0, {0s, 10s, 20s, 30s, 40s}, {}, {succeeded}, "", true},
      {"all saves fail, clean-up succeeds", 5, 0, {0s, 10s, 20s, 30s, 40s}, {40s}, {failed},
       "boom 5", false},
      {"all saves and clean-ups fail", 5, 5, {0s, 10s, 20s, 30s, 40s},
       {40s, 50s, 60s, 70s, 80s}, {failed, cleanupFailed}, "boom 5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The block releases mu before StoreVolume runs, because the reactor takes it on the other
      // thread and would otherwise wait for ever.
      std::lock_guard<std::mutex> g(mu);
      createFailures = c.createFailures;
      deleteFailures = c.deleteFailures;
      createTimes.clear();
      deleteTimes.clear();
    }
    // The cases share one fixture, so events and the stored volume of the case before must go; a
    // leftover "pvc-u-1" would make the next create meet an existing object.
    recorder.clear();
    (void)api.forceDelete(kPersistentVolumes, "", "pvc-u-1");
    // The clock is not reset between cases, so the recorded times are made relative to a new
    // start.
    start = clock.now();
    LogCapture logs;

    Error err = storeDrivingClock();

    EXPECT_EQ(err.message(), c.wantErr);
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(createTimes, c.wantCreates);
    EXPECT_EQ(deleteTimes, c.wantDeletes);
    EXPECT_EQ(eventSummaries(recorder), c.wantEvents);
    EXPECT_EQ(api.find(kPersistentVolumes, "", "pvc-u-1") != nullptr, c.wantStored);
    // One such line is expected per attempt, which ties the log to the number of creates.
    EXPECT_EQ(logs.count(log::Severity::kInfo, "Trying to save persistentvolume \"pvc-u-1\""),
              c.wantCreates.size());
    if (c.createFailures > 0) {
      EXPECT_TRUE(logs.contains(log::Severity::kInfo,
                                "Failed to save persistentvolume \"pvc-u-1\": boom 1"));
    }
    if (c.wantStored) {
      EXPECT_TRUE(logs.contains(log::Severity::kInfo, "persistentvolume \"pvc-u-1\" saved"));
    }
    if (!c.wantDeletes.empty()) {
      EXPECT_TRUE(logs.contains(log::Severity::kError,
                                "Error creating provisioned PV object for claim team-a/data: boom "
                                "5. Deleting the volume."));
    }
    if (c.deleteFailures == 0 && !c.wantDeletes.empty()) {
      EXPECT_TRUE(logs.contains(log::Severity::kInfo, "Cleaning volume \"pvc-u-1\" succeeded"));
    }
    if (c.deleteFailures > 0) {
      EXPECT_TRUE(logs.contains(log::Severity::kInfo, "Failed to clean volume \"pvc-u-1\": nope 1"));
      EXPECT_TRUE(logs.contains(log::Severity::kError, "Please delete manually."));
    }
  }
}

TEST_F(BackoffStoreTest, AlreadyExistsCountsAsSavedAndLeavesTheObjectAlone) {
  // The 7Gi capacity marks this object as the seeded one, so an overwrite by the store's own
  // volume would show.
  auto existing = api.seed(*VolumeBuilder("pvc-u-1").capacity("7Gi").build());
  LogCapture logs;

  Error err = storeDrivingClock();

  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(logs.contains(log::Severity::kInfo,
                            "persistentvolume \"pvc-u-1\" already exists, reusing"));
  auto stored = api.find<kube::PersistentVolume>("", "pvc-u-1");
  ASSERT_TRUE(stored);
  // An unchanged resource version, together with the absence of updates below, shows that the
  // existing object was not written again.
  EXPECT_EQ(stored->metadata.resourceVersion, existing->metadata.resourceVersion);
  EXPECT_EQ(stored->spec.capacity.get("storage"), "7Gi");
  EXPECT_EQ(eventSummaries(recorder),
            std::vector<std::string>{
                "Normal ProvisioningSucceeded Successfully provisioned volume pvc-u-1"});
  EXPECT_EQ(api.actions("update", kPersistentVolumes).size(), 0u);
}

// Settings that permit no attempt save nothing, so the store must not answer "saved": the caller
// would cache a volume that does not exist.
TEST_F(BackoffStoreTest, NoAttemptAllowedIsAnError) {
  // With zero or negative steps the loop ends before its first attempt. The clean-up runs under
  // the same settings, so it is not tried either and a second warning follows.
  for (int steps : {0, -1}) {
    SCOPED_TRACE(steps);
    recorder.clear();
    backoffStore none{api, recorder, std::make_shared<Retries>(Retries{{.initial = 10s, .factor = 1.0}, steps}),
                      provisioner, clock};
    // Called on the test thread without driving the clock: with no attempt there is no wait.
    Error err = none.StoreVolume(*claim, volume);
    EXPECT_EQ(err.message(), "timed out waiting for the condition");
    EXPECT_EQ(api.find(kPersistentVolumes, "", "pvc-u-1"), nullptr);
    EXPECT_EQ(api.actions("create", kPersistentVolumes).size(), 0u);
    EXPECT_EQ(eventSummaries(recorder),
              (std::vector<std::string>{
                  "Warning ProvisioningFailed Error creating provisioned PV object for claim "
                  "team-a/data: timed out waiting for the condition. Deleting the volume.",
                  "Warning ProvisioningCleanupFailed Error cleaning provisioned volume for claim "
                  "team-a/data: timed out waiting for the condition. Please delete manually."}));
  }
}

// ---------------------------------------------------------------------------------------------
// queueStore

class QueueStoreTest : public ::testing::Test {
 protected:
  // The store finds the claim for its events by UID, through this "uid" index. The claim is added
  // here so that a successful save has a claim to report on.
  QueueStoreTest() {
    Error err = claims->addIndexer("uid", [](const kube::ObjectPtr& o) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{o->metadata.uid};
    });
    EXPECT_TRUE(err.ok());
    EXPECT_TRUE(claims->add(claim).ok());
  }

  FakeClock clock;
  FakeApiClient api{clock};
  FakeEventRecorder recorder;
  std::unique_ptr<kube::Indexer> claims = kube::newIndexer();
  std::shared_ptr<kube::PersistentVolumeClaim> claim =
      ClaimBuilder("team-a", "data").uid("u-1").build();
  std::shared_ptr<const kube::PersistentVolume> volume =
      VolumeBuilder("pvc-u-1").claimRef(*claim).build();
  // Retries of one name wait 1 s, then 2 s, doubling up to 100 s.
  queueStore store{api, kube::newItemExponentialFailureRateLimiter(1s, 100s), *claims, recorder,
                   clock};
  const std::vector<std::string> succeeded{
      "Normal ProvisioningSucceeded Successfully provisioned volume pvc-u-1"};

  // One worker step once the queue holds a volume: on an empty queue it would block for ever.
  ::testing::AssertionResult saveStep() {
    return ds::testing::stepWhenQueued(store.queue(), [&] { return store.processNextWorkItem(); },
                                       "a volume on the save queue");
  }
};

TEST_F(QueueStoreTest, FirstSaveSucceeds) {
  EXPECT_TRUE(store.StoreVolume(*claim, volume).ok());
  EXPECT_EQ(eventSummaries(recorder), succeeded);
  // A first save that works leaves neither a remembered volume nor a queued name behind.
  EXPECT_EQ(store.pendingVolumes(), 0u);
  EXPECT_EQ(store.queue().len(), 0u);
  EXPECT_TRUE(api.find(kPersistentVolumes, "", "pvc-u-1"));
}

TEST_F(QueueStoreTest, FailedSavesAreRetriedFromTheQueueWithGrowingDelays) {
  // StoreVolume itself uses up the first of the three failures, worker tries 1 and 2 the others,
  // so the fourth create succeeds.
  api.failNext("create", kPersistentVolumes, kube::makeStatusError(500, "InternalError", "boom"), 3);
  LogCapture logs;
  ds::testing::VerbosityGuard v(5);

  // The answer is success although the save failed, because the store has taken over the volume
  // and will retry it from the queue.
  EXPECT_TRUE(store.StoreVolume(*claim, volume).ok());
  EXPECT_TRUE(logs.contains(log::Severity::kError,
                            "Failed to save volume pvc-u-1: error saving volume pvc-u-1: boom"));
  EXPECT_EQ(store.pendingVolumes(), 1u);
  EXPECT_EQ(store.queue().len(), 1u);  // queued at once, not rate-limited

  // Worker try 1 fails: re-queued after 1 s; try 2 fails: after 2 s; try 3 succeeds.
  EXPECT_TRUE(saveStep());
  // A name that waits out its delay does not count in the queue's length until the clock reaches
  // its time.
  EXPECT_EQ(store.queue().len(), 0u);
  clock.advance(1s);
  ASSERT_EQ(store.queue().len(), 1u);
  EXPECT_TRUE(saveStep());
  clock.advance(1s);
  // Only 1 s of the second delay has passed; an entry here would mean that the delay had not
  // doubled to 2 s.
  EXPECT_EQ(store.queue().len(), 0u);
  clock.advance(1s);
  ASSERT_EQ(store.queue().len(), 1u);
  EXPECT_TRUE(eventSummaries(recorder).empty());
  EXPECT_TRUE(saveStep());

  EXPECT_EQ(eventSummaries(recorder), succeeded);
  EXPECT_EQ(store.pendingVolumes(), 0u);
  // Success clears the failure count, so a later failure of the same name would start at 1 s
  // again.
  EXPECT_EQ(store.queue().numRequeues("pvc-u-1"), 0);
  EXPECT_EQ(api.actions("create", kPersistentVolumes).size(), 4u);
  EXPECT_TRUE(logs.contains(log::Severity::kError, "error saving volume pvc-u-1: boom"));
  EXPECT_TRUE(logs.containsVerbose(5, "Volume pvc-u-1 enqueued"));
  EXPECT_TRUE(logs.containsVerbose(5, "Saving volume pvc-u-1"));
  EXPECT_TRUE(logs.containsVerbose(5, "Volume pvc-u-1 saved"));
}

TEST_F(QueueStoreTest, QueuedNameWithoutAVolumeIsReportedForgottenAndDone) {
  LogCapture logs;
  store.queue().addRateLimited("pvc-gone");  // a count of one failure, ready after 1 s
  clock.advance(1s);
  EXPECT_EQ(store.queue().numRequeues("pvc-gone"), 1);
  // The step returns true even though the name has no volume: one bad entry must not stop the
  // worker.
  EXPECT_TRUE(saveStep());
  EXPECT_TRUE(logs.contains(log::Severity::kError, "did not find saved volume pvc-gone"));
  EXPECT_EQ(store.queue().numRequeues("pvc-gone"), 0);
  EXPECT_TRUE(api.actions("create", kPersistentVolumes).empty());
  // Marked done: a new add of the name waits again.
  store.queue().add("pvc-gone");
  // A name still marked as being processed would be held back, and the length would stay 0.
  EXPECT_EQ(store.queue().len(), 1u);
}

TEST_F(QueueStoreTest, ClaimGoneBeforeTheSaveMeansNoEvent) {
  api.failNext("create", kPersistentVolumes, kube::makeStatusError(500, "InternalError", "boom"));
  EXPECT_TRUE(store.StoreVolume(*claim, volume).ok());
  // The claim goes away between the failed first save and the worker's retry. The volume is still
  // saved, but there is no object left to attach the event to.
  ASSERT_TRUE(claims->remove(claim).ok());
  EXPECT_TRUE(saveStep());
  EXPECT_TRUE(api.find(kPersistentVolumes, "", "pvc-u-1"));
  EXPECT_TRUE(eventSummaries(recorder).empty());
}

TEST_F(QueueStoreTest, FailedClaimLookupIsLoggedAndSendsNothing) {
  auto plain = kube::newIndexer();  // without the "uid" index the lookup fails
  queueStore s{api, kube::newItemExponentialFailureRateLimiter(1s, 100s), *plain, recorder, clock};
  LogCapture logs;
  ds::testing::VerbosityGuard v(2);
  // The lookup serves the event alone, so its failure changes neither the save nor the result.
  EXPECT_TRUE(s.StoreVolume(*claim, volume).ok());
  EXPECT_TRUE(api.find(kPersistentVolumes, "", "pvc-u-1"));
  EXPECT_TRUE(eventSummaries(recorder).empty());
  EXPECT_TRUE(logs.containsVerbose(2, "Error sending event to claim u-1: "));
}

TEST_F(QueueStoreTest, RunSavesInTheBackgroundAndStopsWithItsContext) {
  // The single failure is spent by StoreVolume, so the save that succeeds must come from a worker.
  // The clock need not move, since the first queueing has no delay.
  api.failNext("create", kPersistentVolumes, kube::makeStatusError(500, "InternalError", "boom"));
  LogCapture logs;
  auto [ctx, cancel] = withCancel(Context::background());
  // The init-capture gives the thread a copy of the context under its own name; before C++20 a
  // structured binding cannot be captured directly.
  std::thread runner([&, ctx = ctx] { store.Run(ctx, 2); });

  // EXPECT, not ASSERT: an early return would destroy a thread that is still joinable, which ends
  // the process.
  EXPECT_TRUE(store.StoreVolume(*claim, volume).ok());
  EXPECT_TRUE(api.awaitObject(kPersistentVolumes, "", "pvc-u-1",
                              [](const kube::ObjectPtr& o) { return o != nullptr; }));
  cancel();
  // The volume can be visible before the worker has recorded its event, so the events are read
  // after all workers have ended.
  runner.join();

  EXPECT_EQ(eventSummaries(recorder), succeeded);
  EXPECT_TRUE(logs.contains(log::Severity::kInfo, "Starting save volume queue"));
  EXPECT_TRUE(logs.contains(log::Severity::kInfo, "Stopped save volume queue"));
  EXPECT_TRUE(store.queue().shuttingDown());
}

}  // namespace
}  // namespace ds::controller
