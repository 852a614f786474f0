// The controller as the program configures it: the settings are read back from a controller built
// with the entry's own option list, and the retry delays from the limiter it built with them.
#include "dirsmith/controller_options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "controller/controller_impl.h"
#include "testing/fake_provisioner.h"
#include "dirsmith/provisioner.h"
#include "testing/fake_api_client.h"
#include "testing/fake_clock.h"
#include "testing/fake_event_recorder.h"

namespace ds::dirsmith {
namespace {

using namespace std::chrono_literals;

class ControllerOptionsTest : public ::testing::Test {
 protected:
  ControllerOptionsTest() {
    controller::Settings settings;
    settings.clock = &clock;
    settings.eventRecorder = std::make_shared<ds::testing::FakeEventRecorder>();
    settings.namespaceFile = "/nonexistent/namespace";
    ctrl = controller::newController(
        api, std::string(kProvisionerName),
        std::make_unique<ds::testing::BasicProvisioner>(
            std::make_shared<ds::testing::ProvisionerScript>()),
        controllerOptions(), std::move(settings));
  }

  ds::testing::FakeClock clock;
  ds::testing::FakeApiClient api{clock};
  std::unique_ptr<controller::Controller> ctrl;
};

TEST_F(ControllerOptionsTest, ResyncAndThresholds) {
  EXPECT_EQ(ctrl->settings().resyncPeriod, 15s);
  EXPECT_FALSE(ctrl->settings().exponentialBackOffOnError);
  EXPECT_EQ(ctrl->settings().failedProvisionThreshold, 5);
  EXPECT_EQ(ctrl->settings().failedDeleteThreshold, 5);
}

// Within a millisecond: the bucket computes its waits in floating point.
::testing::AssertionResult near(Duration got, Duration want) {
  if (got > want - 1ms && got < want + 1ms) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "got " << durationString(got) << ", want " << durationString(want);
}

TEST_F(ControllerOptionsTest, SharedLimiterWaitsAFlatFifteenSecondsAndSpreadsBursts) {
  kube::RateLimiter& limiter = ctrl->rateLimiter();
  // One key failing again and again: no growing back-off.
  for (int failure = 0; failure < 10; ++failure) {
    EXPECT_TRUE(near(limiter.when("again"), 15s)) << "failure " << failure;
  }
  // Many keys at one instant (time stands still): the first 100 re-queues take the bucket's
  // burst; later ones are spaced 100 ms apart, which shows once that exceeds the flat 15 s. The
  // key above has taken tokens 1 to 10; token 250 waits (250 - 100) / 10 s, the flat 15 s.
  for (int token = 11; token <= 250; ++token) {
    ASSERT_TRUE(near(limiter.when("k" + std::to_string(token)), 15s)) << "token " << token;
  }
  EXPECT_TRUE(near(limiter.when("k251"), 15100ms));
  EXPECT_TRUE(near(limiter.when("k252"), 15200ms));
  // Both queues draw on that one limiter.
  EXPECT_EQ(ctrl->claimQueue().numRequeues("again"), 10);
  EXPECT_EQ(ctrl->volumeQueue().numRequeues("again"), 10);
}

}  // namespace
}  // namespace ds::dirsmith
