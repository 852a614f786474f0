// Bounded waits for tests. Every wait a test makes ends after its bound in real time and then
// fails with a message that names what did not happen, so a missing wake-up costs seconds instead
// of the test runner's whole time-out.
//
//   ASSERT_TRUE(ds::testing::waitUntil([&] { return store.pendingVolumes() == 0; },
//                                      "the background save of pvc-u-1"));
//   auto key = ds::testing::nextItem(queue, "the claim's key on the claim queue");
//   Error err = ds::testing::resultWithin(fut, "StoreVolume to return");
//   ds::testing::TestThread t([&] { informer->run(ctx); });
//   ds::testing::joinWithin(t, "the informer's run to return once its context was cancelled");
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <concepts>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "testing/fake_clock.h"

namespace ds::testing {

// Long enough for a loaded sanitizer build, short enough that a hang fails in seconds.
inline constexpr std::chrono::milliseconds kWaitBound = std::chrono::seconds(10);

// Checks `condition` now and then (real time) until it holds; fails naming `what` once `bound` has
// passed.
::testing::AssertionResult waitUntil(const std::function<bool()>& condition, std::string_view what,
                                     std::chrono::milliseconds bound = kWaitBound);

// For waits a test cannot walk away from (a thread still running on the test's own objects):
// reports "<what> did not happen within <bound>" as a test failure and ends the test program at
// once, which is the only bounded way out.
[[noreturn]] void failStuck(std::string_view what, std::chrono::milliseconds bound);

// The value of `future` once it is ready; a future not ready within `bound` is failStuck(what).
template <class T>
T resultWithin(std::future<T>& future, std::string_view what,
               std::chrono::milliseconds bound = kWaitBound) {
  if (future.wait_for(bound) != std::future_status::ready) failStuck(what, bound);
  return future.get();
}

class TestThread;

// Joins `thread` once it has finished; a thread still running after `bound` is failStuck(what).
void joinWithin(TestThread& thread, std::string_view what,
                std::chrono::milliseconds bound = kWaitBound);

// A thread that a test can wait for with a bound, where std::thread's join() waits as long as the
// thread runs: it runs `fn` and then says it has finished, which joinWithin waits for. Moves like a
// std::thread; one still joinable when it goes (a test that ended early) is joined within
// kWaitBound too.
class TestThread {
 public:
  TestThread() = default;
  template <class Fn>
    requires std::invocable<Fn&>
  explicit TestThread(Fn fn) {
    std::promise<void> finished;
    finished_ = finished.get_future();
    thread_ = std::thread([fn = std::move(fn), finished = std::move(finished)]() mutable {
      fn();
      finished.set_value();
    });
  }
  TestThread(TestThread&&) = default;
  TestThread& operator=(TestThread&&) = default;
  ~TestThread();

  bool joinable() const { return thread_.joinable(); }

 private:
  friend void joinWithin(TestThread&, std::string_view, std::chrono::milliseconds);

  std::thread thread_;
  std::future<void> finished_;
};

// Waits until `queue` (a work queue, or anything with len() and get()) holds an item and takes it;
// a queue still empty after `bound` fails naming `what` and yields nothing. Meant for a test that
// is the queue's only consumer.
template <class Queue>
auto nextItem(Queue& queue, std::string_view what, std::chrono::milliseconds bound = kWaitBound)
    -> decltype(queue.get()) {
  if (!waitUntil([&] { return queue.len() > 0; }, what, bound)) return {};
  return queue.get();
}

// Runs one worker step (`step` takes the next item of `queue` and returns whether it got one) once
// `queue` holds an item, so that the step cannot block on an empty queue; a queue still empty after
// `bound` fails naming `what`, and the step does not run.
template <class Queue, class Step>
::testing::AssertionResult stepWhenQueued(Queue& queue, Step&& step, std::string_view what,
                                          std::chrono::milliseconds bound = kWaitBound) {
  if (auto queued = waitUntil([&] { return queue.len() > 0; }, what, bound); !queued) {
    return queued;
  }
  if (!step()) return ::testing::AssertionFailure() << "the step found no item: " << what;
  return ::testing::AssertionSuccess();
}

// Plays time for code running on other threads until `future` is ready: whenever a thread sleeps
// on `clock`, time jumps to the clock's next wake-up, so every wait of the code under test lasts
// exactly as long as it asked for. A future not ready within `bound` (real time) is
// failStuck(what).
template <class T>
T resultPlayingTime(FakeClock& clock, std::future<T>& future, std::string_view what,
                    std::chrono::milliseconds bound = kWaitBound) {
  const auto giveUp = std::chrono::steady_clock::now() + bound;
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() >= giveUp) failStuck(what, bound);
    if (clock.awaitSleepers(1, std::chrono::milliseconds(5))) {
      if (auto due = clock.nextDue()) clock.advance(*due);
    }
  }
  return future.get();
}

}  // namespace ds::testing
