#include "kube/machinery/workqueue.h"

#include <atomic>
#include <climits>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fake_clock.h"
#include "testing/wait.h"

namespace ds::kube {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A limiter whose delays the test sets; counts like the real per-key limiter.
class ScriptedLimiter final : public RateLimiter {
 public:
  Duration when(std::string_view key) override {
    ++counts_[std::string(key)];
    return next;
  }
  void forget(std::string_view key) override { counts_.erase(std::string(key)); }
  int numRequeues(std::string_view key) override { return counts_[std::string(key)]; }
  Duration next = Duration::zero();

 private:
  std::map<std::string, int> counts_;
};

class WorkQueueTest : public ::testing::Test {
 protected:
  testing::FakeClock clock_;
  std::shared_ptr<ScriptedLimiter> limiter_ = std::make_shared<ScriptedLimiter>();
  std::unique_ptr<WorkQueue> q_ = newRateLimitingQueue("test", limiter_, clock_);

  std::string mustGet() {
    auto k = q_->get();
    EXPECT_TRUE(k.has_value());
    return k.value_or("");
  }
};

TEST_F(WorkQueueTest, FifoWithWaitingKeysDeduplicated) {
  q_->add("a");
  q_->add("b");
  q_->add("a");
  q_->add("c");
  EXPECT_EQ(q_->len(), 3u);
  EXPECT_EQ(mustGet(), "a");
  EXPECT_EQ(mustGet(), "b");
  EXPECT_EQ(mustGet(), "c");
  EXPECT_EQ(q_->len(), 0u);
}

TEST_F(WorkQueueTest, AddsWhileProcessingGiveExactlyOneMoreAttemptAfterDone) {
  q_->add("a");
  ASSERT_EQ(mustGet(), "a");
  q_->add("a");
  q_->add("a");
  q_->add("b");
  // Not handed out while a worker has it: only "b" waits.
  EXPECT_EQ(q_->len(), 1u);
  EXPECT_EQ(mustGet(), "b");
  EXPECT_EQ(q_->len(), 0u);
  q_->done("a");
  EXPECT_EQ(q_->len(), 1u);
  EXPECT_EQ(mustGet(), "a");
  q_->done("a");
  q_->done("b");
  EXPECT_EQ(q_->len(), 0u);
}

TEST_F(WorkQueueTest, DoneOfAKeyNobodyProcessesChangesNothing) {
  q_->add("a");
  q_->done("a");  // waiting, not processing
  q_->done("zzz");
  EXPECT_EQ(q_->len(), 1u);
  EXPECT_EQ(mustGet(), "a");
  q_->done("a");
  q_->done("a");  // a second done is harmless too
  EXPECT_EQ(q_->len(), 0u);
}

TEST_F(WorkQueueTest, ProcessedKeyWithoutReAddLeavesTheQueue) {
  q_->add("a");
  ASSERT_EQ(mustGet(), "a");
  q_->done("a");
  EXPECT_EQ(q_->len(), 0u);
  q_->add("a");
  EXPECT_EQ(q_->len(), 1u);
}

TEST_F(WorkQueueTest, DelayedAddsKeepTheEarlierReadyTime) {
  struct Case {
    const char* name;
    std::vector<Duration> delays;  // addAfter calls, in order, at time 0
    Duration ready;                // when the key must become waiting
    Duration wallStep{};           // the wall clock steps by this after the first call
  };
  const Case cases[] = {
      {"single", {seconds(10)}, seconds(10)},
      {"earlier second wins", {seconds(10), seconds(5)}, seconds(5)},
      {"later second ignored", {seconds(5), seconds(10)}, seconds(5)},
      {"three", {seconds(8), seconds(3), seconds(6)}, seconds(3)},
      {"zero adds at once", {seconds(10), Duration::zero()}, Duration::zero()},
      {"negative adds at once", {milliseconds(-5)}, Duration::zero()},
      // Ready times are monotonic: a wall step between the calls changes nothing.
      {"earlier second wins, wall clock forward", {seconds(10), seconds(5)}, seconds(5), hours(1)},
      {"later second ignored, wall clock back", {seconds(5), seconds(10)}, seconds(5), -hours(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock;
    auto q = newRateLimitingQueue("t", limiter_, clock);
    for (size_t i = 0; i < c.delays.size(); ++i) {
      q->addAfter("k", c.delays[i]);
      if (i == 0) clock.stepWallClock(c.wallStep);
    }
    if (c.ready > Duration::zero()) {
      clock.advance(c.ready - milliseconds(1));
      EXPECT_EQ(q->len(), 0u);
      clock.advance(milliseconds(1));
    }
    ASSERT_EQ(q->len(), 1u);
    ASSERT_EQ(q->get(), "k");
    q->done("k");
    // No second delivery from a superseded or later timer.
    clock.advance(seconds(20));
    EXPECT_EQ(q->len(), 0u);
    EXPECT_EQ(clock.pending(), 0u);
  }
}

TEST_F(WorkQueueTest, DelayedAddOfAWaitingKeyIsDeduplicated) {
  q_->add("a");
  q_->addAfter("a", seconds(1));
  clock_.advance(seconds(1));
  EXPECT_EQ(q_->len(), 1u);
}

TEST_F(WorkQueueTest, DelayedAddOfAKeyBeingProcessedArrivesAfterDone) {
  q_->add("a");
  ASSERT_EQ(mustGet(), "a");
  q_->addAfter("a", seconds(1));
  clock_.advance(seconds(1));
  EXPECT_EQ(q_->len(), 0u);
  q_->done("a");
  EXPECT_EQ(mustGet(), "a");
}

TEST_F(WorkQueueTest, RateLimitedAddAsksTheLimiterAndForgetClearsTheCount) {
  limiter_->next = seconds(15);
  q_->addRateLimited("a");
  EXPECT_EQ(q_->numRequeues("a"), 1);
  EXPECT_EQ(q_->len(), 0u);
  clock_.advance(seconds(15));
  ASSERT_EQ(mustGet(), "a");
  q_->done("a");
  q_->addRateLimited("a");
  EXPECT_EQ(q_->numRequeues("a"), 2);
  q_->forget("a");
  EXPECT_EQ(q_->numRequeues("a"), 0);
  // Forget leaves the queue alone: the delayed add still comes.
  clock_.advance(seconds(15));
  EXPECT_EQ(q_->len(), 1u);
}

TEST_F(WorkQueueTest, ShutDownHandsOutWaitingKeysThenReportsTheEnd) {
  q_->add("a");
  q_->add("b");
  q_->addAfter("late", seconds(1));
  q_->add("c");
  ASSERT_EQ(mustGet(), "a");
  q_->add("a");  // marked while processing, before the shutdown
  q_->shutDown();
  EXPECT_TRUE(q_->shuttingDown());
  q_->add("d");
  q_->addAfter("e", seconds(1));
  q_->addRateLimited("f");
  EXPECT_EQ(clock_.pending(), 0u);  // the delayed add was stopped
  clock_.advance(seconds(5));
  EXPECT_EQ(mustGet(), "b");
  EXPECT_EQ(mustGet(), "c");
  q_->done("a");
  EXPECT_EQ(mustGet(), "a");
  EXPECT_EQ(q_->get(), std::nullopt);
  EXPECT_EQ(q_->get(), std::nullopt);
}

TEST_F(WorkQueueTest, BlockedGettersWakeOnAddAndOnShutDown) {
  std::atomic<int> ended{0};
  std::vector<std::string> got;
  std::mutex mu;
  std::vector<ds::testing::TestThread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      while (auto k = q_->get()) {
        std::lock_guard<std::mutex> g(mu);
        got.push_back(*k);
        q_->done(*k);
      }
      ++ended;
    });
  }
  q_->add("x");
  clock_.advance(Duration::zero());
  q_->addAfter("y", seconds(2));
  clock_.advance(seconds(2));
  EXPECT_TRUE(ds::testing::waitUntil(
      [&] {
        std::lock_guard<std::mutex> g(mu);
        return got.size() == 2;
      },
      "the blocked getters to take x and y"));
  EXPECT_EQ(ended.load(), 0);
  q_->shutDown();
  for (size_t i = 0; i < workers.size(); ++i) {
    ds::testing::joinWithin(workers[i], "blocked getter " + std::to_string(i) +
                                            " to wake from get() and end on shutDown()");
  }
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ((std::set<std::string>(got.begin(), got.end())), (std::set<std::string>{"x", "y"}));
}

