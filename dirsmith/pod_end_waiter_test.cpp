// The watching helper-pod wait: it wakes on the pod's change without waiting for a poll, keeps
// seeing changes after its watch breaks or expires, falls back to reads every poll interval when
// the watch is refused, and gives up after the same bound as the polls.
#include "dirsmith/pod_end_waiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "dirsmith/provisioner.h"
#include "kube/objects/errors.h"
#include "kube/objects/resource.h"
#include "testing/builders.h"
#include "testing/fake_api_client.h"
#include "testing/fake_clock.h"
#include "testing/wait.h"

namespace ds::dirsmith {
namespace {

using ds::testing::FakeApiClient;
using ds::testing::FakeClock;
using ds::testing::PodBuilder;
using kube::kPods;

constexpr const char* kNs = "dirsmith";
constexpr const char* kSelector = "dirsmith.io/managed-by=node-a";

class WatchingWaitTest : public ::testing::Test {
 protected:
  WatchingWaitTest()
      : pods(newPodClient(api, kNs)),
        waiter(newWatchingPodEndWaiter(api, *pods, kNs, kSelector, clock,
                                       {kPodPollCount, kPodPollInterval})) {}

  // A wait still running after a failed assertion is ended: the pod ends, and time runs out.
  ~WatchingWaitTest() override {
    if (!done.valid()) return;
    (void)api.modify<kube::Pod>(kNs, name, [](kube::Pod& p) { p.status.phase = "Succeeded"; });
    for (int i = 0; i < 200 && !ready(std::chrono::milliseconds(10)); ++i) {
      clock.advance(kPodPollInterval);
    }
  }

  // Stores the helper pod and starts waiting for it on a thread of its own.
  void startWait(const std::string& podName) {
    name = podName;
    created = kube::as<kube::Pod>(
        api.seed(*PodBuilder(kNs, name).label("dirsmith.io/managed-by", "node-a").build()));
    done = std::async(std::launch::async, [this] {
      return waiter
          ->waitForEnd(Context::background(), name, created,
                       [this](const kube::Pod& p) {
                         std::lock_guard<std::mutex> g(mu);
                         pending.push_back(p.status.phase);
                         return false;
                       })
          .pod;
    });
  }

  // The phases the wait's observer saw, so far.
  std::vector<std::string> pendingSeen() {
    std::lock_guard<std::mutex> g(mu);
    return pending;
  }
  // Waits (real time, bounded) until the observer has seen a state of `phase`.
  ::testing::AssertionResult awaitPending(const std::string& phase) {
    return ds::testing::waitUntil(
        [&] {
          auto seen = pendingSeen();
          return std::find(seen.begin(), seen.end(), phase) != seen.end();
        },
        "the wait's observer to see a " + phase + " pod");
  }

  void setPhase(const std::string& name, const std::string& phase) {
    ASSERT_TRUE(api.modify<kube::Pod>(kNs, name,
                                      [&](kube::Pod& p) {
                                        p.status.phase = phase;
                                        p.spec.nodeName = "node-a";
                                      })
                    .ok());
  }

  bool ready(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    return done.wait_for(within) == std::future_status::ready;
  }

