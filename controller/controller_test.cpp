/*
 * Drives a fully assembled controller against a fake API server, a fake clock, a recording event
 * sink and a scripted provisioner. Most tests place objects in the API server and in the caches by
 * hand, then call one handler or take one worker step. They then compare stored objects, events,
 * log lines, metrics and queue state. A later group calls run() or Run() itself, so that
 * informers, cache sync and the metrics server take part. The last tests run leader election in a
 * child process, because losing the lock ends the process and can be observed only through its
 * exit status and error output.
 */
#include "controller/controller_impl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/sys.h"
#include "controller/test_parts.h"
#include "kube/client/request_limiter.h"
#include "testing/fake_provisioner.h"
#include "kube/objects/errors.h"
#include "kube/objects/resource.h"
#include "logging/log.h"
#include "testing/builders.h"
#include "testing/fake_api_client.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/log_settings.h"
#include "testing/wait.h"

namespace ds::controller {
namespace {

using ds::testing::ClaimBuilder;
using ds::testing::FakeApiClient;
using ds::testing::FakeClock;
using ds::testing::FakeEventRecorder;
using ds::testing::LogCapture;
using ds::testing::NodeBuilder;
using ds::testing::StorageClassBuilder;
using ds::testing::VolumeBuilder;
using kube::kPersistentVolumeClaims;
using kube::kPersistentVolumes;
using log::Severity;
using testing::BasicProvisioner;
using testing::CapableProvisioner;
using testing::eventSummaries;
using testing::ProvisionerScript;

// Several tests below count on these values: a flat 15 s delay between attempts, and thresholds of
// 5, which give six attempts in all. Changing a value here means changing the loops and log texts
// that spell the numbers out.
std::vector<Option> programOptions() {
  return {ExponentialBackOffOnError(false), ResyncPeriod(15s), FailedProvisionThreshold(5),
          FailedDeleteThreshold(5)};
}

// The fixture owns one controller, while the API server, clock, script, recorder and metric set
// come from the base and are shared by each controller a test builds with make(). No informer runs
// unless a test starts the controller, so an object has to be put into the caches explicitly
// before a road can see it.
class ControllerTest : public ::testing::Test, protected ControllerParts {
 protected:
  // Each test starts with a default controller. A test that needs other settings or another
  // provisioner assigns a new one to ctrl, whose caches start empty, so classes and claims must be
  // added after that assignment.
  ControllerTest() { ctrl = make(); }

  // A controller around `provisioner` (a BasicProvisioner over `script` by default).
  std::unique_ptr<Controller> make(std::unique_ptr<Provisioner> provisioner = nullptr,
                                   Settings settings = {},
                                   std::vector<Option> options = programOptions()) {
    return newTestController(std::move(provisioner), std::move(settings), std::move(options));
  }

  // Stores the class in the controller's class cache.
  void addClass(const std::shared_ptr<kube::StorageClass>& cls) {
    // ASSERT_TRUE leaves only this helper when it fails, not the calling test, which would go on
    // without the class.
    ASSERT_TRUE(ctrl->classes().add(cls).ok());
  }
  // Stores the claim in the API server and its stored form in the claim cache.
  std::shared_ptr<const kube::PersistentVolumeClaim> addClaim(
      const std::shared_ptr<kube::PersistentVolumeClaim>& claim) {
    // The cache gets the object as the API server stored it, not the one the builder made, so both
    // agree on server-set fields such as the resourceVersion. The provisioning test compares
    // exactly that field with the volume's claimRef.
    auto stored = kube::as<kube::PersistentVolumeClaim>(api.seed(*claim));
    EXPECT_TRUE(ctrl->claimsIndexer().add(stored).ok());
    return stored;
  }
  // Works like addClaim. The volume has to be in both places because a deletion looks the volume
  // up in the cache by name and then removes the object from the API server.
  std::shared_ptr<const kube::PersistentVolume> addVolume(
      const std::shared_ptr<kube::PersistentVolume>& volume) {
    auto stored = kube::as<kube::PersistentVolume>(api.seed(*volume));
    EXPECT_TRUE(ctrl->volumes().add(stored).ok());
    return stored;
  }
  // One worker step of each road once its queue holds a key: on an empty queue the step would
  // block for ever.
  ::testing::AssertionResult claimStep() {
    return ds::testing::stepWhenQueued(
        ctrl->claimQueue(), [&] { return ctrl->claimRoad().processNextWorkItem(ctx); },
        "a key on the claim queue");
  }
  ::testing::AssertionResult volumeStep() {
    return ds::testing::stepWhenQueued(
        ctrl->volumeQueue(), [&] { return ctrl->volumeRoad().processNextWorkItem(ctx); },
        "a key on the volume queue");
  }
  // A claim team-a/data that asks for a volume from kName. No UID is set here, yet the tests find
  // it under the key "uid-data" and its volume under "pvc-uid-data", so renaming the claim would
  // break those strings all over the file.
  static ClaimBuilder claimFor(std::string cls = "local") {
    return std::move(ClaimBuilder("team-a", "data").storageClass(std::move(cls)).provisioner(kName));
  }