// Thousands of keys, so that the queue's room grows several times and keys leave it from every
// position of its table: against a plain model of the four states, every step keeps the order of
// waiting keys, hands out no key twice, and loses no add made while a key is processed.
TEST_F(WorkQueueTest, ManyKeysKeepTheirStatesThroughGrowthAndRemovals) {
  constexpr int kKeys = 3000;
  std::deque<std::string> waiting;    // the model's order of waiting keys
  std::set<std::string> dirty;        // waiting, or re-added while processed
  std::set<std::string> processing;   // handed out, not yet done
  uint64_t seed = 12345;
  auto next = [&](uint64_t bound) {  // a fixed sequence, so that a failure repeats
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return (seed >> 33) % bound;
  };
  for (int step = 0; step < 60000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const uint64_t op = next(10);
    if (op < 5) {  // add a key; the first third of the steps only fill
      const std::string key = "claim-uid-" + std::to_string(next(kKeys));
      q_->add(key);
      if (dirty.insert(key).second && !processing.count(key)) waiting.push_back(key);
    } else if (step < 20000) {
      continue;
    } else if (op < 8) {  // a worker takes the first waiting key
      if (waiting.empty()) continue;
      const std::string got = mustGet();
      ASSERT_EQ(got, waiting.front());
      waiting.pop_front();
      dirty.erase(got);
      processing.insert(got);
    } else {  // done for a key being processed, from anywhere among them
      if (processing.empty()) continue;
      auto it = std::next(processing.begin(), static_cast<long>(next(processing.size())));
      const std::string key = *it;
      processing.erase(it);
      q_->done(key);
      if (dirty.count(key)) waiting.push_back(key);
    }
    ASSERT_EQ(q_->len(), waiting.size());
  }
  // Draining gives exactly the model's order.
  for (const std::string& key : processing) q_->done(key);
  for (const std::string& key : processing) {
    if (dirty.count(key)) waiting.push_back(key);
  }
  while (!waiting.empty()) {
    ASSERT_EQ(mustGet(), waiting.front());
    waiting.pop_front();
  }
  EXPECT_EQ(q_->len(), 0u);
}

