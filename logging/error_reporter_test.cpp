#include "logging/error_reporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "logging/config.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace ds {
namespace {

using ds::log::Severity;
using ds::testing::FakeClock;
using ds::testing::LogCapture;

class ErrorReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::resetForTesting();
    log::setToStderr(false);
    log::setStderrThreshold(4);
    log::setLogFile("/dev/null");
  }
  void TearDown() override { log::resetForTesting(); }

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
  std::thread second([&] {
    reporter_.report(newError("second"), nullptr, 0);
    done = true;
  });
  ASSERT_TRUE(clock_.awaitWaiters(1));
  clock_.advance(std::chrono::microseconds(599));
  EXPECT_FALSE(done);
  clock_.advance(std::chrono::microseconds(1));
  second.join();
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

TEST_F(ErrorReporterTest, ProcessReporterUsesTheCallSite) {
  REPORT_ERROR(newError("through the macro"));
  EXPECT_TRUE(capture_.contains(Severity::kError, "through the macro"));
}

}  // namespace
}  // namespace ds