  // As a member of the derived class it is destroyed before the base's parts, so the controller is
  // gone before the API server and clock it refers to.
  std::unique_ptr<Controller> ctrl;
};

// A failed result carries no volume. The state next to the error is what decides whether the claim
// is remembered as in progress.
ProvisionResult failWith(ProvisioningState state, Error err) {
  return ProvisionResult{nullptr, std::move(state), std::move(err)};
}

// ---------------------------------------------------------------------------------------------
// Construction and options

TEST_F(ControllerTest, IdentityIsHostAndFreshUuid) {
  // The host name is read with the function the test trusts as reference, so the expected prefix
  // fits whatever machine runs the test.
  auto host = hostName();
  ASSERT_TRUE(host.ok());
  auto other = make();
  for (const auto* c : {ctrl.get(), other.get()}) {
    const std::string& id = c->id();
    // The text form of a UUID has 32 hexadecimal digits and 4 hyphens, which makes 36 characters.
    // With a host name of 3 characters the id is 3 + 1 + 36 = 40 long.
    ASSERT_EQ(id.size(), host->size() + 1 + 36) << id;
    EXPECT_EQ(id.substr(0, host->size() + 1), *host + "_");
    // In the 8-4-4-4-12 layout of a UUID, offsets 0 to 7 hold the first group, 9 to 12 the second
    // and 14 the version digit. The host name and the underscore come before that.
    EXPECT_EQ(id[host->size() + 1 + 14], '4') << "version 4 UUID: " << id;
    EXPECT_EQ(c->component(), std::string(kName) + "_" + id);
  }
  // Both controllers share the host name, so a difference can come only from the UUID part.
  EXPECT_NE(ctrl->id(), other->id());
}

// The controller without options shows the defaults of Settings, and the fixture's one shows that
// each option reaches its own field.
TEST_F(ControllerTest, DefaultsAndOptionsInOrder) {
  auto plain = make(nullptr, {}, {});
  EXPECT_EQ(plain->settings().resyncPeriod, 15min);
  EXPECT_TRUE(plain->settings().exponentialBackOffOnError);
  EXPECT_EQ(plain->settings().failedProvisionThreshold, 15);
  EXPECT_EQ(plain->settings().failedDeleteThreshold, 15);

  EXPECT_EQ(ctrl->settings().resyncPeriod, 15s);
  EXPECT_FALSE(ctrl->settings().exponentialBackOffOnError);
  EXPECT_EQ(ctrl->settings().failedProvisionThreshold, 5);
  EXPECT_EQ(ctrl->settings().failedDeleteThreshold, 5);

  // Options are applied in list order, so of two that set the same field the later one stays: 3 is
  // written first and then replaced by 7.
  auto later = make(nullptr, {}, {FailedProvisionThreshold(3), FailedProvisionThreshold(7)});
  EXPECT_EQ(later->settings().failedProvisionThreshold, 7);
}

// The store is picked while the controller is built, so the log line appears without a volume
// being saved. The fixture's own controller was built before the capture began and adds nothing to
// it.
TEST_F(ControllerTest, VolumeStoreChoiceIsLogged) {
  LogCapture logs;
  // Raises the log verbosity for the rest of the scope. Without it the level 2 lines would not be
  // written at the default setting and the checks would have nothing to find.
  ds::testing::VerbosityGuard v(2);
  auto blocking = make();
  EXPECT_TRUE(logs.containsVerbose(2, "Using blocking saving PVs to API server"));
  Settings settings;
  // The presence of a limiter is what selects the background store. No volume is saved in this
  // test, so its rate and burst have no influence.
  settings.createProvisionerPVLimiter = kube::newBucketRateLimiter(1, 1, clock);
  auto background = make(nullptr, std::move(settings));
  EXPECT_TRUE(logs.containsVerbose(2, "Using saving PVs to API server in background"));
}

// Each call of when() counts one more failure of the key and returns the wait it earned. The
// doubling series is 15 s times 2 to the power of the failure index: index 6 gives 15 * 64 = 960
// s, index 7 would give 1920 s and is cut to the limit of 1000 s. With doubling off, the wait
// stays at 15 s.
TEST_F(ControllerTest, SharedRateLimiterDelays) {
  struct Case {
    bool exponential;
    std::vector<Duration> want;
  };
  const Case cases[] = {
      {true, {15s, 30s, 60s, 120s, 240s, 480s, 960s, 1000s, 1000s}},
      {false, {15s, 15s, 15s, 15s}},
  };
  for (const auto& c : cases) {
    // A new controller per case starts with an empty failure table, so the counts of the first
    // case do not leak into the second.
    auto x = make(nullptr, {}, {ExponentialBackOffOnError(c.exponential)});
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(x->rateLimiter().when("k"), c.want[i]) << c.exponential << " failure " << i;
    }
    // One table of failure counts serves both queues.
    EXPECT_EQ(x->claimQueue().numRequeues("k"), static_cast<int>(c.want.size()));
    // The key was never added to either queue. Both still report 9 failures in the first case and
    // 4 in the second, because they read the counts of the limiter they share.
    EXPECT_EQ(x->volumeQueue().numRequeues("k"), static_cast<int>(c.want.size()));
  }
}

// The new values differ from those in force (1 s against 15 s, true against false, 1 against 5),
// so an option that slipped through would show up in the checks at the end.
TEST_F(ControllerTest, OptionsAfterRunFailAndChangeNothing) {
  EXPECT_FALSE(ctrl->HasRun());
  auto [runCtx, cancel] = withCancel(Context::background());
  // Cancelling first makes run() return on this thread without workers having started, while
  // HasRun() still turns true.
  cancel();
  LogCapture logs;
  ds::testing::VerbosityGuard v(2);
  ctrl->run(runCtx);  // the context is already done: stops while waiting for the caches

  EXPECT_TRUE(ctrl->HasRun());
  EXPECT_TRUE(logs.contains(Severity::kInfo, "Starting provisioner controller " + ctrl->component() + "!"));
  EXPECT_TRUE(logs.containsVerbose(2, "stop requested"));
  // The "Started" line belongs to the point after the caches have been filled, which this run does
  // not reach.
  EXPECT_FALSE(logs.contains("Started provisioner controller"));
  // Both queues are shut down on the early way out too, so the controller cannot be run again
  // afterwards.
  EXPECT_TRUE(ctrl->claimQueue().shuttingDown());
  EXPECT_TRUE(ctrl->volumeQueue().shuttingDown());

  for (const Option& option : {ResyncPeriod(1s), ExponentialBackOffOnError(true),
                               FailedProvisionThreshold(1), FailedDeleteThreshold(1)}) {
    Error err = option(*ctrl);
    EXPECT_EQ(err, optionsAfterRunError());
    EXPECT_EQ(err.message(), "cannot call option functions after controller has Run");
  }
  EXPECT_EQ(ctrl->settings().resyncPeriod, 15s);
  EXPECT_FALSE(ctrl->settings().exponentialBackOffOnError);
  EXPECT_EQ(ctrl->settings().failedProvisionThreshold, 5);
  EXPECT_EQ(ctrl->settings().failedDeleteThreshold, 5);
}

// Covers the order of the three sources and when one gives way to the next. An empty variable
// counts as unset, and a file that is empty after trimming counts as absent, so " \t\n" leads to
// "default".
TEST(GetInClusterNamespaceTest, EnvironmentThenFileThenDefault) {
  // The path is handed to the function directly, so the test does not depend on the service
  // account file of a real pod.
  const std::string file = ::testing::TempDir() + "/dirsmith-namespace";
  struct Case {
    const char* name;
    const char* env;                   // null: unset
    std::optional<std::string> file;   // null: no file
    std::string want;
  };
  const Case cases[] = {
      {"environment wins", "ops", "  from-file\n", "ops"},
      {"file trimmed", nullptr, "  from-file\n", "from-file"},
      {"empty environment falls through", "", "kube-system", "kube-system"},
      {"white space only", nullptr, " \t\n", "default"},
      {"no file", nullptr, std::nullopt, "default"},
  };
  // The value is copied because the pointer from getenv may stop being valid once setenv or
  // unsetenv is called. Afterwards the pointer serves only to tell set from unset.
  const char* saved = std::getenv("POD_NAMESPACE");
  std::string savedValue = saved ? saved : "";
  for (const auto& c : cases) {
    // Removes what the previous case wrote. Otherwise the "no file" case would read the white
    // space of the case before it and pass for the wrong reason.
    std::remove(file.c_str());
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before the function reads it.
    if (c.file) std::ofstream(file) << *c.file;
    if (c.env) {
      setenv("POD_NAMESPACE", c.env, 1);
    } else {
      unsetenv("POD_NAMESPACE");
    }
    EXPECT_EQ(getInClusterNamespace(file), c.want) << c.name;
  }
  // An unset variable is restored as unset, not as an empty string, so later tests in the same
  // process find the environment as it was.
  if (saved) {
    setenv("POD_NAMESPACE", savedValue.c_str(), 1);
  } else {
    unsetenv("POD_NAMESPACE");
  }
  std::remove(file.c_str());
}

// ---------------------------------------------------------------------------------------------
// Event handlers

TEST(GetObjectUIDTest, ObjectsAndTombstones) {
  // The claim is held as a generic object pointer because the function has to accept whatever an
  // informer hands to a handler.
  kube::ObjectPtr claim = ClaimBuilder("team-a", "data").uid("u-7").build();
  struct Case {
    const char* name;
    kube::HandlerObject obj;
    std::string wantUid;
    std::string wantErr;
  };
  // A tombstone carries the key and the last known object of something deleted. The UID comes from
  // that object, so a tombstone without one yields an error even though its key is known: the key
  // holds namespace and name, not the UID.
  const Case cases[] = {
      {"object", claim, "u-7", ""},
      {"tombstone", kube::Tombstone{"team-a/data", claim}, "u-7", ""},
      {"tombstone without object", kube::Tombstone{"team-a/data", nullptr}, "",
       "error decoding object tombstone, invalid type"},
      {"no object", kube::ObjectPtr(), "", "error decoding object, invalid type"},
  };
  for (const auto& c : cases) {
    auto uid = getObjectUID(c.obj);
    // Both sides are checked in each case: a failed result is compared as an empty UID, and a
    // successful one is expected to have an empty error message.
    EXPECT_EQ(uid.ok() ? *uid : std::string(), c.wantUid) << c.name;
    EXPECT_EQ(uid.error().message(), c.wantErr) << c.name;
  }
}

// Claims are queued by UID and volumes by name. Two adds of one waiting key collapse into a single
// entry, which is why three calls leave a length of 1.
TEST_F(ControllerTest, HandlersQueueKeysAndForgetVolumes) {
  auto claim = ClaimBuilder("team-a", "data").uid("u-7").build();
  ctrl->claimRoad().enqueueClaim(claim);
  ctrl->claimRoad().enqueueClaim(claim);
  ctrl->claimRoad().enqueueClaim(nullptr);  // reported, nothing queued
  EXPECT_EQ(ctrl->claimQueue().len(), 1u);
  // Taking the item marks the key as being processed until done() is called. For the volume below,
  // the rest of the test depends on that state.
  EXPECT_EQ(ds::testing::nextItem(ctrl->claimQueue(), "the claim's key on the claim queue"),
            std::optional<std::string>("u-7"));

  ctrl->volumeRoad().enqueueVolume(VolumeBuilder("pv-1").build());
  ctrl->volumeRoad().enqueueVolume(nullptr);
  EXPECT_EQ(ctrl->volumeQueue().len(), 1u);
  EXPECT_EQ(ds::testing::nextItem(ctrl->volumeQueue(), "the volume's key on the volume queue"),
            std::optional<std::string>("pv-1"));

  // A volume deleted while its key is being processed: the failure count goes, and the key is not
  // handed to anyone else meanwhile.
  (void)ctrl->rateLimiter().when("pv-1");
  // The key "pv-1" was taken above and not yet given back, so this add is only noted and does not
  // become visible in the queue before done().
  ctrl->volumeRoad().enqueueVolume(VolumeBuilder("pv-1").build());
  // The tombstone has no object, so the volume's name can come only from the tombstone's key.
  ctrl->volumeRoad().forgetVolume(kube::Tombstone{"pv-1", nullptr});
  // Forgetting clears the failure recorded just before, while the key itself stays with its
  // holder.
  EXPECT_EQ(ctrl->volumeQueue().numRequeues("pv-1"), 0);
  ctrl->volumeQueue().done("pv-1");
  EXPECT_EQ(ctrl->volumeQueue().len(), 1u);  // the add made meanwhile comes after done
}

// An update arrives while a worker deletes the volume, then the deletion event follows. The key
// stays with the first worker: a second worker gets it only after the first one's done(), so the
// two deletions never overlap.
TEST_F(ControllerTest, VolumeDeletedWhileAWorkerHoldsItsKeyStaysWithThatWorker) {
  auto volume =
      addVolume(VolumeBuilder("pv-1").phase("Released").provisionedBy(kName).storageClass("local"));
  // Shared by both worker threads and the test thread. mostRunning keeps the highest number of
  // deletions seen at once, so an overlap stays visible after both have ended.
  struct Deletions {
    Mutex mu;
    std::condition_variable cv;
    int running GUARDED_BY(mu) = 0;  // deletions in progress
    int mostRunning GUARDED_BY(mu) = 0;
    bool release GUARDED_BY(mu) = false;  // lets the first deletion finish
  } d;
  // Plays a slow deletion. Waiting on the condition gives up the mutex, so a second deletion could
  // enter and raise the count to 2 if the queue let it through. The limit of 10 s keeps a broken
  // run from hanging.
  script->remove = [&](const Context&, const kube::PersistentVolume&) {
    MutexLock lock(d.mu);
    d.mostRunning = std::max(d.mostRunning, ++d.running);
    d.cv.notify_all();
    d.cv.wait_for(lock.native(), 10s, [&] {
      // The predicate runs with the mutex held, but the static lock analysis cannot see that
      // inside a lambda. The assertion tells it so and lets the guarded field be read.
      d.mu.assertHeld();
      return d.release;
    });
    --d.running;
    return Error();
  };
  auto worker = [&] { return ctrl->volumeRoad().processNextWorkItem(ctx); };

  ctrl->volumeRoad().enqueueVolume(volume);
  std::thread first(worker);
  {
    MutexLock lock(d.mu);
    // Goes on only when the first worker is inside the deletion and therefore holds the key.
    // Sending the update earlier would merge it into the waiting entry and test nothing.
    ASSERT_TRUE(d.cv.wait_for(lock.native(), 10s, [&] {
      d.mu.assertHeld();
      return d.running == 1;
    }));
  }
  ctrl->volumeRoad().enqueueVolume(volume);  // an update during the deletion
  ctrl->volumeRoad().forgetVolume(volume);   // then the deletion event
  EXPECT_EQ(ctrl->volumeQueue().len(), 0u);  // nothing for another worker to take

  // Finds an empty queue and blocks there. The pending update reaches it once the first worker has
  // called done().
  std::thread second(worker);
  {
    MutexLock lock(d.mu);
    // The flag stays set, so a second deletion, should one start, would pass its wait at once.
    d.release = true;
    d.cv.notify_all();
  }
  first.join();
  second.join();  // takes the key once the first worker is done with it
  {
    MutexLock lock(d.mu);
    EXPECT_EQ(d.mostRunning, 1);
  }
  // Both done() calls matched their get(): the key is free and a new add queues it.
  ctrl->volumeRoad().enqueueVolume(volume);
  // Had a done() been left out, the key would still count as being processed, and this add would
  // be held back with a length of 0.
  EXPECT_EQ(ctrl->volumeQueue().len(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Worker steps: retry and give-up

TEST_F(ControllerTest, ClaimRetriedFiveTimesThenGivenUpUntilTheNextUpdate) {
  // Walks one claim through its whole retry life: five retries, giving up, one more try on an
  // update, and a success that resets the count.
  addClass(StorageClassBuilder("local", kName));
  auto claim = addClaim(claimFor());
  // The background state matters here: it puts the claim among those in progress, so the test can
  // see that the entry survives the retries and is dropped on giving up.
  script->provision = [](const Context&, const ProvisionOptions&) {
    return failWith(kProvisioningInBackground, newError("disk on fire"));
  };
  LogCapture logs;
  ds::testing::VerbosityGuard v(2);
  const std::string key = "uid-data";

  ctrl->claimRoad().enqueueClaim(claim);
  // Before attempt n the key has n - 1 recorded failures. Attempts 1 to 5 see 0 to 4, which is
  // below 5, and are put back; attempt 6 sees 5 and gives up.
  for (int attempt = 1; attempt <= 6; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_EQ(ctrl->claimQueue().len(), 1u);
    EXPECT_TRUE(claimStep());
    EXPECT_EQ(ctrl->claimQueue().len(), 0u);
    if (attempt <= 5) {
      EXPECT_TRUE(logs.contains(Severity::kWarning,
                                format("Retrying syncing claim \"uid-data\" because failures %d < "
                                       "threshold 5",
                                       attempt - 1)));
      EXPECT_EQ(ctrl->claimsInProgress().size(), 1u);
      // The two steps bracket the delay: after 14.999 s the key must still be waiting, and the
      // next iteration starts by asserting that the last millisecond released it.
      clock.advance(15s - 1ms);
      EXPECT_EQ(ctrl->claimQueue().len(), 0u);  // a flat 15 s, not less
      clock.advance(1ms);
    } else {
      EXPECT_TRUE(logs.contains(Severity::kError,
                                "Giving up syncing claim \"uid-data\" because failures 5 >= "
                                "threshold 5"));
      EXPECT_TRUE(logs.containsVerbose(2, "Removing PVC uid-data from claims in progress"));
      // The entry has to go when the key is given up, or a claim without further attempts would
      // stay in the set.
      EXPECT_EQ(ctrl->claimsInProgress().size(), 0u);
    }
  }
  EXPECT_TRUE(logs.contains(Severity::kError,
                            "error syncing claim \"uid-data\": failed to provision volume with "
                            "StorageClass \"local\": disk on fire"));
  // An hour is far beyond the 15 s delay, so an empty queue shows that no retry was scheduled at
  // all.
  clock.advance(1h);
  EXPECT_EQ(ctrl->claimQueue().len(), 0u);
  EXPECT_EQ(script->provisionCount(), 6u);
  // Giving up neither raises nor clears the count. That is what makes the next update below a
  // single try and not a new round of five.
  EXPECT_EQ(ctrl->claimQueue().numRequeues(key), 5);

  // The next update (at the latest the resync) tries once more and gives up at once.
  logs.clear();
  ctrl->claimRoad().enqueueClaim(claim);
  EXPECT_TRUE(claimStep());
  EXPECT_TRUE(logs.contains(Severity::kError,
                            "Giving up syncing claim \"uid-data\" because failures 5 >= threshold 5"));
  // The capture was cleared before this attempt, so the earlier retry warnings cannot satisfy or
  // spoil the check.
  EXPECT_FALSE(logs.contains(Severity::kWarning, "Retrying"));
  clock.advance(1h);
  EXPECT_EQ(ctrl->claimQueue().len(), 0u);
  EXPECT_EQ(script->provisionCount(), 7u);
  // Each attempt that reaches the provisioner produces one announcing event and one failure event:
  // six from the loop and one from the update.
  EXPECT_EQ(recorder->count("Provisioning"), 7u);
  EXPECT_EQ(recorder->count("ProvisioningFailed"), 7u);
  EXPECT_EQ(metricSet.PersistentVolumeClaimProvisionFailedTotal->value("local"), 7);

  // A success clears the count.
  script->provision = nullptr;
  ctrl->claimRoad().enqueueClaim(claim);
  EXPECT_TRUE(claimStep());
  // With the count at 0 a later failure of this claim would again get the full number of retries.
  EXPECT_EQ(ctrl->claimQueue().numRequeues(key), 0);
  EXPECT_TRUE(api.find(kPersistentVolumes, "", "pvc-uid-data"));
}

// Runs eight attempts, past the threshold of 5 used elsewhere, to show that 0 switches giving up
// off. The log line has its own wording in this mode because there is no threshold to name.
TEST_F(ControllerTest, ThresholdZeroRetriesVolumesForever) {
  auto x = make(nullptr, {}, {ExponentialBackOffOnError(false), FailedDeleteThreshold(0)});
  // Replacing the fixture's controller makes the helpers addVolume and volumeStep work on the new
  // one.
  ctrl = std::move(x);
  addVolume(VolumeBuilder("pv-1").phase("Released").provisionedBy(kName).storageClass("local"));
  script->remove = [](const Context&, const kube::PersistentVolume&) {
    return newError("busy");
  };
  LogCapture logs;

  // Only the name of this object counts. It has no phase or annotation, yet the deletion runs,
  // because the worker reads the full volume from the cache by its key.
  ctrl->volumeRoad().enqueueVolume(VolumeBuilder("pv-1").build());
  for (int attempt = 0; attempt < 8; ++attempt) {
    ASSERT_EQ(ctrl->volumeQueue().len(), 1u) << attempt;
    EXPECT_TRUE(volumeStep());
    EXPECT_TRUE(logs.contains(Severity::kWarning,
                              format("Retrying syncing volume \"pv-1\", failure %d", attempt)));
    clock.advance(15s);
  }
  EXPECT_TRUE(logs.contains(Severity::kError, "error syncing volume \"pv-1\": busy"));
  EXPECT_EQ(recorder->count("VolumeFailedDelete"), 8u);
  EXPECT_EQ(metricSet.PersistentVolumeDeleteFailedTotal->value("local"), 8);
}

// The volume road follows the same counting as the claim road: five retries on 0 to 4 failures,
// then giving up at 5 on the sixth attempt.
TEST_F(ControllerTest, VolumeGivenUpAfterThresholdAndForgottenWhenDeleted) {
  auto volume =
      addVolume(VolumeBuilder("pv-1").phase("Released").provisionedBy(kName).storageClass("local"));
  script->remove = [](const Context&, const kube::PersistentVolume&) {
    return newError("busy");
  };
  LogCapture logs;
  ctrl->volumeRoad().enqueueVolume(volume);
  for (int attempt = 1; attempt <= 6; ++attempt) {
    ASSERT_EQ(ctrl->volumeQueue().len(), 1u) << attempt;
    EXPECT_TRUE(volumeStep());
    // Also runs after the last attempt, so that the empty queue checked below is one in which a
    // scheduled retry would have come due.
    clock.advance(15s);
  }
  EXPECT_TRUE(logs.contains(Severity::kWarning,
                            "Retrying syncing volume \"pv-1\" because failures 4 < threshold 5"));
  EXPECT_TRUE(logs.contains(Severity::kError,
                            "Giving up syncing volume \"pv-1\" because failures 5 >= threshold 5"));
  EXPECT_EQ(ctrl->volumeQueue().len(), 0u);
  EXPECT_EQ(script->deleteCount(), 6u);
  // Deleting the volume clears its history.
  ctrl->volumeRoad().forgetVolume(volume);
  EXPECT_EQ(ctrl->volumeQueue().numRequeues("pv-1"), 0);
}

// The timeout reaches the provisioner as the deadline of its context. The fake clock does not move
// during the step, so the deadline is exactly the current time plus 30 s.
TEST_F(ControllerTest, AttemptContextCarriesTheProvisionTimeout) {
  Settings settings;
  settings.provisionTimeout = 30s;
  ctrl = make(nullptr, std::move(settings));
  addClass(StorageClassBuilder("local", kName));
  auto claim = addClaim(claimFor());
  std::optional<MonoTime> deadline;
  // Stores the deadline and compares it later, outside the callback. Returning a failure is
  // enough, since no volume is needed for this check.
  script->provision = [&](const Context& c, const ProvisionOptions&) {
    deadline = c.deadline();
    return failWith(kProvisioningFinished, newError("no"));
  };
  ctrl->claimRoad().enqueueClaim(claim);
  EXPECT_TRUE(claimStep());
  ASSERT_TRUE(deadline.has_value());
  EXPECT_EQ(*deadline, clock.monotonicNow() + 30s);
}

// ---------------------------------------------------------------------------------------------
// Claim synchronisation

TEST_F(ControllerTest, ShouldProvisionRules) {
  // A claim is taken on only if all conditions hold: no volume yet, a provisioner annotation that
  // names this controller, a class that can be found, a selected node when the class waits for
  // one, and no veto from the provisioner. A class that cannot be found is an error, the other
  // refusals are a plain no.
  struct Case {
    const char* name;
    std::shared_ptr<kube::PersistentVolumeClaim> claim;
    bool qualifierSays = true;
    bool want = false;
    std::string wantErr;
  };
  addClass(StorageClassBuilder("local", kName));
  addClass(StorageClassBuilder("immediate", kName).bindingMode("Immediate"));
  addClass(StorageClassBuilder("wait", kName).bindingMode("WaitForFirstConsumer"));
  // Names are compared with their letter case. The beta class annotation takes precedence as soon
  // as it is present, even when empty, so the "empty beta" row looks for a class called ""
  // although the spec names a good one. An empty selected node counts as none.
  const Case cases[] = {
      {"plain", claimFor(), true, true, ""},
      {"bound", claimFor().volumeName("pv-9"), true, false, ""},
      {"qualifier refuses", claimFor(), false, false, ""},
      {"no provisioner annotation", ClaimBuilder("team-a", "data").storageClass("local"), true,
       false, ""},
      {"another provisioner", claimFor().provisioner("other.io/nfs"), true, false, ""},
      {"another letter case", claimFor().provisioner("Dirsmith.io/hostpath"), true, false, ""},
      {"class missing", claimFor("gold"), true, false, "storageClass \"gold\" not found"},
      {"empty beta class annotation wins",
       claimFor("local").annotation("volume.beta.kubernetes.io/storage-class", ""), true, false,
       "storageClass \"\" not found"},
      {"beta class annotation wins",
       claimFor("gold").annotation("volume.beta.kubernetes.io/storage-class", "local"), true, true,
       ""},
      {"no class at all", claimFor().noStorageClass(), true, false, "storageClass \"\" not found"},
      {"immediate", claimFor("immediate"), true, true, ""},
      {"wait without node", claimFor("wait"), true, false, ""},
      {"wait with empty node", claimFor("wait").selectedNode(""), true, false, ""},
      {"wait with node", claimFor("wait").selectedNode("node-a"), true, true, ""},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<ProvisionerScript>();
    s->shouldProvision = c.qualifierSays;
    // The provisioner's answer differs per case, so each gets a controller and a script of its
    // own.
    auto x = make(std::make_unique<CapableProvisioner>(s));
    // The new controller's class cache is empty. The classes added to the fixture's controller are
    // copied over, or the lookups would fail for lack of a class.
    for (const auto& cls : ctrl->classes().list()) ASSERT_TRUE(x->classes().add(cls).ok());
    auto got = x->claimRoad().shouldProvision(ctx, *c.claim);
    // An error counts as a no here. The next check tells a refusal from a failure.
    EXPECT_EQ(got.ok() && *got, c.want) << c.name;
    EXPECT_EQ(got.error().message(), c.wantErr) << c.name;
  }
}

// The extra names widen the set of claims served and are matched exactly, including letter case.
// The last line uses the fixture's controller, which has no extra names, to show that the setting
// belongs to one controller.
TEST_F(ControllerTest, AdditionalProvisionerNamesAreKnown) {
  Settings settings;
  settings.additionalProvisionerNames = {"old.io/hostpath"};
  auto x = make(nullptr, std::move(settings));
  EXPECT_TRUE(x->claimRoad().knownProvisioner(kName));
  EXPECT_TRUE(x->claimRoad().knownProvisioner("old.io/hostpath"));
  EXPECT_FALSE(x->claimRoad().knownProvisioner("old.io/HostPath"));
  EXPECT_FALSE(ctrl->claimRoad().knownProvisioner("old.io/hostpath"));
}

// The missing class is found before the provisioner is asked, yet it counts as a failed
// provisioning under the class name the claim carries. The returned error is what makes a worker
// queue the key again.
TEST_F(ControllerTest, ClassMissingCountsAsFailedProvisioningAndIsRetried) {
  auto claim = addClaim(claimFor("gold"));
  Error err = ctrl->claimRoad().syncClaimHandler(ctx, "uid-data");
  EXPECT_EQ(err.message(), "storageClass \"gold\" not found");
  EXPECT_EQ(metricSet.PersistentVolumeClaimProvisionFailedTotal->value("gold"), 1);
  EXPECT_EQ(script->provisionCount(), 0u);
}

// Checks how the outcome of one attempt changes the set of claims in progress. A state other than
// background, finished or reschedule leaves the set as it was, which is why the no-change and
// unknown rows are run with and without an entry.
TEST_F(ControllerTest, ClaimsInProgressFollowsTheOperationsOutcome) {
  addClass(StorageClassBuilder("local", kName));
  // A null result leaves the script at its default, which provisions successfully. An empty line
  // means that the set must not be mentioned in the log at all.
  struct Case {
    const char* name;
    bool before;
    std::function<ProvisionResult()> result;
    bool after;
    bool wantErr;
    int level;         // of the line below
    const char* line;  // "": no line about claims in progress
    bool volumeExists = false;
  };
  // The reschedule row uses a claim without a selected node. There is nothing to reschedule then,
  // so it is handled like a final error and the entry is removed.
  const Case cases[] = {
      {"background stores", false,
       [] { return failWith(kProvisioningInBackground, newError("later")); }, true, true, 2,
       "Temporary error received, adding PVC uid-data to claims in progress"},
      {"no change keeps an entry", true,
       [] { return failWith(kProvisioningNoChange, newError("again")); }, true, true, 0, ""},
      {"no change keeps it out", false,
       [] { return failWith(kProvisioningNoChange, newError("again")); }, false, true, 0, ""},
      {"unknown state acts like no change", true,
       [] { return failWith("Sideways", newError("again")); }, true, true, 0, ""},
      {"finished removes", true, [] { return failWith(kProvisioningFinished, newError("final")); },
       false, true, 2, "Final error received, removing PVC uid-data from claims in progress"},
      {"reschedule without node removes", true,
       [] { return failWith(kProvisioningReschedule, newError("final")); }, false, true, 2,
       "Final error received, removing PVC uid-data from claims in progress"},
      {"success removes", true, nullptr, false, false, 5,
       "Claim processing succeeded, removing PVC uid-data from claims in progress"},
      // The volume is already there: the operation stops, which is success for the claim.
      {"stop removes", true, nullptr, false, false, 5,
       "Stop provisioning, removing PVC uid-data from claims in progress", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto claim = addClaim(claimFor());
    (void)api.forceDelete(kPersistentVolumes, "", "pvc-uid-data");
    // A volume left by an earlier successful case would make the operation stop at once, so it is
    // taken out of the API server and out of the cache.
    if (auto cached = ctrl->volumes().getByKey("pvc-uid-data"); cached.ok() && *cached) {
      ASSERT_TRUE(ctrl->volumes().remove(*cached).ok());
    }
    // For the stop row the volume has to be in the cache, because that is where the operation
    // finds that it already exists.
    if (c.volumeExists) addVolume(VolumeBuilder("pvc-uid-data"));
    if (c.before) {
      ctrl->claimsInProgress().store("uid-data", claim);
    } else {
      ctrl->claimsInProgress().erase("uid-data");
    }
    script->provision = nullptr;
    if (c.result) {
      // The script calls back within this loop pass, so holding the case by reference is enough.
      script->provision = [&c](const Context&, const ProvisionOptions&) { return c.result(); };
    }
    LogCapture logs;
    ds::testing::VerbosityGuard v(5);
    // Calls the step below the key lookup with the claim in hand. The entry prepared above can
    // then influence only the outcome, not which claim is processed.
    Error err = ctrl->claimRoad().syncClaim(ctx, claim);
    EXPECT_EQ(!err.ok(), c.wantErr) << err.message();
    EXPECT_EQ(ctrl->claimsInProgress().load("uid-data") != nullptr, c.after);
    EXPECT_EQ(ctrl->claimsInProgress().size(), c.after ? 1u : 0u);
    if (*c.line) {
      EXPECT_TRUE(logs.containsVerbose(c.level, c.line));
    } else {
      EXPECT_FALSE(logs.contains("claims in progress"));
    }
  }
}

// A provisioner that works in the background may have created storage already, so a claim deleted
// meanwhile must still be driven to a final answer. The set of claims in progress keeps the object
// for that.
TEST_F(ControllerTest, BackgroundKeepsADeletedClaimReachable) {
  addClass(StorageClassBuilder("local", kName));
  auto claim = addClaim(claimFor());
  script->provision = [](const Context&, const ProvisionOptions&) {
    return failWith(kProvisioningInBackground, newError("still creating"));
  };
  EXPECT_FALSE(ctrl->claimRoad().syncClaimHandler(ctx, "uid-data").ok());
  ASSERT_EQ(ctrl->claimsInProgress().load("uid-data"), claim);

  // The claim leaves the cache; the next attempt on its key still reaches the provisioner.
  ASSERT_TRUE(ctrl->claimsIndexer().remove(claim).ok());
  script->provision = nullptr;
  EXPECT_TRUE(ctrl->claimRoad().syncClaimHandler(ctx, "uid-data").ok());
  ASSERT_EQ(script->provisionCount(), 2u);
  // Compares pointers: the second attempt got the very object remembered by the first, as the
  // cache no longer had one to offer.
  EXPECT_EQ(script->provisions()[1].PVC, claim);
  EXPECT_TRUE(api.find(kPersistentVolumes, "", "pvc-uid-data"));
  EXPECT_EQ(ctrl->claimsInProgress().size(), 0u);
}

// A key found neither in the cache nor among the claims in progress yields success, because a
// retry could not bring the claim back.
TEST_F(ControllerTest, VanishedClaimIsReportedOnceAndNotRetried) {
  LogCapture logs;
  EXPECT_TRUE(ctrl->claimRoad().syncClaimHandler(ctx, "uid-gone").ok());
  EXPECT_EQ(logs.count(Severity::kError, "claim \"uid-gone\" in work queue no longer exists"), 1u);
}

// The volume's name is derived from the claim's UID. An empty UID would give each such claim the
// name "pvc-", and a shared one would bind two claims to one volume, so both are refused with a
// warning.
TEST_F(ControllerTest, ClaimsWithoutAUidOrSharingOneAreNotProvisioned) {
  addClass(StorageClassBuilder("local", kName));
  LogCapture logs;
  // No UID: never queued, so no volume "pvc-".
  auto bare = claimFor().uid("").build();
  ctrl->claimRoad().enqueueClaim(bare);
  EXPECT_EQ(ctrl->claimQueue().len(), 0u);
  EXPECT_EQ(logs.count(Severity::kWarning, "claim team-a/data has no UID; it is not provisioned"),
            1u);

  // Two claims, one UID: neither gets the one volume named after it.
  addClaim(claimFor().uid("u-1").build());
  addClaim(std::move(ClaimBuilder("team-b", "copy").storageClass("local").provisioner(kName))
               .uid("u-1")
               .build());
  // Returning success keeps the key from being retried, since waiting would not make the UIDs
  // differ.
  EXPECT_TRUE(ctrl->claimRoad().syncClaimHandler(ctx, "u-1").ok());
  EXPECT_EQ(script->provisionCount(), 0u);
  EXPECT_FALSE(api.find(kPersistentVolumes, "", "pvc-u-1"));
  std::vector<std::string> warned;
  for (const auto& line : logs.lines()) {
    if (line.severity == Severity::kWarning) warned.push_back(line.message);
  }
  // The first warning is the one about the claim without a UID, the second the one about the pair.
  ASSERT_EQ(warned.size(), 2u);
  // The two claims may come out of the UID index in either order, so both texts are accepted.
  EXPECT_THAT(warned[1], ::testing::AnyOf(
                             "claims team-a/data and team-b/copy share the UID \"u-1\"; neither is "
                             "provisioned",
                             "claims team-b/copy and team-a/data share the UID \"u-1\"; neither is "
                             "provisioned"));
}

// The handler takes a generic object. A volume passed by mistake ends in an error that describes
// it, not in a wrong cast.
TEST_F(ControllerTest, SyncClaimRejectsOtherKinds) {
  Error err = ctrl->claimRoad().syncClaim(ctx, VolumeBuilder("pv-1").build());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the message describes the object and is checked only for its name.
  EXPECT_EQ(err.message().rfind("expected claim but got ", 0), 0u) << err.message();
  EXPECT_NE(err.message().find("pv-1"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Provisioning operation

TEST_F(ControllerTest, SuccessfulProvisioningCompletesAndStoresTheVolume) {
  addClass(StorageClassBuilder("local", kName));
  auto claim = addClaim(claimFor());
  LogCapture logs;

  // Calls the operation directly, past shouldProvision and the bookkeeping of syncClaim, so the
  // checks see the raw state and error.
  auto [state, err] = ctrl->claimRoad().provisionClaimOperation(ctx, claim);
  EXPECT_EQ(state, kProvisioningFinished);
  EXPECT_TRUE(err.ok()) << err.message();

  ASSERT_EQ(script->provisionCount(), 1u);
  const ProvisionOptions o = script->provisions()[0];
  EXPECT_EQ(o.PVName, "pvc-uid-data");
  EXPECT_EQ(o.PVC, claim);
  EXPECT_EQ(o.StorageClass->metadata.name, "local");
  // The claim has no selected-node annotation, so no node is looked up and the provisioner gets a
  // null pointer.
  EXPECT_EQ(o.SelectedNode, nullptr);

  auto saved = api.find<kube::PersistentVolume>("", "pvc-uid-data");
  ASSERT_TRUE(saved);
  // The provisioner does not have to fill in the binding: the controller adds the reference to the
  // claim, the annotation naming itself and the class before it saves the volume.
  ASSERT_TRUE(saved->spec.claimRef);
  EXPECT_EQ(saved->spec.claimRef->kind, "PersistentVolumeClaim");
  EXPECT_EQ(saved->spec.claimRef->apiVersion, "v1");
  EXPECT_EQ(saved->spec.claimRef->namespace_, "team-a");
  EXPECT_EQ(saved->spec.claimRef->name, "data");
  EXPECT_EQ(saved->spec.claimRef->uid, "uid-data");
  EXPECT_EQ(saved->spec.claimRef->resourceVersion, claim->metadata.resourceVersion);
  EXPECT_EQ(saved->metadata.annotations,
            (kube::StringMap{{"pv.kubernetes.io/provisioned-by", kName}}));
  EXPECT_EQ(saved->spec.storageClassName, "local");
  // The finalizer is added only with addFinalizer set, which is off by default.
  EXPECT_TRUE(saved->metadata.finalizers.empty());

  EXPECT_EQ(eventSummaries(*recorder),
            (std::vector<std::string>{
                "Normal Provisioning External provisioner is provisioning volume for claim "
                "\"team-a/data\"",
                "Normal ProvisioningSucceeded Successfully provisioned volume pvc-uid-data"}));
  // Picks the lines of this one operation by their common prefix and strips it, so that their
  // order can be compared without other log output getting in the way.
  const std::string op = "provision \"team-a/data\" class \"local\": ";
  std::vector<std::string> opLines;
  for (const auto& l : logs.lines()) {
    if (l.message.rfind(op, 0) == 0) opLines.push_back(l.message.substr(op.size()));
  }
  EXPECT_EQ(opLines, (std::vector<std::string>{"started", "volume \"pvc-uid-data\" provisioned",
                                               "succeeded"}));

  // The volume is in the cache at once: a second attempt stops there, without an event, and counts
  // a failure.
  recorder->clear();
  EXPECT_TRUE(ctrl->volumes().getByKey("pvc-uid-data")->get());
  EXPECT_TRUE(ctrl->claimRoad().syncClaim(ctx, claim).ok());
  EXPECT_EQ(script->provisionCount(), 1u);
  EXPECT_TRUE(recorder->events().empty());
  EXPECT_TRUE(logs.contains(Severity::kInfo,
                            op + "persistentvolume \"pvc-uid-data\" already exists, skipping"));
  EXPECT_EQ(metricSet.PersistentVolumeClaimProvisionFailedTotal->value("local"), 1);
}

// A result without an error means success, and the state that came with it is replaced by
// finished. Treating such a result by its state would leave a created volume unsaved.
TEST_F(ControllerTest, SuccessInAnyStateSavesTheVolume) {
  addClass(StorageClassBuilder("local", kName));
  // The claims below name this node, and with no node cache configured it is fetched from the API
  // server.
  api.seed(*NodeBuilder("node-a").build());
  // No error means the volume is ready, whatever state the provisioner reports with it.
  for (const ProvisioningState& state :
       {kProvisioningInBackground, kProvisioningNoChange, kProvisioningReschedule,
        ProvisioningState("Sideways")}) {
    SCOPED_TRACE(state);
    (void)api.forceDelete(kPersistentVolumes, "", "pvc-uid-data");
    if (auto cached = ctrl->volumes().getByKey("pvc-uid-data"); cached.ok() && *cached) {
      ASSERT_TRUE(ctrl->volumes().remove(*cached).ok());
    }
    auto claim = addClaim(claimFor().selectedNode("node-a"));
    // The state is captured by value because the callback belongs to the fixture's script, which
    // outlives this loop pass.
    script->provision = [state](const Context&, const ProvisionOptions& o) {
      auto pv = std::make_shared<kube::PersistentVolume>();
      pv->metadata.name = o.PVName;
      return ProvisionResult{pv, state, Error()};
    };

    auto [got, err] = ctrl->claimRoad().provisionClaimOperation(ctx, claim);

    EXPECT_EQ(got, kProvisioningFinished);
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(api.find(kPersistentVolumes, "", "pvc-uid-data"));
    EXPECT_TRUE(ctrl->volumes().getByKey("pvc-uid-data")->get());
    // The selected node stays: nothing is rescheduled.
    EXPECT_TRUE(api.actions("update", kPersistentVolumeClaims).empty());
  }
}

// Two class names are in play: the annotation decides which class is used, while the metrics are
// labelled with the name in the claim's spec. "class-b" is not in the cache at all, so success
// proves that it was not looked up.
TEST_F(ControllerTest, MetricsLabelIsTheSpecClassNotTheAnnotation) {
  addClass(StorageClassBuilder("class-a", kName));
  auto claim = addClaim(
      claimFor("class-b").annotation("volume.beta.kubernetes.io/storage-class", "class-a"));
  EXPECT_TRUE(ctrl->claimRoad().syncClaim(ctx, claim).ok());

  ASSERT_EQ(script->provisionCount(), 1u);
  EXPECT_EQ(script->provisions()[0].StorageClass->metadata.name, "class-a");
  EXPECT_EQ(api.find<kube::PersistentVolume>("", "pvc-uid-data")->spec.storageClassName, "class-a");
  EXPECT_EQ(metricSet.PersistentVolumeClaimProvisionTotal->value("class-b"), 1);
  EXPECT_EQ(metricSet.PersistentVolumeClaimProvisionTotal->value("class-a"), 0);
  EXPECT_EQ(metricSet.PersistentVolumeClaimProvisionDurationSeconds->count("class-b"), 1u);
}

// The provisioner itself moves the clock: 3 s of monotonic time pass and the wall clock jumps back
// an hour. A duration taken from wall time would be negative, the expected one is exactly 3.0.
TEST_F(ControllerTest, ProvisioningDurationIsMeasuredOnTheClock) {
  addClass(StorageClassBuilder("local", kName));
  auto claim = addClaim(claimFor());
  script->provision = [this](const Context&, const ProvisionOptions& o) {
    clock.advance(3s);
    clock.stepWallClock(-1h);  // a wall step does not enter the duration
    auto pv = std::make_shared<kube::PersistentVolume>();
    pv->metadata.name = o.PVName;
    return ProvisionResult{pv, kProvisioningFinished, Error()};
  };
  EXPECT_TRUE(ctrl->claimRoad().syncClaim(ctx, claim).ok());
  EXPECT_DOUBLE_EQ(metricSet.PersistentVolumeClaimProvisionDurationSeconds->sum("local"), 3.0);
}

// A provisioner that lacks the block capability is treated like one that answers no. The refusal
// is a stop, so the claim is not retried: asking the same provisioner again would change nothing.
TEST_F(ControllerTest, BlockClaims) {
  addClass(StorageClassBuilder("local", kName));
  const std::string event =
      "Warning ProvisioningFailed dirsmith.io/hostpath does not support block volume provisioning";
  struct Case {
    const char* name;
    bool capable;
    bool supportsBlock;
    bool wantProvisioned;
  };
  const Case cases[] = {
      {"no capability", false, false, false},
      {"capability says no", true, false, false},
      {"capability says yes", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<ProvisionerScript>();
    s->supportsBlock = c.supportsBlock;
    recorder->clear();
    std::unique_ptr<Provisioner> p;
    if (c.capable) {
      p = std::make_unique<CapableProvisioner>(s);
    } else {
      p = std::make_unique<BasicProvisioner>(s);
    }
    ctrl = make(std::move(p));
    // The controller was just replaced, and the new one starts with an empty class cache.
    addClass(StorageClassBuilder("local", kName));
    auto claim = addClaim(claimFor().volumeMode("Block"));
    (void)api.forceDelete(kPersistentVolumes, "", "pvc-uid-data");
    LogCapture logs;

    auto [state, err] = ctrl->claimRoad().provisionClaimOperation(ctx, claim);

    EXPECT_EQ(state, kProvisioningFinished);
    EXPECT_EQ(s->provisionCount(), c.wantProvisioned ? 1u : 0u);
    if (c.wantProvisioned) {
      EXPECT_TRUE(err.ok());
    } else {
      EXPECT_EQ(err, stopProvisioningError());
      // The refusal is the single event: the provisioning announcement does not appear, as the
      // check comes before it.
      EXPECT_EQ(eventSummaries(*recorder), std::vector<std::string>{event});
      EXPECT_TRUE(logs.contains(Severity::kError,
                                "provision \"team-a/data\" class \"local\": failed to provision "
                                "volume: dirsmith.io/hostpath does not support block volume "
                                "provisioning"));
    }
  }
}

// Only an ignored error at the outermost level ends the operation quietly. Once wrapped by another
// error it is an ordinary failure, with an event and a message naming the class.
TEST_F(ControllerTest, ProvisionFailuresAndIgnoredErrors) {
  addClass(StorageClassBuilder("local", kName));
  const std::string provisioning =
      "Normal Provisioning External provisioner is provisioning volume for claim \"team-a/data\"";
  struct Case {
    const char* name;
    ProvisionResult result;
    ProvisioningState wantState;
    bool wantStop;
    std::string wantErr;
    std::vector<std::string> wantEvents;
    std::string wantLog;
  };
  // The row without volume and without error is turned into a failure of its own, but without a
  // failure event. In the reschedule row the claim has no selected node, so the state is changed
  // to finished and the error is passed on.
  const Case cases[] = {
      {"ignored", failWith(kProvisioningNoChange, newIgnoredError("not mine")),
       kProvisioningFinished, true, "", {provisioning},
       "volume provision ignored: ignored because not mine"},
      {"ignored without reason", failWith(kProvisioningNoChange, newIgnoredError("")),
       kProvisioningFinished, true, "", {provisioning}, "volume provision ignored: ignored because "},
      {"ignored wrapped is an ordinary error",
       failWith(kProvisioningNoChange, errorf("outer: %w", newIgnoredError("not mine"))),
       kProvisioningNoChange, false,
       "failed to provision volume with StorageClass \"local\": outer: ignored because not mine",
       {provisioning,
        "Warning ProvisioningFailed failed to provision volume with StorageClass \"local\": outer: "
        "ignored because not mine"},
       ""},
      {"no volume and no error is a failure",
       ProvisionResult{nullptr, kProvisioningFinished, Error()}, kProvisioningFinished, false,
       "failed to provision volume with StorageClass \"local\": provisioner returned no volume",
       {provisioning}, ""},
      {"reschedule without selected node is finished",
       failWith(kProvisioningReschedule, newError("full")), kProvisioningFinished, false,
       "failed to provision volume with StorageClass \"local\": full",
       {provisioning,
        "Warning ProvisioningFailed failed to provision volume with StorageClass \"local\": full"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder->clear();
    // No case saves a volume, so nothing from an earlier pass needs to be cleared from the API
    // server or the volume cache.
    auto claim = addClaim(claimFor());
    script->provision = [&c](const Context&, const ProvisionOptions&) { return c.result; };
    LogCapture logs;

    auto [state, err] = ctrl->claimRoad().provisionClaimOperation(ctx, claim);

    EXPECT_EQ(state, c.wantState);
    if (c.wantStop) {
      EXPECT_EQ(err, stopProvisioningError());
    } else {
      EXPECT_EQ(err.message(), c.wantErr);
    }
    EXPECT_EQ(eventSummaries(*recorder), c.wantEvents);
    if (!c.wantLog.empty()) {
      EXPECT_TRUE(logs.contains(Severity::kInfo,
                                "provision \"team-a/data\" class \"local\": " + c.wantLog));
    }
  }
}

// Removes the claim's class from the class cache when asked about block support, which happens
// after shouldProvision has accepted the claim and before the operation reads the class.
class ClassVanishingProvisioner final : public BlockProvisioner {
 public:
  // Takes the removal as a callback because the class cache belongs to the controller, which is
  // built after this provisioner.
  ClassVanishingProvisioner(std::function<void()> vanish, std::shared_ptr<ProvisionerScript> s)
      : vanish_(std::move(vanish)), s_(std::move(s)) {}
  Error Delete(const Context& ctx, const kube::PersistentVolume& v) override {
    return s_->doDelete(ctx, v);
  }
  ProvisionResult Provision(const Context& ctx, const ProvisionOptions& o) override {
    return s_->doProvision(ctx, o);
  }
  // The place of the hook matters: only a claim for a block volume gets here. Answering true lets
  // the operation go on to read the class it has just lost.
  bool SupportsBlock(const Context&) override {
    vanish_();
    return true;
  }

 private:
  std::function<void()> vanish_;
  std::shared_ptr<ProvisionerScript> s_;
};

TEST_F(ControllerTest, ClassDeletedAfterShouldProvisionIsRetried) {
  auto cls = StorageClassBuilder("local", kName).build();
  // The lambda refers to the fixture's pointer, not to one controller. By the time it runs, that
  // pointer holds the controller built by this statement.
  ctrl = make(std::make_unique<ClassVanishingProvisioner>(
      [&] { ASSERT_TRUE(ctrl->classes().remove(cls).ok()); }, script));
  addClass(cls);
  // Without block mode the provisioner would not be asked about block support, and the class would
  // not vanish.
  auto claim = addClaim(claimFor().volumeMode("Block"));
  LogCapture logs;

  ctrl->claimRoad().enqueueClaim(claim);
  // Uses the worker step, not the operation alone, so that the retry can be seen on the queue.
  ASSERT_TRUE(claimStep());
  EXPECT_EQ(script->provisionCount(), 0u);
  EXPECT_TRUE(logs.contains(Severity::kError,
                            "provision \"team-a/data\" class \"local\": error getting claim's "
                            "StorageClass's fields: storageClass \"local\" not found"));
  // Not a stop: the claim comes back for another attempt, and the class may be back by then.
  EXPECT_EQ(ctrl->claimQueue().numRequeues("uid-data"), 1);
  clock.advance(15s);
  EXPECT_EQ(ctrl->claimQueue().len(), 1u);
}

// The claim's annotation names this controller but its class names another one. A retry would find
// the same class, so this is a stop: the sync reports success and the error shows only in the log.
TEST_F(ControllerTest, UnknownProvisionerInClassStopsWithoutRetry) {
  addClass(StorageClassBuilder("local", "other.io/nfs"));
  auto claim = addClaim(claimFor());
  LogCapture logs;
  EXPECT_TRUE(ctrl->claimRoad().syncClaim(ctx, claim).ok());
  EXPECT_EQ(script->provisionCount(), 0u);
  EXPECT_TRUE(logs.contains(Severity::kError,
                            "unknown provisioner \"other.io/nfs\" requested in claim's StorageClass"));
}

// Shows where the node comes from and what happens if it cannot be read. The current annotation
// goes before the alpha one. An annotation that is present but empty is looked up as a node name
// and fails, unlike in shouldProvision, where it counts as no node.
TEST_F(ControllerTest, SelectedNode) {
  addClass(StorageClassBuilder("local", kName));
  api.seed(*NodeBuilder("node-a").build());
  api.seed(*NodeBuilder("node-b").build());
  struct Case {
    const char* name;
    std::shared_ptr<kube::PersistentVolumeClaim> claim;
    std::string wantNode;  // empty: none
    std::string wantErr;
  };
  const Case cases[] = {
      {"none", claimFor(), "", ""},
      {"current key", claimFor().selectedNode("node-a"), "node-a", ""},
      {"alpha key", claimFor().annotation("volume.alpha.kubernetes.io/selected-node", "node-b"),
       "node-b", ""},
      {"current key wins",
       claimFor().selectedNode("node-a").annotation("volume.alpha.kubernetes.io/selected-node",
                                                    "node-b"),
       "node-a", ""},
      {"missing node", claimFor().selectedNode("ghost"), "",
       "failed to get target node: nodes \"ghost\" not found"},
      {"empty value", claimFor().selectedNode(""), "",
       "failed to get target node: resource name may not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder->clear();
    // Earlier calls are dropped so that the first recorded one below belongs to this case.
    script->clearProvisions();
    (void)api.forceDelete(kPersistentVolumes, "", "pvc-uid-data");
    if (auto cached = ctrl->volumes().getByKey("pvc-uid-data"); cached.ok() && *cached) {
      ASSERT_TRUE(ctrl->volumes().remove(*cached).ok());
    }
    auto claim = addClaim(c.claim);

    auto [state, err] = ctrl->claimRoad().provisionClaimOperation(ctx, claim);

    if (c.wantErr.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
      ASSERT_EQ(script->provisionCount(), 1u);
      auto node = script->provisions()[0].SelectedNode;
      EXPECT_EQ(node ? node->metadata.name : "", c.wantNode);
    } else {
      // The provisioner has not been asked yet, so nothing is known about a volume. The no-change
      // state leaves an entry among the claims in progress as it is.
      EXPECT_EQ(state, kProvisioningNoChange);
      EXPECT_EQ(err.message(), c.wantErr);
      EXPECT_EQ(script->provisionCount(), 0u);
      EXPECT_EQ(eventSummaries(*recorder),
                std::vector<std::string>{"Warning ProvisioningFailed " + c.wantErr});
    }
  }
}

// Rescheduling works by removing the selected-node annotation from the claim, so that a new node
// can be chosen. After a successful removal the operation stops. If the removal fails, or the node
// came from the alpha key, the provisioning error is returned and the claim is retried.
TEST_F(ControllerTest, Reschedule) {
  addClass(StorageClassBuilder("local", kName).bindingMode("WaitForFirstConsumer"));
  api.seed(*NodeBuilder("node-a").build());
  const std::string wrapped = "failed to provision volume with StorageClass \"local\": no room";
  struct Case {
    const char* name;
    std::shared_ptr<kube::PersistentVolumeClaim> claim;
    bool failUpdate;
    bool wantStop;
    bool wantAnnotationRemoved;
    std::string wantLog;
  };
  const Case cases[] = {
      {"removes the selected node", claimFor().selectedNode("node-a"), false, true, true,
       "volume rescheduled because: " + wrapped},
      {"update fails", claimFor().selectedNode("node-a"), true, false, false,
       "volume rescheduling failed: delete annotation 'annSelectedNode' for PersistentVolumeClaim "
       "\"team-a/data\": "},
      {"alpha key cannot reschedule",
       claimFor().annotation("volume.alpha.kubernetes.io/selected-node", "node-a"), false, false,
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The API server records requests across passes, and the last check of the loop counts the
    // updates of this case alone.
    api.clearActions();
    auto claim = addClaim(c.claim);
    if (c.failUpdate) {
      // Arms one failure for the next claim update, as if somebody else had changed the claim in
      // between.
      api.failNext("update", kPersistentVolumeClaims,
                   kube::makeStatusError(409, "Conflict", "the object has been modified"));
    }
    script->provision = [](const Context&, const ProvisionOptions&) {
      return failWith(kProvisioningReschedule, newError("no room"));
    };
    LogCapture logs;

    auto [state, err] = ctrl->claimRoad().provisionClaimOperation(ctx, claim);

    EXPECT_EQ(state, kProvisioningFinished);
    if (c.wantStop) {
      EXPECT_EQ(err, stopProvisioningError());
    } else {
      // The caller sees why provisioning failed, not why the update did. The update's own error
      // goes to the log.
      EXPECT_EQ(err.message(), wrapped);
    }
    if (!c.wantLog.empty()) EXPECT_TRUE(logs.contains(Severity::kInfo, c.wantLog));

    auto stored = api.find<kube::PersistentVolumeClaim>("team-a", "data");
    // The claim is looked up through the UID index, as the claim road does. Exactly one hit also
    // shows that the changed claim replaced the old cache entry and did not join it.
    auto cached = ctrl->claimsIndexer().byIndex("uid", "uid-data");
    ASSERT_TRUE(cached.ok());
    ASSERT_EQ(cached->size(), 1u);
    auto cachedClaim = kube::as<kube::PersistentVolumeClaim>(cached->front());
    // Computed from the case's claim, so the row with the alpha key expects no removal and no
    // update request.
    const bool hasKey = c.claim->metadata.annotations.contains(kAnnSelectedNode);
    EXPECT_EQ(stored->metadata.annotations.contains(kAnnSelectedNode),
              hasKey && !c.wantAnnotationRemoved);
    EXPECT_EQ(cachedClaim->metadata.annotations.contains(kAnnSelectedNode),
              hasKey && !c.wantAnnotationRemoved);
    // The claim object the operation was given is never changed.
    EXPECT_EQ(claim->metadata.annotations.contains(kAnnSelectedNode), hasKey);
    // A failed update still counts as one request, so the number depends on the annotation alone
    // and not on the outcome.
    EXPECT_EQ(api.actions("update", kPersistentVolumeClaims).size(), hasKey ? 1u : 0u);
  }
}

// The second pass lets the provisioner return a volume that already carries the finalizer. The
// list must still hold it once, as a repeated entry would have to be removed repeatedly.
TEST_F(ControllerTest, FinalizerIsAddedOnceWhenSwitchedOn) {
  Settings settings;
  settings.addFinalizer = true;
  ctrl = make(nullptr, std::move(settings));
  addClass(StorageClassBuilder("local", kName));
  for (bool already : {false, true}) {
    SCOPED_TRACE(already);
    (void)api.forceDelete(kPersistentVolumes, "", "pvc-uid-data");
    if (auto cached = ctrl->volumes().getByKey("pvc-uid-data"); cached.ok() && *cached) {
      ASSERT_TRUE(ctrl->volumes().remove(*cached).ok());
    }
    auto claim = addClaim(claimFor());
    script->provision = [already](const Context&, const ProvisionOptions& o) {
      auto pv = std::make_shared<kube::PersistentVolume>();
      pv->metadata.name = o.PVName;
      if (already) pv->metadata.finalizers = {std::string(kFinalizerPV)};
      return ProvisionResult{pv, kProvisioningFinished, Error()};
    };
    auto [state, err] = ctrl->claimRoad().provisionClaimOperation(ctx, claim);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(api.find<kube::PersistentVolume>("", "pvc-uid-data")->metadata.finalizers,
              std::vector<std::string>{std::string(kFinalizerPV)});
  }
}

// ---------------------------------------------------------------------------------------------
// Volume synchronisation and deletion

TEST_F(ControllerTest, ShouldDeleteRules) {
  // The base is a volume that passes all rules, so each row below changes the one thing that is to
  // make the answer a no.
  auto base = [] {
    return VolumeBuilder("pv-1").phase("Released").reclaimPolicy("Delete").provisionedBy(kName);
  };
  struct Case {
    const char* name;
    std::shared_ptr<kube::PersistentVolume> volume;
    // The answer of the provisioner's own check, asked in addition to the controller's rules. It
    // can veto a deletion but not force one.
    bool guardSays = true;
    bool want = false;
  };
  // The provisioned-by annotation has to be present. Its value may name somebody else, or be
  // empty, if migrated-to names this controller; migrated-to alone is not enough. The additional
  // names count for claims only, so "old.io/hostpath" does not allow a deletion. A volume already
  // being deleted is left alone, with or without the finalizer.
  const Case cases[] = {
      {"released, delete, ours", base(), true, true},
      {"guard refuses", base(), false, false},
      {"retain", base().reclaimPolicy("Retain"), true, false},
      {"recycle", base().reclaimPolicy("Recycle"), true, false},
      {"bound", base().phase("Bound"), true, false},
      {"no annotation",
       VolumeBuilder("pv-1").phase("Released").reclaimPolicy("Delete"), true, false},
      {"no annotation, migrated to us",
       VolumeBuilder("pv-1").phase("Released").reclaimPolicy("Delete").annotation(
           "pv.kubernetes.io/migrated-to", kName),
       true, false},
      {"another provisioner", base().provisionedBy("other.io/nfs"), true, false},
      {"additional name only", base().provisionedBy("old.io/hostpath"), true, false},
      {"migrated to us",
       base().provisionedBy("other.io/nfs").annotation("pv.kubernetes.io/migrated-to", kName),
       true, true},
      {"empty annotation, migrated to us",
       base().provisionedBy("").annotation("pv.kubernetes.io/migrated-to", kName), true, true},
      {"being deleted", base().deletionTimestamp("2026-12-14T12:00:00Z"), true, false},
      {"being deleted with our finalizer",
       base().deletionTimestamp("2026-12-14T12:00:00Z").finalizer(std::string(kFinalizerPV)), true,
       false},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<ProvisionerScript>();
    s->shouldDelete = c.guardSays;
    Settings settings;
    // Set for each case, so that the "additional name only" row is refused although the controller
    // knows the name.
    settings.additionalProvisionerNames = {"old.io/hostpath"};
    auto x = make(std::make_unique<CapableProvisioner>(s), std::move(settings));
    EXPECT_EQ(x->volumeRoad().shouldDelete(ctx, *c.volume), c.want) << c.name;
  }
  // Without a guard the rules alone decide.
  EXPECT_TRUE(ctrl->volumeRoad().shouldDelete(ctx, *base().build()));
}

// The order shown by the log lines matters: the storage is deleted first and the cluster object
// after it. The other way round, a failure in between would leave storage that no object points
// to.
TEST_F(ControllerTest, SuccessfulDeletion) {
  addVolume(VolumeBuilder("pv-1").phase("Released").provisionedBy(kName).storageClass("local"));
  LogCapture logs;

  EXPECT_TRUE(ctrl->volumeRoad().syncVolumeHandler(ctx, "pv-1").ok());

  EXPECT_EQ(script->deleteCount(), 1u);
  EXPECT_FALSE(api.find(kPersistentVolumes, "", "pv-1"));
  // The volume leaves the cache at once, without waiting for an informer event, so a repeated key
  // finds nothing to delete.
  EXPECT_FALSE(ctrl->volumes().getByKey("pv-1")->get());
  std::vector<std::string> opLines;
  const std::string op = "delete \"pv-1\": ";
  for (const auto& l : logs.lines()) {
    if (l.message.rfind(op, 0) == 0) {
      EXPECT_EQ(l.severity, Severity::kInfo);
      opLines.push_back(l.message.substr(op.size()));
    }
  }
  EXPECT_EQ(opLines, (std::vector<std::string>{"started", "volume deleted",
                                               "persistentvolume deleted", "succeeded"}));
  // Deletion sends events only on failure, unlike provisioning, which announces its start.
  EXPECT_TRUE(recorder->events().empty());
  EXPECT_EQ(metricSet.PersistentVolumeDeleteTotal->value("local"), 1);
  EXPECT_EQ(metricSet.PersistentVolumeDeleteDurationSeconds->count("local"), 1u);
  EXPECT_EQ(metricSet.PersistentVolumeDeleteFailedTotal->value("local"), 0);

  // The key of a volume that has left the cache is done with, uncounted.
  EXPECT_TRUE(ctrl->volumeRoad().syncVolumeHandler(ctx, "pv-1").ok());
  EXPECT_EQ(script->deleteCount(), 1u);
  EXPECT_EQ(metricSet.PersistentVolumeDeleteTotal->value("local"), 1);
}

// Separates the three ways a deletion can end early. An ignored error is no failure: the volume
// stays, the sync succeeds and the attempt counts as a completed deletion. If the provisioner
// succeeds and removing the object fails, the error is returned for a retry but no event is sent.
TEST_F(ControllerTest, DeletionFailures) {
  struct Case {
    const char* name;
    Error providerErr;
    bool failApiDelete;
    std::string wantErr;
    std::vector<std::string> wantEvents;
    std::string wantLog;
    Severity wantSeverity;
    bool wantKept;
    int wantDeleted;
    int wantFailed;
  };
  const Case cases[] = {
      {"provisioner fails", newError("rm failed"), false, "rm failed",
       {"Warning VolumeFailedDelete rm failed"}, "volume deletion failed: rm failed",
       Severity::kError, true, 0, 1},
      {"provisioner ignores", newIgnoredError("not my identity"), false, "", {},
       "volume deletion ignored: ignored because not my identity", Severity::kInfo, true, 1, 0},
      {"a wrapped ignored error is a failure",
       errorf("rm: %w", newIgnoredError("not my identity")), false,
       "rm: ignored because not my identity",
       {"Warning VolumeFailedDelete rm: ignored because not my identity"},
       "volume deletion failed: rm: ignored because not my identity", Severity::kError, true, 0, 1},
      {"object deletion fails", Error(), true, "gone fishing", {},
       "failed to delete persistentvolume: gone fishing", Severity::kInfo, true, 0, 1},
  };
  // The metric set is shared by all cases and its counters only grow, so the expected values are
  // running totals: after the second case both stand at 1.
  int deleted = 0;
  int failed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder->clear();
    // No case removes the volume, so this stores a fresh copy over the one left by the case
    // before.
    addVolume(VolumeBuilder("pv-1").phase("Released").provisionedBy(kName).storageClass("local"));
    script->remove = [&c](const Context&, const kube::PersistentVolume&) { return c.providerErr; };
    if (c.failApiDelete) {
      api.failNext("delete", kPersistentVolumes,
                   kube::makeStatusError(500, "InternalError", "gone fishing"));
    }
    LogCapture logs;

    Error err = ctrl->volumeRoad().syncVolumeHandler(ctx, "pv-1");

    EXPECT_EQ(err.message(), c.wantErr);
    EXPECT_EQ(eventSummaries(*recorder), c.wantEvents);
    for (const auto& e : recorder->events()) EXPECT_EQ(e.kind, "PersistentVolume");
    EXPECT_TRUE(logs.contains(c.wantSeverity, "delete \"pv-1\": " + c.wantLog));
    EXPECT_EQ(api.find(kPersistentVolumes, "", "pv-1") != nullptr, c.wantKept);
    deleted += c.wantDeleted;
    failed += c.wantFailed;
    EXPECT_EQ(metricSet.PersistentVolumeDeleteTotal->value("local"), deleted);
    EXPECT_EQ(metricSet.PersistentVolumeDeleteFailedTotal->value("local"), failed);
  }
}

// With the setting on, the controller deletes the object and then takes its own finalizer off. An
// object held by another finalizer stays in the API server, marked as being deleted, and the
// controller is done with it all the same.
TEST_F(ControllerTest, DeletionRemovesOurFinalizerOnly) {
  Settings settings;
  settings.addFinalizer = true;
  ctrl = make(nullptr, std::move(settings));
  const std::vector<std::string> both = {std::string(kFinalizerPV), "example.com/keep"};
  struct Case {
    const char* name;
    std::vector<std::string> finalizers;
    // An empty error arms nothing, and the fake server then processes the update normally.
    Error updateErr;  // the answer to the finalizer update; none: the store answers
    bool wantKept;
    std::vector<std::string> wantFinalizers;  // of the kept object
    std::string wantErr;
  };
  // In the "not found" row the stored object keeps both finalizers, because the prepared answer
  // came before the store was reached. The sync still succeeds, since an object that is gone needs
  // no clean-up.
  const Case cases[] = {
      {"ours only: the object goes", {std::string(kFinalizerPV)}, Error(), false, {}, ""},
      {"another one holds it", both, Error(), true, {"example.com/keep"}, ""},
      // Whoever answers "not found" has no object left to hold our finalizer.
      {"update answered not found", both,
       kube::makeStatusError(404, "NotFound", "persistentvolumes \"pv-1\" not found"), true, both,
       ""},
      {"update fails", both, kube::makeStatusError(500, "InternalError", "etcd is down"), true,
       both, "etcd is down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cache holds the object as it was before the deletion (an older resourceVersion).
    addVolume(VolumeBuilder("pv-1").phase("Released").provisionedBy(kName).with(
        [&](kube::PersistentVolume& v) { v.metadata.finalizers = c.finalizers; }));
    if (c.updateErr) api.failNext("update", kPersistentVolumes, c.updateErr);

    EXPECT_EQ(ctrl->volumeRoad().syncVolumeHandler(ctx, "pv-1").message(), c.wantErr);

    auto stored = api.find<kube::PersistentVolume>("", "pv-1");
    ASSERT_EQ(stored != nullptr, c.wantKept);
    if (stored) {
      // The deletion was accepted in each kept case: the time stamp is set and the object waits
      // for its remaining finalizers.
      EXPECT_TRUE(stored->metadata.deletionTimestamp.has_value());
      EXPECT_EQ(stored->metadata.finalizers, c.wantFinalizers);
      // Clears the held object so that the next case can store pv-1 afresh.
      ASSERT_TRUE(api.forceDelete(kPersistentVolumes, "", "pv-1").ok());
    }
    // A failed removal keeps the volume in the cache for the retry.
    EXPECT_EQ(ctrl->volumes().getByKey("pv-1")->get() != nullptr, !c.wantErr.empty());
    if (auto cached = ctrl->volumes().getByKey("pv-1"); cached.ok() && *cached) {
      ASSERT_TRUE(ctrl->volumes().remove(*cached).ok());
    }
  }
}

// The volume carries the controller's finalizer although the setting is off. The controller
// deletes the object and neither reads it again nor updates it, so a finalizer set under the other
// setting stays where it is.
TEST_F(ControllerTest, WithoutFinalizersTheListIsNeverTouched) {
  addVolume(VolumeBuilder("pv-1").phase("Released").provisionedBy(kName).finalizer(
      std::string(kFinalizerPV)));
  EXPECT_TRUE(ctrl->volumeRoad().syncVolumeHandler(ctx, "pv-1").ok());
  EXPECT_TRUE(api.actions("update", kPersistentVolumes).empty());
  EXPECT_TRUE(api.actions("get", kPersistentVolumes).empty());
}

// ---------------------------------------------------------------------------------------------
// Running (leader election switched off): informers, cache sync, workers

TEST_F(ControllerTest, RunProvisionsAndDeletesThroughTheInformers) {
  // The objects are stored in the API server alone, unlike in the tests above. They have to travel
  // through the informers into the caches and queues before a worker can act on them.
  Settings settings;
  // Without election Run returns when its context ends, which lets this test join the thread and
  // go on.
  settings.leaderElection = false;
  ctrl = make(nullptr, std::move(settings));
  api.seed(*StorageClassBuilder("local", kName).build());
  api.seed(*claimFor().build());
  LogCapture logs;
  ds::testing::VerbosityGuard v(4);

  auto [runCtx, cancel] = withCancel(Context::background());
  // The context is copied into the thread's closure by an init-capture, because it is a structured
  // binding, which a C++17 lambda cannot capture by name.
  std::thread runner([&, runCtx = runCtx] { ctrl->Run(runCtx); });
  // Stops the controller on every way out of the test, failed assertions included.
  struct Stop {
    // Declared after the thread, so this guard is destroyed first. A std::thread that is still
    // joinable when destroyed would end the process. On the normal path the thread is already
    // joined, hence the check.
    CancelFunc cancel;
    std::thread& runner;
    ~Stop() {
      cancel();
      if (runner.joinable()) runner.join();
    }
  } stop{cancel, runner};

  // Time moves in 100 ms steps (the cache poll) until the condition holds.
  auto until = [&](const std::function<bool()>& cond) {
    // At most 2000 steps of 100 ms, which is 200 s of fake time but only a few seconds of real
    // time.
    for (int i = 0; i < 2000; ++i) {
      if (cond()) return true;
      clock.advance(100ms);
      // A real pause: the controller's threads need time to run after the fake clock has woken
      // them.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
  };
  // Provisioned: saved, added to the cache and counted.
  ASSERT_TRUE(until([&] {
    // Waits for the counter and not for the stored volume, because counting comes after saving.
    // Once it stands at 1, the checks below cannot come too early.
    return metricSet.PersistentVolumeClaimProvisionTotal->value("local") == 1;
  }));
  EXPECT_TRUE(api.find(kPersistentVolumes, "", "pvc-uid-data"));
  EXPECT_TRUE(logs.containsVerbose(4, "caches populated"));

  // The cluster releases the volume; the worker deletes it.
  ASSERT_TRUE(api.modify<kube::PersistentVolume>("", "pvc-uid-data", [](kube::PersistentVolume& pv) {
                   // Plays the part of the cluster. The change has to come back through the volume
                   // informer to queue the volume's name.
                   pv.status.phase = "Released";
                 }).ok());
  ASSERT_TRUE(until([&] { return api.find(kPersistentVolumes, "", "pvc-uid-data") == nullptr; }));
  EXPECT_EQ(script->deleteCount(), 1u);

  cancel();
  runner.join();
  EXPECT_TRUE(
      logs.contains(Severity::kInfo, "Started provisioner controller " + ctrl->component() + "!"));
  EXPECT_TRUE(ctrl->claimQueue().shuttingDown());
  EXPECT_TRUE(ctrl->volumeQueue().shuttingDown());
}

// Supplied informers are used for their caches and for handler registration. The controller adds
// its UID index and its handlers to them while it is built, before anything runs.
TEST_F(ControllerTest, SuppliedInformersFeedTheRoadsButAreNotRun) {
  auto claims = std::make_shared<SuppliedInformer>();
  auto volumes = std::make_shared<SuppliedInformer>();
  auto classes = std::make_shared<SuppliedInformer>();
  Settings settings;
  settings.claimInformer = claims;
  settings.volumeInformer = volumes;
  settings.classInformer = classes;
  ctrl = make(nullptr, std::move(settings));
  // Compares addresses: the controller works on the supplied cache itself and not on a copy.
  EXPECT_EQ(&ctrl->claimsIndexer(), claims->cache.get());
  EXPECT_EQ(&ctrl->volumes(), volumes->cache.get());
  EXPECT_EQ(&ctrl->classes(), classes->cache.get());

  // The claim cache got the UID index; the handlers queue keys; classes have no handlers.
  auto claim = ClaimBuilder("team-a", "data").uid("u-7").build();
  ASSERT_TRUE(claims->cache->add(claim).ok());
  EXPECT_EQ(claims->cache->byIndex("uid", "u-7")->size(), 1u);
  ASSERT_EQ(claims->handlers.size(), 1u);
  ASSERT_EQ(volumes->handlers.size(), 1u);
  EXPECT_TRUE(classes->handlers.empty());
  // Calls the registered handler directly, as the informer's owner would do on an event.
  claims->handlers[0].onAdd(claim);
  volumes->handlers[0].onAdd(VolumeBuilder("pv-1").build());
  EXPECT_EQ(ctrl->claimQueue().len(), 1u);
  EXPECT_EQ(ctrl->volumeQueue().len(), 1u);

  auto [runCtx, cancel] = withCancel(Context::background());
  cancel();
  LogCapture logs;
  ds::testing::VerbosityGuard v(4);
  ctrl->run(runCtx);
  // The context is already done here too, but the supplied informers report themselves as synced,
  // so this run gets past the cache wait that stopped the one in the options test.
  EXPECT_TRUE(logs.containsVerbose(4, "caches populated"));
  for (const auto* informer : {claims.get(), volumes.get(), classes.get()}) {
    EXPECT_EQ(informer->runs, 0);
  }
}

// A loopback port that was free a moment ago: bound to port 0, read back, released.
int32_t freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The zeroed address leaves the port at 0, which asks the kernel to pick a free one. getsockname
  // then writes the choice back into the same structure.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int32_t port = 0;
  // The calls run from left to right and stop at the first failure, so the port stays 0 if any of
  // them fails. The caller checks for that.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    // The kernel stores the port in network byte order.
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// The metrics server starts at the head of the run, so a context that is already done is enough to
// see it come up.
TEST_F(ControllerTest, MetricsServerOnlyWithAPort) {
  for (bool withPort : {false, true}) {
    SCOPED_TRACE(withPort);
    const int32_t port = withPort ? freeLoopbackPort() : 0;
    // Stops the test if no port could be found. Going on with 0 would mean "no metrics server" and
    // blur the result.
    ASSERT_TRUE(!withPort || port > 0);
    Settings settings;
    settings.metricsPort = port;
    settings.metricsAddress = "127.0.0.1";
    auto x = make(nullptr, std::move(settings));
    auto [runCtx, cancel] = withCancel(Context::background());
    cancel();
    LogCapture logs;
    x->run(runCtx);
    // Without a port not even the log line may appear, so one check covers both passes.
    EXPECT_EQ(logs.contains(Severity::kInfo, "Starting metrics server at 127.0.0.1:"), withPort);
    if (!withPort) continue;
    // The server outlives run() (it serves for the life of the process) and answers on the port
    // with the metric set.
    httplib::Client client("127.0.0.1", port);
    EXPECT_TRUE(ds::testing::waitUntil(
        [&] {
          // The result is empty while nothing listens yet, so it is tested before the status is
          // read and the poll simply tries again.
          auto r = client.Get("/metrics");
          return r && r->status == 200 &&
                 r->body.find("# TYPE process_cpu_seconds_total counter") != std::string::npos;
        },
        "an answer of the metrics server on port " + std::to_string(port)));
  }
}

// A controller with leader election, on a fake clock and API server of its own, for the tests that
// run it in a child process (losing the lock ends the process).
struct LeaderRun {
  // The clock is declared first because the API server is built on it. The controller refers to
  // both and therefore comes after them.
  FakeClock clock;
  FakeApiClient api{clock};
  const metrics::Metrics metricSet = metrics::New("controller");
  std::unique_ptr<ProvisionController> ctrl;
  std::thread runner;

  // Starts Run on a thread of its own and returns once the controller holds the lock; exits with 3
  // when the lock never shows up.
  void untilLeading(std::shared_ptr<ProvisionerScript> script, const Context& runCtx) {
    // Fixes the namespace of the lock, since POD_NAMESPACE goes before the namespace file. It is
    // set in a child process, so other tests do not see it.
    setenv("POD_NAMESPACE", "dirsmith-system", 1);
    Settings settings;
    settings.clock = &clock;
    settings.eventRecorder = std::make_shared<FakeEventRecorder>();
    settings.metrics = &metricSet;
    ctrl = NewProvisionController(api, kName, std::make_unique<BasicProvisioner>(script), {},
                                  std::move(settings));
    // The context is copied into the closure, because the parameter is a reference and the thread
    // goes on after this function has returned.
    runner = std::thread([this, runCtx] { ctrl->Run(runCtx); });
    // The lock's name is the provisioner's name with the slash turned into a hyphen, as an object
    // name cannot contain a slash. The annotation on the object is what shows that somebody holds
    // the lock.
    bool held = api.awaitObject(kube::kEndpoints, "dirsmith-system", "dirsmith.io-hostpath",
                                [](const kube::ObjectPtr& o) {
                                  return o && o->metadata.annotations.contains(
                                                  "control-plane.alpha.kubernetes.io/leader");
                                });
    if (!held) {
      std::fprintf(stderr, "the lock was never taken\n");
      // Ends the process at once, without destructors. Unwinding would destroy a thread that is
      // still running. Exit codes 3 and 4 differ from the expected 255, so a failed set-up cannot
      // pass for a lost lock.
      std::_Exit(3);
    }
  }
};

// Runs a controller with leader election until it holds the lock, then cancels Run's context.
// Exits with 4 should Run return.
void runUntilLeaderThenCancel(std::shared_ptr<ProvisionerScript> script) {
  // Plays an orderly stop: even then losing leadership is fatal, so the process is expected to end
  // during the join and not to reach the line after it.
  auto [runCtx, cancel] = withCancel(Context::background());
  LeaderRun run;
  run.untilLeading(std::move(script), runCtx);
  cancel();
  run.runner.join();
  std::_Exit(4);
}

// Runs a controller with leader election until it holds the lock, then fails every renewal and
// moves time on. Exits with 4 should the process survive 300 s of failed renewals.
void leadThenFailEveryRenewal(std::shared_ptr<ProvisionerScript> script) {
  LeaderRun run;
  run.untilLeading(std::move(script), Context::background());
  // The reactor goes in front of the normal handling and answers each lock update with an error.
  // It is added after the lock was taken, so it hits renewals and not the acquisition.
  run.api.prependReactor("update", "endpoints", [](const ds::testing::ApiAction&) {
    return std::optional<Result<kube::ObjectPtr>>(
        kube::makeStatusError(500, "InternalError", "etcd is down"));
  });
  // 3000 steps of 100 ms are 300 s of fake time, far more than the default renewal deadline of 10
  // s. The real pause gives the elector time to react to each step.
  for (int i = 0; i < 3000; ++i) {
    run.clock.advance(100ms);
    std::this_thread::sleep_for(1ms);
  }
  std::fprintf(stderr, "still running 300 s after the renewals began to fail\n");
  std::_Exit(4);
}

// With leader election: the lock is the Endpoints object named after the provisioner in the pod's
// namespace, and losing leadership ends the process.
TEST_F(ControllerTest, RunTakesTheLockAndLosingItIsFatal) {
  // In this style the child process runs the test binary anew from the start and does not continue
  // a fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runUntilLeaderThenCancel(script), ::testing::ExitedWithCode(255),
              "successfully acquired lease dirsmith-system/dirsmith.io-hostpath.*leaderelection lost");
}

// The workers keep the controller client's request limit (5 a second, bursts of 10, as the HTTP
// client has it) busy; the lock, on a client of its own with its own limit, renews every 2 s all
// the same. Runs the controller with leader election until 30 s have passed, prints whether the
// renewals kept their cadence, then ends leadership (fatal, exit status 255).
void renewUnderSaturatedLimit() {
  // The two fake servers play the part of two clients. Each gets its own limiter with the same
  // rate, so a difference in timing can come only from who shares which limit.
  FakeClock clock;
  FakeApiClient api{clock};
  FakeApiClient lockApi{clock};
  kube::RequestLimiter workerLimit(clock, 5, 10);
  kube::RequestLimiter lockLimit(clock, 5, 10);
  std::mutex mu;
  std::vector<MonoTime> renewals;  // guarded by mu
  std::atomic<int> workerRequests{0};
  // Installs the same reactor on both clients. The limiter pointer is copied into it by name
  // because it is a structured binding.
  for (auto [client, limiter] : {std::pair{&api, &workerLimit}, std::pair{&lockApi, &lockLimit}}) {
    client->prependReactor("*", "*", [limiter = limiter, &clock, &mu, &renewals](
                                         const ds::testing::ApiAction& a)
                                         -> std::optional<Result<kube::ObjectPtr>> {
      (void)limiter->wait(Context::background());
      // The time is taken after the wait for a token, so a renewal held up by the limiter would
      // show up as a longer gap.
      if (a.verb == "update" && a.resource == "endpoints") {
        std::lock_guard<std::mutex> g(mu);
        renewals.push_back(clock.monotonicNow());
      }
      // An empty answer passes the request on to the fake server's normal handling. The reactor
      // only delays and records.
      return std::nullopt;
    });
  }
  Settings settings;
  settings.clock = &clock;
  settings.eventRecorder = std::make_shared<FakeEventRecorder>();
  const metrics::Metrics metricSet = metrics::New("controller");
  settings.metrics = &metricSet;
  // No such file exists, so without POD_NAMESPACE in the environment the lock lands in the
  // namespace "default".
  settings.namespaceFile = "/nonexistent/namespace";
  // This is the setting under test. Left null, the renewals would go through the controller's own
  // client and queue for tokens behind the busy workers.
  settings.leaderElectionClient = &lockApi;
  // Informers that are always synced and never run: the workers' load comes from below.
  settings.claimInformer = std::make_shared<SuppliedInformer>();
  settings.volumeInformer = std::make_shared<SuppliedInformer>();
  settings.classInformer = std::make_shared<SuppliedInformer>();
  auto ctrl = NewProvisionController(api, kName, std::make_unique<BasicProvisioner>(
                                                     std::make_shared<ProvisionerScript>()),
                                     {}, std::move(settings));
  auto [runCtx, cancel] = withCancel(Context::background());
  constexpr int kBusyWorkers = 8;
  std::vector<std::thread> workers;
  for (int i = 0; i < kBusyWorkers; ++i) {
    workers.emplace_back([&, runCtx = runCtx] {
      // Sends requests without a pause. The limiter inside the reactor is what holds each worker
      // back.
      while (!runCtx.done()) {
        (void)api.get(runCtx, kube::kNodes, "", "node-a");
        ++workerRequests;
      }
    });
  }
  std::thread runner([&, runCtx = runCtx] { ctrl->Run(runCtx); });
  // Every busy worker waits for a token and the elector for its next renewal: the clock moves
  // only when all of them sleep.
  const size_t sleepers = kBusyWorkers + 1;
  // 300 steps of 100 ms make the 30 s. Waiting for all sleepers before each step keeps threads and
  // clock in step, so the recorded times do not depend on how fast the machine is.
  for (int step = 0; step < 300; ++step) {
    if (!clock.awaitSleepers(sleepers)) std::_Exit(3);
    clock.advance(100ms);
  }
  // The last step may have woken a renewal. It has to be finished and recorded before the list is
  // read.
  if (!clock.awaitSleepers(sleepers)) std::_Exit(3);
  std::vector<MonoTime> seen;
  {
    // The elector is still running and may add to the list, so a copy is taken under the mutex and
    // the evaluation works on that.
    std::lock_guard<std::mutex> g(mu);
    seen = renewals;
  }
  Duration longest{};
  std::string gaps;
  // Starts at 1 because a gap needs two renewals. Dividing a duration by 1 ms yields the plain
  // number for the report.
  for (size_t i = 1; i < seen.size(); ++i) {
    longest = std::max(longest, seen[i] - seen[i - 1]);
    gaps += std::to_string((seen[i] - seen[i - 1]) / 1ms) + " ";
  }
  // 30 s at 5 a second after a burst of 10: the workers' limit was used up throughout.
  const bool saturated = workerRequests >= 150;
  // At one renewal every 2 s, 30 s hold about 15, and 14 leaves room at the edges. The limit of
  // 2100 ms is the period plus one clock step. The load condition keeps the test from passing when
  // the workers were not in fact using up their limit.
  if (seen.size() >= 14 && longest <= 2100ms && saturated) {
    // Goes to the error output because that is the stream the parent process matches against its
    // pattern.
    std::fprintf(stderr, "renewals kept their cadence\n");
  } else {
    std::fprintf(stderr,
                 "renewals slipped or the limit was not saturated: %zu renewals, gaps (ms) %s, "
                 "%d worker requests\n",
                 seen.size(), gaps.c_str(), workerRequests.load());
  }
  cancel();  // leadership ends: fatal
  runner.join();
  // Reached only if Run returned, which it must not do with leader election on. The code differs
  // from 255, so the parent test would fail.
  std::_Exit(4);
}

TEST_F(ControllerTest, LockRenewalsKeepTheirCadenceWhileTheWorkersUseUpTheClientLimit) {
  // The child needs a fresh process, since it starts ten threads of its own and ends through the
  // fatal path.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both texts must appear in this order: the verdict on the renewals first, then the fatal end
  // caused by the cancelled context. The exit code alone would not tell whether the cadence was
  // kept.
  EXPECT_EXIT(renewUnderSaturatedLimit(), ::testing::ExitedWithCode(255),
              "renewals kept their cadence(.|\n)*leaderelection lost");
}

// Renewals that keep failing end the process with a fatal line, not an error line it survives.
TEST_F(ControllerTest, LosingTheLockThroughFailedRenewalsIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern spells out the head of the log line, because its first letter carries the
  // severity: F for fatal. The other two exit tests look only for the text and would accept it at
  // a different severity.
  EXPECT_EXIT(leadThenFailEveryRenewal(script), ::testing::ExitedWithCode(255),
              "F[0-9]+ [0-9:.]+ +[0-9]+ [a-z_]+\\.cpp:[0-9]+\\] leaderelection lost");
}

}  // namespace
}  // namespace ds::controller
