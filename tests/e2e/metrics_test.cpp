// The metrics endpoint and server warnings of the real binary on a simulated cluster, in real
// time: METRICS_ADDRESS opens a listener that serves the provisioning and deletion metrics, its
// absence opens none, and a deprecation warning on every Endpoints answer is logged once.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <thread>

#include "tests/e2e/dirsmith_process.h"
#include "tests/e2e/json_fields.h"
#include "tests/e2e/metrics_scrape.h"
#include "tests/e2e/simulated_cluster.h"

namespace ds::e2e {
namespace {

constexpr const char* kClass = "hostdir";
constexpr const char* kDeprecation =
    "v1 Endpoints is deprecated in v1.33+; use discovery.k8s.io/v1 EndpointSlice";

class MetricsEndToEnd : public ::testing::Test {
 protected:
  void startCluster(const std::string& endpointsWarning = "") {
    ClusterSpec spec;
    spec.nodes = {"node-a"};
    spec.podDelay = 50ms;
    spec.endpointsWarning = endpointsWarning;
    spec.storageClasses = {storageClass(kClass)};
    sim_ = e2e::startCluster(spec);
  }

  // `metricsAddress` empty: the variable is not set at all.
  std::unique_ptr<DirsmithProcess> startDirsmith(const std::string& metricsAddress) {
    return e2e::startDirsmith(*sim_, "dirsmith.log", {{"METRICS_ADDRESS", metricsAddress}});
  }

  // Provisions one claim of kClass and deletes it again; returns the volume's name.
  std::string provisionAndDelete(const DirsmithProcess& dirsmith) {
    EXPECT_TRUE(sim_->create(claim("team-a", "data", kClass)).ok());
    const std::string volume = waitBound(*sim_, "team-a", "data", 30s);
    EXPECT_FALSE(volume.empty()) << dirsmith.log();
    if (volume.empty()) return volume;
    EXPECT_TRUE(sim_->remove("persistentvolumeclaims", "team-a", "data").ok());
    EXPECT_TRUE(waitGone(*sim_, "persistentvolumes", "", volume, 30s)) << dirsmith.log();
    return volume;
  }

  std::unique_ptr<Simulator> sim_;
};

TEST_F(MetricsEndToEnd, ServesProvisionAndDeleteMetricsOnTheConfiguredAddress) {
  startCluster();
  const int port = freeLoopbackPort();
  auto dirsmith = startDirsmith("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(
      dirsmith->waitForLog("Starting metrics server at 127.0.0.1:" + std::to_string(port), 30s))
      << dirsmith->log();
  ASSERT_FALSE(provisionAndDelete(*dirsmith).empty());

  // The deletion is counted just after the volume object goes; scrape until it shows.
  const json cls = {{"class", kClass}};
  Scrape scrape;
  json samples;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    scrape = scrapeMetrics(port);
    ASSERT_EQ(scrape.status, 200) << dirsmith->log();
    samples = parseExposition(scrape.body);
    if (sampleValue(samples, "controller_persistentvolume_delete_total", cls) == 1) break;
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < deadline);

  EXPECT_EQ(scrape.contentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(
      scrape.body.find("controller_persistentvolumeclaim_provision_total{class=\"hostdir\"} 1\n"),
      std::string::npos)
      << scrape.body;
  EXPECT_EQ(sampleValue(samples, "controller_persistentvolumeclaim_provision_total", cls), 1);
  EXPECT_EQ(sampleValue(samples, "controller_persistentvolume_delete_total", cls), 1);
  for (const std::string histogram : {"controller_persistentvolumeclaim_provision_duration_seconds",
                                      "controller_persistentvolume_delete_duration_seconds"}) {
    SCOPED_TRACE(histogram);
    EXPECT_EQ(sampleValue(samples, histogram + "_count", cls), 1);
    EXPECT_EQ(sampleValue(samples, histogram + "_bucket", {{"class", kClass}, {"le", "+Inf"}}), 1);
    // Each operation ran a helper pod, which takes the simulated kubelet at least 100 ms.
    EXPECT_GT(sampleValue(samples, histogram + "_sum", cls), 0.1);
    EXPECT_EQ(sampleValue(samples, histogram + "_bucket", {{"class", kClass}, {"le", "0.005"}}), 0);
    bool typed = false;
    for (const auto& s : samples) typed |= s["family"] == histogram && s["type"] == "histogram";
    EXPECT_TRUE(typed);
  }
  // Nothing failed, so the failure counters have no sample for the class yet.
  EXPECT_TRUE(std::isnan(
      sampleValue(samples, "controller_persistentvolumeclaim_provision_failed_total", cls)));
  EXPECT_TRUE(
      std::isnan(sampleValue(samples, "controller_persistentvolume_delete_failed_total", cls)));
  // The process metrics are served beside them.
  EXPECT_GT(sampleValue(samples, "process_open_fds", json::object()), 0);

  // The one listener is the configured port.
  EXPECT_EQ(listeningPorts(dirsmith->pid()), std::set<int>{port});
  EXPECT_TRUE(dirsmith->running());
}

TEST_F(MetricsEndToEnd, WithoutTheVariableNoSocketListens) {
  startCluster();
  auto dirsmith = startDirsmith("");
  ASSERT_TRUE(dirsmith->waitForLog("Started provisioner controller", 30s)) << dirsmith->log();
  // The listener would have been started before that line; give a late bind a moment.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(dirsmith->running());
  EXPECT_EQ(listeningPorts(dirsmith->pid()), std::set<int>{});
  EXPECT_EQ(dirsmith->log().find("Starting metrics server"), std::string::npos);
}

TEST_F(MetricsEndToEnd, AnEndpointsDeprecationIsLoggedOnceOverManyRenewals) {
  startCluster(kDeprecation);
  auto dirsmith = startDirsmith("");
  // The leader renews its Endpoints lock every 2 seconds: a read and an update each time.
  constexpr int kRenewals = 5;
  auto lockUpdates = [&] {
    int n = 0;
    for (const auto& r : sim_->requests()) {
      n += r.method == "PUT" && r.path.find("/endpoints/") != std::string::npos ? 1 : 0;
    }
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (lockUpdates() < kRenewals && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_GE(lockUpdates(), kRenewals) << dirsmith->log();

  std::istringstream lines(dirsmith->log());
  std::vector<std::string> warnings;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(kDeprecation) != std::string::npos) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 1u) << dirsmith->log();
  EXPECT_EQ(warnings[0].front(), 'W') << warnings[0];
  EXPECT_NE(warnings[0].find(std::string("] API server warning: ") + kDeprecation),
            std::string::npos)
      << warnings[0];
  EXPECT_TRUE(dirsmith->running());
}

}  // namespace
}  // namespace ds::e2e