// Many workers and adders: a key is never held by two workers at once, and every add made while a
// key waits or is processed is covered by a later attempt.
TEST_F(WorkQueueTest, NoKeyIsProcessedByTwoWorkersAtOnce) {
  constexpr int kKeys = 8;
  constexpr int kAddsPerThread = 2000;
  std::atomic<int> active[kKeys] = {};
  std::atomic<bool> overlap{false};
  std::atomic<int> attempts{0};
  // Every add takes a ticket first; an attempt covers every ticket drawn before it started. At the
  // end the last attempt of each key must cover the last ticket drawn for it: an add that the
  // queue lost (say, one made while the key was being processed) leaves its ticket uncovered.
  std::atomic<int> tickets{0};
  std::atomic<int> lastTicket[kKeys] = {};
  std::atomic<int> covered[kKeys] = {};
  auto raise = [](std::atomic<int>& to, int v) {
    int cur = to.load();
    while (cur < v && !to.compare_exchange_weak(cur, v)) {
    }
  };
  std::vector<ds::testing::TestThread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      while (auto k = q_->get()) {
        int idx = std::stoi(*k);
        raise(covered[idx], tickets.load());
        if (active[idx].fetch_add(1) != 0) overlap = true;
        std::this_thread::yield();
        active[idx].fetch_sub(1);
        ++attempts;
        q_->done(*k);
      }
    });
  }
  std::vector<std::thread> adders;
  for (int i = 0; i < 3; ++i) {
    adders.emplace_back([&, i] {
      for (int n = 0; n < kAddsPerThread; ++n) {
        const int idx = (n + i) % kKeys;
        raise(lastTicket[idx], ++tickets);
        q_->add(std::to_string(idx));
      }
    });
  }
  for (auto& t : adders) t.join();
  // Let the workers drain what is left, then stop them.
  EXPECT_TRUE(
      ds::testing::waitUntil([&] { return q_->len() == 0; }, "the workers to drain the queue"));
  q_->shutDown();
  for (size_t i = 0; i < workers.size(); ++i) {
    ds::testing::joinWithin(workers[i],
                            "worker " + std::to_string(i) + " to end its get() loop on shutDown()");
  }
  EXPECT_FALSE(overlap.load());
  EXPECT_GE(attempts.load(), kKeys);
  for (int k = 0; k < kKeys; ++k) {
    EXPECT_GE(covered[k].load(), lastTicket[k].load()) << "key " << k;
  }
}

// ---------------------------------------------------------------------------------------------
// Rate limiters.

