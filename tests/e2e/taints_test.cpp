// End-to-end: helper pods on tainted nodes. The real dirsmith binary against the simulated
// cluster, whose scheduler keeps pods off nodes whose NoSchedule and NoExecute taints they do not
// tolerate. Each test is its own cluster and process, so CTest runs them side by side.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "tests/e2e/dirsmith_process.h"
#include "tests/e2e/json_fields.h"
#include "tests/e2e/simulated_cluster.h"

namespace ds::e2e {
namespace {

json taint(const std::string& key, const std::string& value, const std::string& effect) {
  json t = {{"key", key}, {"effect", effect}};
  if (!value.empty()) t["value"] = value;
  return t;
}

class TaintedNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    ClusterSpec spec;
    spec.storageClasses = {storageClass("hostdir", "Delete", "Immediate"),
                           storageClass("hostdir-wait", "Delete", "WaitForFirstConsumer")};
    sim_ = startCluster(spec);
  }

  std::unique_ptr<DirsmithProcess> startDirsmith() {
    return e2e::startDirsmith(*sim_, "dirsmith.log");
  }

  // Sets the node's spec.taints (any JSON, so that a test can store a malformed value too). Lists
  // are written json::array({...}): a braced list of one json value is that value itself under
  // some compilers.
  void setTaints(const std::string& node, json taints) {
    json n = sim_->get("nodes", "", node).body;
    n["spec"]["taints"] = std::move(taints);
    auto r = sim_->update(n);
    ASSERT_TRUE(r.ok()) << r.body.dump();
  }

  void createClaim(const std::string& name, const std::string& cls) {
    ASSERT_TRUE(sim_->create(claim("team-a", name, cls)).ok());
  }

  // A pod on `node` that uses the claim and carries `tolerations`.
  void createConsumer(const std::string& claim, const std::string& node, json tolerations) {
    json pod = consumerPod("team-a", "consumer", claim);
    pod["spec"]["nodeSelector"] = {{"kubernetes.io/hostname", node}};
    if (!tolerations.is_null()) pod["spec"]["tolerations"] = std::move(tolerations);
    ASSERT_TRUE(sim_->create(pod).ok());
  }

  // The volume the claim is bound to ("" when it is not bound in time).
  std::string waitBound(const std::string& claim) {
    return e2e::waitBound(*sim_, "team-a", claim, kStepTimeout);
  }

  std::vector<json> helperPodsSent() { return e2e::helperPodsSent(*sim_); }

  std::unique_ptr<Simulator> sim_;
};

TEST_F(TaintedNodes, WaitForFirstConsumerClaimBindsOnTheTaintedNode) {
  setTaints("node-b", json::array({taint("dedicated", "gpu", "NoSchedule")}));
  auto dirsmith = startDirsmith();
  createClaim("gpu-data", "hostdir-wait");
  createConsumer("gpu-data", "node-b",
                 json::array({{{"key", "dedicated"}, {"operator", "Equal"}, {"value", "gpu"},
                               {"effect", "NoSchedule"}}}));

  const std::string volume = waitBound("gpu-data");
  ASSERT_FALSE(volume.empty()) << dirsmith->log();
  const json pv = sim_->get("persistentvolumes", "", volume).body;
  EXPECT_EQ(pinnedNode(pv), "node-b");
  EXPECT_TRUE(std::filesystem::is_directory(sim_->nodeRoot("node-b") +
                                            str(pv, "/spec/hostPath/path"_json_pointer)));
  auto sent = helperPodsSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["spec"]["tolerations"],
            json::parse(R"([{"key":"dedicated","operator":"Equal","value":"gpu","effect":"NoSchedule"}])"));
  // The consumer runs there too, on the new volume.
  EXPECT_TRUE(sim_->waitFor("pods", "team-a", "consumer", [](const json& p) {
    return str(p, "/spec/nodeName"_json_pointer) == "node-b" &&
           str(p, "/status/phase"_json_pointer) == "Running";
  }, 10s));
}

