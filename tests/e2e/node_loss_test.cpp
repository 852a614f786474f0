// End-to-end: nodes that go away. The real dirsmith binary against the simulated cluster, whose
// nodes can be deleted (their pods are garbage-collected and the scheduler no longer offers them)
// and re-created under the same name as new machines. Each test is its own cluster and process.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "tests/e2e/dirsmith_process.h"
#include "tests/e2e/json_fields.h"
#include "tests/e2e/simulated_cluster.h"

namespace ds::e2e {
namespace {

class NodeLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    ClusterSpec spec;
    spec.storageClasses = {storageClass("hostdir-wait", "Delete", "WaitForFirstConsumer"),
                           {{"apiVersion", "storage.k8s.io/v1"},
                            {"kind", "StorageClass"},
                            {"metadata", {{"name", "other"}}},
                            {"provisioner", "example.com/other"},
                            {"reclaimPolicy", "Delete"},
                            {"volumeBindingMode", "Immediate"}}};
    sim_ = startCluster(spec);
  }

  // A claim of the waiting class and a pod that uses it (on `node`, or where the scheduler
  // likes); returns the claim's volume once bound.
  std::string provisioned(const std::string& claimName, const std::string& node) {
    EXPECT_TRUE(sim_->create(claim("team-a", claimName, "hostdir-wait")).ok());
    json pod = consumerPod("team-a", "use-" + claimName, claimName);
    pod["spec"]["restartPolicy"] = "Always";
    if (!node.empty()) pod["spec"]["nodeSelector"] = {{"kubernetes.io/hostname", node}};
    EXPECT_TRUE(sim_->create(pod).ok());
    const std::string volume = waitBound(*sim_, "team-a", claimName, kStepTimeout);
    // The pod runs on the volume's node before the test goes on: a node deleted while its pod
    // was still unscheduled would leave the pod Pending, and the claim in use, for ever.
    EXPECT_TRUE(sim_->waitFor("pods", "team-a", "use-" + claimName, [](const json& p) {
      return str(p, "/status/phase"_json_pointer) == "Running";
    }, kStepTimeout)) << "use-" << claimName;
    return volume;
  }

  // A claim of another provisioner, bound to a volume of its own on `node`.
  void theirs(const std::string& claimName, const std::string& node) {
    ASSERT_TRUE(sim_->create(claim("team-a", claimName, "other")).ok());
    json pv = {
        {"apiVersion", "v1"},
        {"kind", "PersistentVolume"},
        {"metadata",
         {{"name", "other-" + claimName},
          {"annotations", {{"pv.kubernetes.io/provisioned-by", "example.com/other"}}}}},
        {"spec",
         {{"capacity", {{"storage", "1Gi"}}},
          {"accessModes", {"ReadWriteOnce"}},
          {"persistentVolumeReclaimPolicy", "Delete"},
          {"storageClassName", "other"},
          {"claimRef", {{"kind", "PersistentVolumeClaim"}, {"apiVersion", "v1"},
                        {"namespace", "team-a"}, {"name", claimName}}},
          {"hostPath", {{"path", "/srv/other/" + claimName}, {"type", "DirectoryOrCreate"}}},
          {"nodeAffinity",
           {{"required",
             {{"nodeSelectorTerms",
               {{{"matchExpressions",
                  {{{"key", "kubernetes.io/hostname"}, {"operator", "In"}, {"values", {node}}}}}}}}}}}}}}};
    ASSERT_TRUE(sim_->create(pv).ok());
    ASSERT_FALSE(waitBound(*sim_, "team-a", claimName, kStepTimeout).empty());
  }

  // Polls `pred` every 100 ms, in real time, for at most `timeout`.
  static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  // The messages of the events with `reason` about `object` in `ns`.
  std::vector<std::string> events(const std::string& ns, const std::string& object,
                                  const std::string& reason) {
    std::vector<std::string> out;
    for (const json& e : sim_->list("events", ns)) {
      if (str(e, "/involvedObject/name"_json_pointer) == object &&
          str(e, "/reason"_json_pointer) == reason) {
        out.push_back(str(e, "/message"_json_pointer));
      }
    }
    return out;
  }
  bool waitEvent(const std::string& ns, const std::string& object, const std::string& reason,
                 const std::string& message) {
    return eventually([&] {
      for (const auto& m : events(ns, object, reason)) {
        if (m.find(message) != std::string::npos) return true;
      }
      return false;
    }, kStepTimeout);
  }

