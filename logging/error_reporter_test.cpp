/*
 * Drives an error reporter with a fake clock and reads what it logs through a capture. The clock
 * moves when a test advances it, so a wait can be checked to the microsecond. A report that has to
 * wait blocks its thread, which is why the waiting cases run it on other threads and advance the
 * clock from the test's own. The last case goes through the macro to the process reporter instead.
 */
#include "logging/error_reporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/thread_annotations.h"
#include "logging/config.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/log_settings.h"
#include "testing/wait.h"

namespace ds {
namespace {

using ds::log::Severity;
using ds::testing::FakeClock;
using ds::testing::LogCapture;

class ErrorReporterTest : public ::testing::Test {
 protected:
  // Lines go nowhere but to the capture.
  static log::Settings quiet() {
    log::Settings s;
    s.toStderr = false;
    s.stderrThreshold = 4;
    s.logFile = "/dev/null";
    return s;
  }

  // Members are built in this order and destroyed in reverse: the quiet settings are in force
  // before the capture starts and until it is gone, and the clock outlives the reporter that holds
  // a reference to it.
  ds::testing::ScopedLogSettings logSettings_{quiet()};
  FakeClock clock_;
  ErrorReporter reporter_{clock_};
  LogCapture capture_;
};

TEST_F(ErrorReporterTest, LogsTheMessageAtErrorLevel) {
  reporter_.report(errorf("key %q: %w", "ns/pvc", newError("malformed")), "informer.cpp", 12);
  ASSERT_EQ(capture_.lines().size(), 1u);
  EXPECT_EQ(capture_.lines()[0].severity, Severity::kError);
  EXPECT_EQ(capture_.lines()[0].message, "key \"ns/pvc\": malformed");
}

TEST_F(ErrorReporterTest, SecondReportWithinAMillisecondWaitsOutTheRest) {
  reporter_.report(newError("first"), nullptr, 0);  // nothing before it: no wait
  clock_.advance(std::chrono::microseconds(400));
  std::atomic<bool> done{false};
  ds::testing::TestThread second([&] {
    reporter_.report(newError("second"), nullptr, 0);
    done = true;
  });
  // The clock may move on only once the second report is waiting on it. Moved earlier, the report
  // could find its millisecond already over and not block at all. 400 + 599 = 999 us must still
  // hold it back; one more makes 1000 and releases it.
  ASSERT_TRUE(clock_.awaitWaiters(1));
  clock_.advance(std::chrono::microseconds(599));
  EXPECT_FALSE(done);
  EXPECT_FALSE(capture_.contains(Severity::kError, "second"));  // waits first, then writes
  clock_.advance(std::chrono::microseconds(1));
  ds::testing::joinWithin(second, "the second report to return once its millisecond was up");
  EXPECT_TRUE(done);
  EXPECT_TRUE(capture_.contains(Severity::kError, "second"));
}

TEST_F(ErrorReporterTest, NoWaitOnceAMillisecondHasPassed) {
  reporter_.report(newError("first"), nullptr, 0);
  clock_.advance(std::chrono::milliseconds(1));
  reporter_.report(newError("second"), nullptr, 0);  // would hang here if it waited
  EXPECT_EQ(clock_.pending(), 0u);
  EXPECT_EQ(capture_.lines().size(), 2u);
}

// Reports from many threads at once are written one at a time, each at least 1 ms (of monotonic
// time) after the previous one; a step of the wall clock changes nothing.
TEST_F(ErrorReporterTest, ReportsFromManyThreadsAreWrittenAMillisecondApart) {
  class WriteTimes final : public log::LineObserver {
   public:
    explicit WriteTimes(Clock& clock) : clock_(clock) { log::addObserver(this); }
    ~WriteTimes() override { log::removeObserver(this); }
    void onLine(Severity, int, std::string_view) override EXCLUDES(mu_) {
      // Lines arrive on the reporting threads, while times() is called from the test thread.
      MutexLock lock(mu_);
      times_.push_back(clock_.monotonicNow());
    }
    std::vector<MonoTime> times() const EXCLUDES(mu_) {
      MutexLock lock(mu_);
      return times_;
    }

   private:
    Clock& clock_;
    mutable Mutex mu_;
    std::vector<MonoTime> times_ GUARDED_BY(mu_);
  } writes(clock_);

  constexpr int kThreads = 6;
  std::atomic<int> finished{0};
  std::vector<ds::testing::TestThread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i, &finished] {
      reporter_.report(errorf("report %d", i), nullptr, 0);
      ++finished;
    });
  }
  clock_.stepWallClock(-std::chrono::hours(1));
  // Drive the clock in small steps until every report call has returned.
  for (int i = 0; i < 1000 && finished < kThreads; ++i) {
    // Five gaps of 1 ms at 100 us a step take about 50 advances, so 1000 rounds leave ample room
    // yet end the loop if a report fails to return. The clock moves only while some report waits
    // on it.
    if (clock_.awaitWaiters(1, std::chrono::milliseconds(5))) {
      clock_.advance(std::chrono::microseconds(100));
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    ds::testing::joinWithin(threads[i], "report call " + std::to_string(i) + " to return");
  }
  const auto times = writes.times();
  ASSERT_EQ(times.size(), static_cast<size_t>(kThreads));
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], ErrorReporter::kMinInterval) << i;
  }
}

TEST_F(ErrorReporterTest, ProcessReporterUsesTheCallSite) {
  REPORT_ERROR(newError("through the macro"));
  EXPECT_TRUE(capture_.contains(Severity::kError, "through the macro"));
}

}  // namespace
}  // namespace ds