TEST_F(TaintedNodes, ReleasedVolumeOnDiskPressureNodeHasItsDirectoryRemoved) {
  const std::string dir = std::string(kPvDir) + "/team-a-gone-pvc-released";
  std::filesystem::create_directories(sim_->nodeRoot("node-b") + dir + "/payload");
  json pv = {
      {"apiVersion", "v1"},
      {"kind", "PersistentVolume"},
      {"metadata",
       {{"name", "pvc-released"},
        {"annotations",
         {{"pv.kubernetes.io/provisioned-by", "dirsmith.io/hostpath"},
          {"dirsmithIdentity", "node-a"}}}}},
      {"spec",
       {{"capacity", {{"storage", "1Gi"}}},
        {"accessModes", {"ReadWriteOnce"}},
        {"persistentVolumeReclaimPolicy", "Delete"},
        {"storageClassName", "hostdir"},
        {"claimRef",
         {{"kind", "PersistentVolumeClaim"}, {"apiVersion", "v1"}, {"namespace", "team-a"},
          {"name", "gone"}, {"uid", "6a1f2c3e-0000-4000-8000-000000000002"}}},
        {"hostPath", {{"path", dir}, {"type", "DirectoryOrCreate"}}},
        {"nodeAffinity",
         {{"required",
           {{"nodeSelectorTerms",
             {{{"matchExpressions",
                {{{"key", "kubernetes.io/hostname"}, {"operator", "In"}, {"values", {"node-b"}}}}}}}}}}}}}}};
  ASSERT_TRUE(sim_->create(pv).ok());
  setTaints("node-b", json::array({taint("node.kubernetes.io/disk-pressure", "", "NoSchedule")}));
  auto dirsmith = startDirsmith();

  ASSERT_TRUE(sim_->waitFor("persistentvolumes", "", "pvc-released",
                            [](const json& v) { return v.is_null(); }, kStepTimeout))
      << dirsmith->log();
  EXPECT_FALSE(std::filesystem::exists(sim_->nodeRoot("node-b") + dir));
  auto sent = helperPodsSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["spec"]["tolerations"],
            json::parse(R"([{"key":"node.kubernetes.io/disk-pressure","operator":"Exists",
                             "effect":"NoSchedule"}])"));
}

TEST_F(TaintedNodes, ImmediateClaimsHelperPodCarriesNoToleration) {
  // The unpinned helper pod may only go to the untainted node.
  setTaints("node-b", json::array({taint("dedicated", "gpu", "NoSchedule")}));
  auto dirsmith = startDirsmith();
  createClaim("plain", "hostdir");
  const std::string volume = waitBound("plain");
  ASSERT_FALSE(volume.empty()) << dirsmith->log();
  EXPECT_EQ(pinnedNode(sim_->get("persistentvolumes", "", volume).body), "node-a");
  auto sent = helperPodsSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0]["spec"].contains("tolerations")) << sent[0].dump();
  EXPECT_FALSE(sent[0]["spec"].contains("nodeSelector")) << sent[0].dump();
}

TEST_F(TaintedNodes, UnreadableNodeStillProvisionsAndDeletesOnAnUntaintedNode) {
  // Taints in a shape dirsmith cannot read; the scheduler sees no taint in them either.
  setTaints("node-b", "dedicated=gpu:NoSchedule");
  auto dirsmith = startDirsmith();
  createClaim("odd", "hostdir-wait");
  createConsumer("odd", "node-b", nullptr);
  const std::string volume = waitBound("odd");
  ASSERT_FALSE(volume.empty()) << dirsmith->log();
  const json pv = sim_->get("persistentvolumes", "", volume).body;
  EXPECT_EQ(pinnedNode(pv), "node-b");
  const std::string dir = sim_->nodeRoot("node-b") + str(pv, "/spec/hostPath/path"_json_pointer);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_TRUE(dirsmith->waitForLog(
      "could not read the taints of node node-b, the helper pod gets no tolerations: ", 1s))
      << dirsmith->log();

  // The removal reads the node itself; a refused read leaves the pod without tolerations.
  sim_->forbid("nodes", "get");
  ASSERT_TRUE(sim_->remove("pods", "team-a", "consumer").ok());
  ASSERT_TRUE(sim_->remove("persistentvolumeclaims", "team-a", "odd").ok());
  ASSERT_TRUE(sim_->waitFor("persistentvolumes", "", volume,
                            [](const json& v) { return v.is_null(); }, kStepTimeout))
      << dirsmith->log();
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(dirsmith->waitForLog("could not read node node-b, the helper pod gets no tolerations: ",
                                   1s))
      << dirsmith->log();
  for (const json& sent : helperPodsSent()) {
    EXPECT_FALSE(sent["spec"].contains("tolerations")) << sent.dump();
  }
}

}  // namespace
}  // namespace ds::e2e
