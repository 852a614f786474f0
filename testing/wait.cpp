/*
 * Bounds a test's waits in real time by polling a condition or waiting for a thread's finished
 * signal. A missed condition comes back as a failed assertion, so the test can go on. A thread
 * that overruns ends the process, and a TestThread's destructor takes that same path.
 */
#include "testing/wait.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace ds::testing {

namespace {

std::string within(std::chrono::milliseconds bound) {
  return std::to_string(bound.count()) + " ms";
}

}  // namespace

::testing::AssertionResult waitUntil(const std::function<bool()>& condition, std::string_view what,
                                     std::chrono::milliseconds bound) {
  const auto giveUp = std::chrono::steady_clock::now() + bound;
  // Short pauses first, so a condition that holds almost at once costs almost nothing.
  auto pause = std::chrono::microseconds(50);
  // Checked before the deadline, so even a zero bound tries the condition once.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= giveUp) {
      return ::testing::AssertionFailure()
             << std::string(what) << " did not happen within " << within(bound);
    }
    std::this_thread::sleep_for(pause);
    // Doubles from 50 us: 100, 200, up to 3200, then stays at 5000.
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
  return ::testing::AssertionSuccess();
}

void failStuck(std::string_view what, std::chrono::milliseconds bound) {
  ADD_FAILURE() << what << " did not happen within " << within(bound)
                << "; ending the test program, a thread is stuck on the test's objects";
  // Null when no test is running, hence the "?" below.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::fprintf(stderr, "[  FAILED  ] %s.%s: %.*s did not happen within %s\n",
               test ? test->test_suite_name() : "?", test ? test->name() : "?",
               static_cast<int>(what.size()), what.data(), within(bound).c_str());
  // _Exit flushes no stdio buffers, so buffered output would be lost without this.
  std::fflush(nullptr);
  std::_Exit(1);
}

TestThread::~TestThread() {
  if (joinable()) joinWithin(*this, "a thread the test did not join to finish as the test ended");
}

void joinWithin(TestThread& thread, std::string_view what, std::chrono::milliseconds bound) {
  if (!thread.joinable()) {
    ADD_FAILURE() << "joinWithin on a thread that is not running: " << what;
    return;
  }
  if (thread.finished_.wait_for(bound) != std::future_status::ready) failStuck(what, bound);
  // The signal comes after fn returns, so this join waits only for the thread's last steps.
  thread.thread_.join();
}

}  // namespace ds::testing