TEST(RateLimiterTest, ExponentialFailureDelays) {
  struct Case {
    const char* name;
    Duration base, max;
    std::vector<Duration> expected;
  };
  const Case cases[] = {
      {"back-off on error",
       seconds(15),
       seconds(1000),
       {seconds(15), seconds(30), seconds(60), seconds(120), seconds(240), seconds(480),
        seconds(960), seconds(1000), seconds(1000), seconds(1000)}},
      {"back-off off: flat", seconds(15), seconds(15), {seconds(15), seconds(15), seconds(15)}},
      {"milliseconds", milliseconds(5), seconds(1),
       {milliseconds(5), milliseconds(10), milliseconds(20), milliseconds(40)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = newItemExponentialFailureRateLimiter(c.base, c.max);
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(l->numRequeues("k"), static_cast<int>(i));
      EXPECT_EQ(l->when("k"), c.expected[i]) << "failure " << i;
    }
    EXPECT_EQ(l->numRequeues("other"), 0);
    l->forget("k");
    EXPECT_EQ(l->numRequeues("k"), 0);
    EXPECT_EQ(l->when("k"), c.expected[0]);
  }
}

TEST(RateLimiterTest, ExponentialOverflowGivesTheCap) {
  // With no effective cap the product itself must not overflow: 1s * 2^33 fits, 1s * 2^34 does
  // not fit in int64 nanoseconds.
  auto l = newItemExponentialFailureRateLimiter(seconds(1), Duration::max());
  Duration last{};
  for (int i = 0; i < 100; ++i) {
    Duration d = l->when("k");
    if (i <= 33) {
      EXPECT_EQ(d, seconds(int64_t{1} << i)) << i;
    } else {
      EXPECT_EQ(d, Duration::max()) << i;
    }
    EXPECT_GE(d, last);
    last = d;
  }
  auto capped = newItemExponentialFailureRateLimiter(seconds(15), seconds(1000));
  for (int i = 0; i < 200; ++i) (void)capped->when("k");
  EXPECT_EQ(capped->when("k"), seconds(1000));
  EXPECT_EQ(capped->numRequeues("k"), 201);
}

TEST(RateLimiterTest, TokenBucketBurstThenSpread) {
  testing::FakeClock clock;
  auto l = newBucketRateLimiter(10, 100, clock);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(l->when("k" + std::to_string(i)), Duration::zero()) << i;
  EXPECT_EQ(l->when("x"), milliseconds(100));
  EXPECT_EQ(l->when("y"), milliseconds(200));
  EXPECT_EQ(l->numRequeues("x"), 0);
  // 250 ms later the two reserved tokens are paid and half of the next one has accrued.
  clock.advance(milliseconds(250));
  EXPECT_EQ(l->when("z"), milliseconds(50));
  // A long pause refills up to the burst and no further.
  clock.advance(seconds(60));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(l->when("k"), Duration::zero()) << i;
  EXPECT_EQ(l->when("k"), milliseconds(100));
}

// The bucket earns tokens with monotonic time only: a wall clock jumping forward hands out no
// burst, one jumping back stops nothing.
TEST(RateLimiterTest, TokenBucketIgnoresWallClockSteps) {
  testing::FakeClock clock;
  auto l = newBucketRateLimiter(10, 100, clock);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(l->when("k"), Duration::zero()) << i;
  clock.stepWallClock(hours(1));
  EXPECT_EQ(l->when("k"), milliseconds(100));
  clock.advance(milliseconds(100));
  clock.stepWallClock(-hours(2));
  clock.advance(milliseconds(200));
  // 300 ms after the bucket ran dry: three tokens earned, one of them already reserved.
  EXPECT_EQ(l->when("k"), Duration::zero());
  EXPECT_EQ(l->when("k"), Duration::zero());
  EXPECT_EQ(l->when("k"), milliseconds(100));
}

TEST(RateLimiterTest, MaxOfTakesTheLongestDelayAndSharesCounts) {
  testing::FakeClock clock;
  auto l = newMaxOfRateLimiter({newItemExponentialFailureRateLimiter(milliseconds(1), seconds(1)),
                                newBucketRateLimiter(10, 100, clock)});
  // Keys of two queues drain one bucket: 100 free tries, then the bucket's delay dominates.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(l->when("claim-" + std::to_string(i)), milliseconds(1));
  for (int i = 0; i < 50; ++i) ASSERT_EQ(l->when("pv-" + std::to_string(i)), milliseconds(1));
  EXPECT_EQ(l->when("pv-x"), milliseconds(100));
  // A key's own back-off dominates once it exceeds the bucket's wait.
  clock.advance(seconds(60));
  for (int i = 0; i < 11; ++i) (void)l->when("hot");
  EXPECT_EQ(l->numRequeues("hot"), 11);
  EXPECT_EQ(l->when("hot"), seconds(1));
  l->forget("hot");
  EXPECT_EQ(l->numRequeues("hot"), 0);
  EXPECT_EQ(l->when("hot"), milliseconds(1));
}

TEST(RateLimiterTest, ControllerDefaultLimiterOnAQueue) {
  testing::FakeClock clock;
  auto limiter = newMaxOfRateLimiter({newItemExponentialFailureRateLimiter(seconds(15), seconds(15)),
                                      newBucketRateLimiter(10, 100, clock)});
  auto claims = newRateLimitingQueue("claims", limiter, clock);
  auto volumes = newRateLimitingQueue("volumes", limiter, clock);
  claims->addRateLimited("uid-1");
  volumes->addRateLimited("pvc-uid-1");
  EXPECT_EQ(claims->numRequeues("uid-1"), 1);
  EXPECT_EQ(volumes->numRequeues("uid-1"), 1);  // one table serves both queues
  clock.advance(seconds(15) - milliseconds(1));
  EXPECT_EQ(claims->len() + volumes->len(), 0u);
  clock.advance(milliseconds(1));
  EXPECT_EQ(claims->len(), 1u);
  EXPECT_EQ(volumes->len(), 1u);
}

}  // namespace
}  // namespace ds::kube