  // Helper pods dirsmith sent for `node` since request number `since`.
  size_t helperPodsFor(const std::string& node, size_t since = 0) {
    size_t n = 0;
    for (json& pod : helperPodsSent(*sim_, since)) {
      n += pod["spec"].value("nodeSelector", json::object()).value("kubernetes.io/hostname", "") ==
           node;
    }
    return n;
  }

  void deleteNode(const std::string& node) {
    ASSERT_TRUE(sim_->remove("nodes", "", node).ok());
    deletedAt_ = sim_->requests().size();
  }

  std::unique_ptr<Simulator> sim_;
  size_t deletedAt_ = 0;  // the request log's length when the node was deleted
};

TEST_F(NodeLoss, WithoutTheOptInAReleasedVolumeOnAGoneNodeGetsNoHelperPodAndStays) {
  auto dirsmith = startDirsmith(*sim_, "dirsmith.log");
  const std::string volume = provisioned("data", "node-b");
  ASSERT_FALSE(volume.empty()) << dirsmith->log();
  const std::string dir =
      sim_->nodeRoot("node-b") +
      str(sim_->get("persistentvolumes", "", volume).body, "/spec/hostPath/path"_json_pointer);

  deleteNode("node-b");
  // The bound volume: one warning on its claim, naming the node and the volume.
  ASSERT_TRUE(waitEvent("team-a", "data", "NodeGone",
                        "node node-b of volume " + volume + " no longer exists"))
      << dirsmith->log();
  EXPECT_TRUE(dirsmith->waitForLog("node node-b of volume " + volume + " (claim team-a/data) no longer exists", 1s));

  // Released: the removal fails at once and keeps the volume; no helper pod, now or on a retry.
  ASSERT_TRUE(sim_->remove("persistentvolumeclaims", "team-a", "data").ok());
  ASSERT_TRUE(waitEvent("default", volume, "VolumeFailedDelete",
                        "node node-b no longer exists: volume " + volume + " is kept"))
      << dirsmith->log();
  // A claim whose selected node is gone gets no helper pod either.
  json late = claim("team-a", "late", "hostdir-wait");
  late["metadata"]["annotations"] = {{"volume.kubernetes.io/selected-node", "node-b"}};
  ASSERT_TRUE(sim_->create(late).ok());
  ASSERT_TRUE(waitEvent("team-a", "late", "ProvisioningFailed", "failed to get target node"))
      << dirsmith->log();
  // The removal is retried 15 seconds after the failure, and fails again the same way.
  const std::string failed = "delete \"" + volume + "\": volume deletion failed: node node-b no longer exists";
  EXPECT_TRUE(eventually([&] {
    const std::string log = dirsmith->log();
    size_t n = 0;
    for (size_t at = log.find(failed); at != std::string::npos; at = log.find(failed, at + 1)) ++n;
    return n >= 2;
  }, 40s)) << dirsmith->log();
  EXPECT_EQ(helperPodsFor("node-b", deletedAt_), 0u);
  json pv = sim_->get("persistentvolumes", "", volume).body;
  EXPECT_EQ(str(pv, "/status/phase"_json_pointer), "Released");
  EXPECT_TRUE(std::filesystem::is_directory(dir)) << "the node's disk is not touched";
  EXPECT_TRUE(dirsmith->running());
}

