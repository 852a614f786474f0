// What the controller's tests build a controller from: the fake clock and API server, a recording
// event recorder, a metric set and the script of a BasicProvisioner; and an informer the test runs
// itself. For the tests in this folder only.
#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "controller/controller_impl.h"
#include "testing/fake_api_client.h"
#include "testing/fake_clock.h"
#include "testing/fake_event_recorder.h"
#include "testing/fake_provisioner.h"

namespace ds::controller {

// The provisioner name of the controllers under test.
inline constexpr const char* kName = "dirsmith.io/hostpath";

// The parts, for a test fixture to hold beside ::testing::Test.
struct ControllerParts {
  // A controller named kName around `provisioner` (a BasicProvisioner over `script` when null),
  // on these parts, with no namespace file.
  std::unique_ptr<Controller> newTestController(std::unique_ptr<Provisioner> provisioner,
                                                Settings settings, std::vector<Option> options) {
    if (!provisioner) provisioner = std::make_unique<ds::testing::BasicProvisioner>(script);
    settings.clock = &clock;
    settings.eventRecorder = recorder;
    settings.metrics = &metricSet;
    settings.namespaceFile = "/nonexistent/namespace";
    return newController(api, kName, std::move(provisioner), std::move(options),
                         std::move(settings));
  }

  ds::testing::FakeClock clock;
  ds::testing::FakeApiClient api{clock};
  std::shared_ptr<ds::testing::FakeEventRecorder> recorder =
      std::make_shared<ds::testing::FakeEventRecorder>();
  metrics::Metrics metricSet = metrics::New("controller");
  std::shared_ptr<ds::testing::ProvisionerScript> script =
      std::make_shared<ds::testing::ProvisionerScript>();
  Context ctx = Context::background();
};

// An informer run by its supplier: a cache the test fills, handlers the test calls, a synced flag
// the test sets, and a count of the runs the controller would start.
class SuppliedInformer final : public kube::SharedInformer {
 public:
  explicit SuppliedInformer(bool isSynced = true) : synced(isSynced) {}
  void addEventHandler(kube::EventHandlers h) override { handlers.push_back(std::move(h)); }
  kube::Indexer& indexer() override { return *cache; }
  void run(const Context&) override { ++runs; }
  bool hasSynced() const override { return synced; }

  std::unique_ptr<kube::Indexer> cache = kube::newIndexer();
  std::vector<kube::EventHandlers> handlers;  // registered before any task starts
  std::atomic<bool> synced;
  std::atomic<int> runs{0};
};

}  // namespace ds::controller
