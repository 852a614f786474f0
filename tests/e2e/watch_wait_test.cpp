// HELPER_POD_WAIT=watch on the simulated cluster: a helper pod that ends within a fraction of a
// second is seen ending at once, long before the first 5-second poll would have read it, and that
// stays so after the cluster drops the watch and after it drops it with the resume point expired
// (the watch lists again).
#include <gtest/gtest.h>

#include <thread>

#include "tests/e2e/json_fields.h"
#include "tests/e2e/simulated_cluster.h"

namespace ds::e2e {
namespace {

using ::dirsmith::simulator::RequestRecord;

constexpr const char* kPodsPath = "/api/v1/namespaces/dirsmith/pods";

bool isPodWatch(const RequestRecord& r) {
  return r.method == "GET" && r.path == kPodsPath && r.query.find("watch=1") != std::string::npos;
}
bool isPodList(const RequestRecord& r) {
  return r.method == "GET" && r.path == kPodsPath && r.query.find("watch=1") == std::string::npos;
}

// The sequence number of the last request logged so far (0: none).
uint64_t lastRequest(Simulator& sim) {
  const auto log = sim.requests();
  return log.empty() ? 0 : log.back().seq;
}

// Waits (real time, bounded) for a request `what` logged after request `afterSeq`; returns its
// sequence number, 0 when none came.
uint64_t awaitRequestAfter(Simulator& sim, bool (*what)(const RequestRecord&), uint64_t afterSeq) {
  for (int i = 0; i < 200; ++i) {
    for (const auto& r : sim.requests()) {
      if (r.seq > afterSeq && what(r)) return r.seq;
    }
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

// The times of the create and the delete request of the one helper pod of the claim's directory;
// the zero time for a request not seen.
struct HelperPodRequests {
  std::chrono::system_clock::time_point created{}, deleted{};
};

HelperPodRequests helperPodRequests(Simulator& sim, const std::string& claimName) {
  HelperPodRequests out;
  for (const auto& r : sim.requests()) {
    if (r.method == "POST" && r.path == kPodsPath && r.status == 201 &&
        r.body.find("/team-a-" + claimName + "-pvc-") != std::string::npos) {
      out.created = r.time;
    }
    if (out.created != decltype(out.created){} && out.deleted == decltype(out.deleted){} &&
        r.method == "DELETE" && r.path.rfind(std::string(kPodsPath) + "/", 0) == 0 &&
        r.time >= out.created) {
      out.deleted = r.time;
    }
  }
  return out;
}

double secondsBetween(std::chrono::system_clock::time_point from,
                      std::chrono::system_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

TEST(WatchWait, SeesTheHelperPodEndAtOnceThroughDroppedAndExpiredWatches) {
  ClusterSpec spec;
  spec.podDelay = 100ms;  // a helper pod is placed, runs and ends within about 0.2 s
  // No bookmarks while the test runs: the helper-pod watch then stays at the version of the last
  // helper pod, behind the volume and the claim written after it, so the compaction below always
  // takes its resume point (a bookmark just before it would bring the watch up to date, and the
  // watch would resume without the list this step is about).
  spec.bookmarkInterval = std::chrono::hours(1);
  spec.storageClasses = {storageClass("hostdir", "Delete", "Immediate")};
  auto sim = startCluster(spec);
  auto dirsmith = startDirsmith(*sim, "dirsmith.log", {{"HELPER_POD_WAIT", "watch"}});
  ASSERT_TRUE(dirsmith->waitForLog("HELPER_POD_WAIT=watch", 30s)) << dirsmith->log();

  struct Step {
    const char* claim;
    const char* before;  // what the cluster does to the watch first
  };
  const Step steps[] = {{"first", "nothing"}, {"second", "drop"}, {"third", "expire and drop"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.claim);
    const uint64_t before = lastRequest(*sim);
    if (std::string(step.before) == "drop") {
      sim->dropWatches();
      ASSERT_NE(awaitRequestAfter(*sim, isPodWatch, before), 0u) << dirsmith->log();
    } else if (std::string(step.before) == "expire and drop") {
      sim->compact();
      sim->dropWatches();
      // The resume point is gone: a fresh list, then a watch from it. The open watch may meet the
      // compaction before the drop and end with "too old resource version" on its own stream,
      // so the watch that follows the list may be the only new one.
      const uint64_t list = awaitRequestAfter(*sim, isPodList, before);
      ASSERT_NE(list, 0u) << dirsmith->log();
      ASSERT_NE(awaitRequestAfter(*sim, isPodWatch, list), 0u) << dirsmith->log();
    }
    ASSERT_TRUE(sim->create(claim("team-a", step.claim, "hostdir")).ok());
    ASSERT_FALSE(waitBound(*sim, "team-a", step.claim, 30s).empty()) << dirsmith->log();
    const auto bound = std::chrono::system_clock::now();
    const HelperPodRequests pod = helperPodRequests(*sim, step.claim);
    ASSERT_NE(pod.created, decltype(pod.created){}) << dirsmith->log();
    ASSERT_NE(pod.deleted, decltype(pod.deleted){}) << dirsmith->log();
    // A poll would first read the pod 5 s after its create, and only then delete it and make the
    // volume; the watch sees the pod end (about 0.2 s after the create) at once.
    EXPECT_LT(secondsBetween(pod.created, pod.deleted), 4.0) << dirsmith->log();
    EXPECT_LT(secondsBetween(pod.created, bound), 4.5) << dirsmith->log();
  }
  // One watch of the helper pods only, by their label.
  for (const auto& r : sim->requests()) {
    if (isPodWatch(r) || isPodList(r)) {
      EXPECT_NE(r.query.find("labelSelector=dirsmith.io%2Fmanaged-by%3Dnode-a"), std::string::npos)
          << r.query;
    }
  }
  EXPECT_TRUE(sim->list("pods", kHelperNamespace).empty());
  EXPECT_TRUE(dirsmith->running());
}

}  // namespace
}  // namespace ds::e2e