TEST_F(NodeLoss, AfterTheGraceTheClaimGoesAndItsSuccessorLandsOnALiveNode) {
  auto dirsmith = startDirsmith(*sim_, "dirsmith.log", {{"NODE_LOSS_GRACE_SECONDS", "2"}});
  const std::string lost = provisioned("data", "node-b");
  const std::string kept = provisioned("keep", "node-a");
  ASSERT_FALSE(lost.empty() || kept.empty()) << dirsmith->log();
  theirs("foreign", "node-b");
  const json keptBefore = sim_->get("persistentvolumes", "", kept).body;

  deleteNode("node-b");
  ASSERT_TRUE(waitEvent("team-a", "data", "NodeGoneDeletingClaim",
                        "deleting this claim: node node-b of volume " + lost))
      << dirsmith->log();
  EXPECT_TRUE(waitGone(*sim_, "persistentvolumeclaims", "team-a", "data", kStepTimeout))
      << dirsmith->log();
  EXPECT_TRUE(waitGone(*sim_, "persistentvolumes", "", lost, kStepTimeout)) << dirsmith->log();
  EXPECT_FALSE(events("team-a", "data", "NodeGone").empty());
  EXPECT_TRUE(dirsmith->waitForLog("deleting volume " + lost + " without a helper pod", 1s));

  // The workload's new claim of the same name gets a volume on the live node.
  const std::string successor = provisioned("data", "");
  ASSERT_FALSE(successor.empty()) << dirsmith->log();
  EXPECT_NE(successor, lost);
  EXPECT_EQ(pinnedNode(sim_->get("persistentvolumes", "", successor).body), "node-a");

  // Nothing else was touched: the volume on the live node, the other provisioner's claim.
  EXPECT_EQ(sim_->get("persistentvolumes", "", kept).body["metadata"]["resourceVersion"],
            keptBefore["metadata"]["resourceVersion"]);
  EXPECT_EQ(str(sim_->get("persistentvolumeclaims", "team-a", "keep").body, "/status/phase"_json_pointer), "Bound");
  EXPECT_EQ(str(sim_->get("persistentvolumeclaims", "team-a", "foreign").body, "/status/phase"_json_pointer), "Bound");
  EXPECT_TRUE(sim_->get("persistentvolumes", "", "other-foreign").ok());
  EXPECT_EQ(helperPodsFor("node-b", deletedAt_), 0u);
  EXPECT_TRUE(dirsmith->running());
}

TEST_F(NodeLoss, ANodeBackWithinTheGraceLosesNothingAndANewMachineIsReported) {
  auto dirsmith = startDirsmith(*sim_, "dirsmith.log", {{"NODE_LOSS_GRACE_SECONDS", "5"}});
  const std::string volume = provisioned("data", "node-b");
  ASSERT_FALSE(volume.empty()) << dirsmith->log();
  const json before = sim_->get("persistentvolumes", "", volume).body;
  const std::string oldUid = sim_->get("nodes", "", "node-b").body["metadata"]["uid"];
  EXPECT_EQ(str(before, "/metadata/annotations/dirsmith.io~1node-uid"_json_pointer), oldUid);

  const auto deleted = std::chrono::steady_clock::now();
  deleteNode("node-b");
  auto again = sim_->createNode("node-b");
  ASSERT_TRUE(again.ok()) << again.body.dump();
  const std::string newUid = again.body["metadata"]["uid"];
  ASSERT_NE(newUid, oldUid);

  const std::string text = "node node-b of volume " + volume + " was re-created (UID " + newUid +
                           ", the volume was made on UID " + oldUid + "): the directory " +
                           str(before, "/spec/hostPath/path"_json_pointer) + " may be empty";
  EXPECT_TRUE(waitEvent("team-a", "data", "NodeRecreated", text)) << dirsmith->log();
  EXPECT_TRUE(waitEvent("default", volume, "NodeRecreated", text)) << dirsmith->log();

  // Well past the grace, counted from the deletion: the claim and its volume are still there.
  std::this_thread::sleep_until(deleted + 8s);
  EXPECT_EQ(str(sim_->get("persistentvolumeclaims", "team-a", "data").body, "/status/phase"_json_pointer), "Bound");
  EXPECT_TRUE(sim_->get("persistentvolumes", "", volume).ok());
  EXPECT_TRUE(events("team-a", "data", "NodeGoneDeletingClaim").empty());
  EXPECT_TRUE(dirsmith->running());
}

}  // namespace
}  // namespace ds::e2e