  FakeClock clock;
  FakeApiClient api{clock};
  std::unique_ptr<PodClient> pods;
  std::unique_ptr<PodEndWaiter> waiter;
  std::string name;
  std::shared_ptr<const kube::Pod> created;
  std::future<std::shared_ptr<const kube::Pod>> done;
  std::mutex mu;
  std::vector<std::string> pending;  // the phases the observer saw; guarded by mu
};

TEST_F(WatchingWaitTest, WakesOnTheChangeThroughBrokenAndExpiredWatches) {
  startWait("dirsmith-node-a-x7k2p");
  ASSERT_TRUE(api.awaitWatches(kPods, 1));
  // One watch, of the helper pods only.
  auto watches = api.actions("watch", kPods);
  ASSERT_EQ(watches.size(), 1u);
  EXPECT_EQ(watches[0].namespace_, kNs);
  EXPECT_EQ(watches[0].listOptions.labelSelector, kSelector);
  EXPECT_EQ(api.actions("list", kPods).at(0).listOptions.labelSelector, kSelector);

  setPhase("dirsmith-node-a-x7k2p", "Running");
  // The watch breaks after it delivered the change; the informer watches again from there.
  ASSERT_TRUE(awaitPending("Running"));
  api.breakWatches(kPods, newError("connection reset by peer"));
  // After a failed watch the informer backs off (about a second), then watches on from there.
  ASSERT_TRUE(clock.awaitSleepers(2));  // the wait and the informer's back-off
  clock.advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(api.awaitAction("watch", kPods, 2));
  ASSERT_TRUE(api.awaitWatches(kPods, 1));
  // And once more with its resourceVersion expired: it lists again and watches from the new list.
  api.compact();
  api.sendWatchError(kPods, kube::makeStatusError(410, "Expired", "too old resource version"));
  ASSERT_TRUE(api.awaitAction("list", kPods, 2));
  ASSERT_TRUE(api.awaitAction("watch", kPods, 3));
  EXPECT_FALSE(ready(std::chrono::milliseconds(50)));

  setPhase("dirsmith-node-a-x7k2p", "Succeeded");
  ASSERT_TRUE(ready());
  auto pod = done.get();
  EXPECT_EQ(pod->status.phase, "Succeeded");
  EXPECT_EQ(pod->spec.nodeName, "node-a");
  // Less than one poll interval passed, and the pod was never read directly.
  EXPECT_LT(clock.now() - FakeClock().now(), kPodPollInterval);
  EXPECT_TRUE(api.actions("get", kPods).empty());
  // Every state cached reaches the observer, the final one last.
  ASSERT_GE(pendingSeen().size(), 2u);
  EXPECT_EQ(pendingSeen().back(), "Succeeded");
  EXPECT_EQ(pendingSeen()[pendingSeen().size() - 2], "Running");
}

TEST_F(WatchingWaitTest, RefusedWatchFallsBackToAReadEachPollInterval) {
  api.prependReactor(
      "list", "pods", [](const testing::ApiAction&) -> std::optional<Result<kube::ObjectPtr>> {
        return Result<kube::ObjectPtr>(
            kube::makeStatusError(403, "Forbidden", "pods is forbidden: cannot list resource"));
      });
  startWait("dirsmith-node-a-b4c5d");
  ASSERT_TRUE(api.awaitAction("list", kPods, 1));
  setPhase("dirsmith-node-a-b4c5d", "Succeeded");
  // Nothing before the first interval; the read at 5 s sees the end.
  for (int i = 0; i < 49; ++i) {
    ASSERT_TRUE(clock.awaitWaiters(2));  // the wait and the informer's back-off
    clock.advance(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(ready(std::chrono::milliseconds(50)));
  EXPECT_TRUE(api.actions("get", kPods).empty());
  clock.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(ready());
  EXPECT_EQ(done.get()->status.phase, "Succeeded");
  EXPECT_EQ(api.actions("get", kPods).size(), 1u);
}

TEST_F(WatchingWaitTest, GivesUpAfterThePollBoundWithTheLastStateSeen) {
  startWait("dirsmith-node-a-q9r8s");
  ASSERT_TRUE(api.awaitWatches(kPods, 1));
  setPhase("dirsmith-node-a-q9r8s", "Running");
  ASSERT_TRUE(awaitPending("Running"));
  const Duration bound = kPodPollCount * kPodPollInterval;
  for (Duration passed{}; passed < bound - std::chrono::seconds(1);
       passed += std::chrono::seconds(1)) {
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(std::chrono::seconds(1));
  }
  EXPECT_FALSE(ready(std::chrono::milliseconds(50)));
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(ready());
  auto pod = done.get();
  EXPECT_EQ(pod->status.phase, "Running");
  EXPECT_EQ(pod->spec.nodeName, "node-a");
}

// An observer that says the pod will not end by itself ends either wait at the state it saw: the
// watch at the first state it caches, the polls at their first read.
TEST(PodEndWaiterTest, AnObserverThatSaysStopEndsTheWait) {
  for (const bool watching : {false, true}) {
    SCOPED_TRACE(watching ? "watch" : "poll");
    FakeClock clock;
    FakeApiClient api{clock};
    auto pods = newPodClient(api, kNs);
    const PodWaitBound bound{kPodPollCount, kPodPollInterval};
    auto waiter = watching ? newWatchingPodEndWaiter(api, *pods, kNs, kSelector, clock, bound)
                           : newPollingPodEndWaiter(*pods, clock, bound);
    auto created = kube::as<kube::Pod>(api.seed(*PodBuilder(kNs, "dirsmith-node-a-z2z2z")
                                                     .label("dirsmith.io/managed-by", "node-a")
                                                     .phase("Pending")
                                                     .build()));
    int observed = 0;
    auto done = std::async(std::launch::async, [&] {
      return waiter->waitForEnd(Context::background(), "dirsmith-node-a-z2z2z", created,
                                [&](const kube::Pod&) { return ++observed == 1; });
    });
    if (!watching) {
      ASSERT_TRUE(clock.awaitWaiters(1));
      clock.advance(kPodPollInterval);
    }
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto last = done.get();
    EXPECT_EQ(last.pod->status.phase, "Pending");
    EXPECT_FALSE(last.lastReadError);
    EXPECT_EQ(observed, 1);
    EXPECT_EQ(api.actions("get", kPods).size(), watching ? 0u : 1u);
  }
}

}  // namespace
}  // namespace ds::dirsmith
