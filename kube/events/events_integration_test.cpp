// Event recording against the cluster simulator through the real API client: events become real
// Event objects, and repeats go out as strategic-merge PATCH requests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "kube/client/config.h"
#include "kube/events/events.h"
#include "kube/client/http_client.h"
#include "testing/builders.h"
#include "testing/fake_clock.h"
#include "testing/fake_random.h"
#include "testing/wait.h"
#include "tools/simulator/simulator.h"

namespace ds::kube {
namespace {

using dirsmith::simulator::AuthMode;
using dirsmith::simulator::Simulator;

// Members are destroyed in reverse order, so the recorder and the broadcaster go first. The
// broadcaster joins its tasks while the client, simulator, random source and clock they use still
// exist; keep broadcaster_ declared below them.
class EventsIntegrationTest : public ::testing::Test {
 protected:
  // A failed assertion here makes gtest skip the test body, so no test runs with a null client_ or
  // recorder_.
  void SetUp() override {
    sim_.start();
    auto config = loadKubeconfig(sim_.kubeconfigPath(AuthMode::kToken));
    ASSERT_TRUE(config.ok()) << config.error().message();
    auto client = newApiClient(*config, realClock());
    ASSERT_TRUE(client.ok()) << client.error().message();
    client_ = std::move(*client);
    EventBroadcaster::Options o;
    o.random = &random_;
    broadcaster_ = std::make_unique<EventBroadcaster>(*client_, clock_, o);
    recorder_ = broadcaster_->newRecorder("example.com/dirsmith_host_1");
  }

  // `n` counts from the start of the test, not from the last call. Throttled and given-up events
  // count too, so a test that needs proof of a write must also look at the simulator or at
  // stats().written.
  void awaitHandled(uint64_t n) {
    ASSERT_TRUE(ds::testing::waitUntil([&] { return broadcaster_->stats().handled >= n; },
                                       "the cluster consumer to handle the events"));
  }

  // The broadcaster's clock only: the real client keeps real time for its own limits.
  testing::FakeClock clock_;
  // Would make the first retry pause 5 s (0.5 of 10 s). That pause would run on clock_, which
  // nobody advances during awaitHandled, so a transport failure shows up here as a timeout.
  testing::FakeRandom random_{{0.5}};
  Simulator sim_;
  std::unique_ptr<ApiClient> client_;
  std::unique_ptr<EventBroadcaster> broadcaster_;
  std::shared_ptr<EventRecorder> recorder_;
};

TEST_F(EventsIntegrationTest, EventsAreRealObjectsAndRepeatsArePatches) {
  auto claim = testing::ClaimBuilder("default", "data").uid("6b3c5c3e-claim").build();
  recorder_->event(*claim, kEventTypeWarning, "ProvisioningFailed", "no space left");
  awaitHandled(1);
  auto events = sim_.list("events", "default");
  ASSERT_EQ(events.size(), 1u);
  nlohmann::json e = events[0];
  const std::string name = e["metadata"]["name"];
  EXPECT_EQ(name.rfind("data.", 0), 0u);
  EXPECT_EQ(e["involvedObject"]["kind"], "PersistentVolumeClaim");
  EXPECT_EQ(e["involvedObject"]["apiVersion"], "v1");
  EXPECT_EQ(e["involvedObject"]["uid"], "6b3c5c3e-claim");
  EXPECT_EQ(e["reason"], "ProvisioningFailed");
  EXPECT_EQ(e["type"], "Warning");
  EXPECT_EQ(e["message"], "no space left");
  EXPECT_EQ(e["source"]["component"], "example.com/dirsmith_host_1");
  EXPECT_EQ(e["count"], 1);
  EXPECT_EQ(e["firstTimestamp"], "2025-12-14T12:00:00Z");

  // Dropping the earlier requests leaves just the repeat's traffic to search for PATCH. The
  // minute's advance makes lastTimestamp differ from firstTimestamp, so the stored event shows
  // which of the two the patch moved.
  sim_.clearRequests();
  clock_.advance(std::chrono::minutes(1));
  recorder_->event(*claim, kEventTypeWarning, "ProvisioningFailed", "no space left");
  awaitHandled(2);
  std::vector<dirsmith::simulator::RequestRecord> patches;
  for (const auto& r : sim_.requests()) {
    if (r.method == "PATCH") patches.push_back(r);
  }
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].path, "/api/v1/namespaces/default/events/" + name);
  EXPECT_EQ(patches[0].contentType, "application/strategic-merge-patch+json");
  EXPECT_EQ(patches[0].status, 200);
  auto stored = sim_.get("events", "default", name);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored.body["count"], 2);
  EXPECT_EQ(stored.body["firstTimestamp"], "2025-12-14T12:00:00Z");
  EXPECT_EQ(stored.body["lastTimestamp"], "2025-12-14T12:01:00Z");
  // One create plus one patch; both kinds of write go into the same counter.
  EXPECT_EQ(broadcaster_->stats().written, 2u);

  // An event on a cluster-scoped volume lands in "default".
  recorder_->event(*testing::VolumeBuilder("pvc-1").build(), kEventTypeWarning,
                   "VolumeFailedDelete", "busy");
  awaitHandled(3);
  bool found = false;
  for (const auto& ev : sim_.list("events", "default")) {
    if (ev["involvedObject"]["kind"] == "PersistentVolume") {
      found = true;
      // value() gives "" for an absent key as well as for an empty one, so the check holds whether
      // or not the reference spells out its namespace.
      EXPECT_EQ(ev["involvedObject"].value("namespace", ""), "");
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace ds::kube
