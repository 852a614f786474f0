// End-to-end scenarios: the real dirsmith binary provisions and deletes real directories on a
// simulated cluster (tools/simulator), in real time. Each test is its own cluster and process, so
// CTest runs them side by side.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e/dirsmith_process.h"
#include "tests/e2e/json_fields.h"
#include "tests/e2e/simulated_cluster.h"

namespace ds::e2e {
namespace {

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ClusterSpec spec;
    spec.storageClasses = {storageClass("hostdir", "Delete", "Immediate"),
                           storageClass("hostdir-retain", "Retain", "Immediate"),
                           storageClass("hostdir-wait", "Delete", "WaitForFirstConsumer")};
    sim_ = startCluster(spec);
  }

  std::unique_ptr<DirsmithProcess> startDirsmith(const std::string& logName) {
    return e2e::startDirsmith(*sim_, logName);
  }

  std::string waitBound(const std::string& ns, const std::string& name,
                        std::chrono::milliseconds timeout) {
    return e2e::waitBound(*sim_, ns, name, timeout);
  }

  bool waitGone(const std::string& resource, const std::string& ns, const std::string& name,
                std::chrono::milliseconds timeout) {
    return e2e::waitGone(*sim_, resource, ns, name, timeout);
  }

  bool hasEvent(const std::string& ns, const std::string& object, const std::string& reason,
                const std::string& message) {
    for (const json& e : sim_->list("events", ns)) {
      if (str(e, "/involvedObject/name"_json_pointer) == object &&
          str(e, "/reason"_json_pointer) == reason &&
          str(e, "/message"_json_pointer).find(message) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  std::string hostDir(const std::string& node, const std::string& path) {
    return sim_->nodeRoot(node) + path;
  }

  void expectNoHelperPods(const DirsmithProcess* process = nullptr) {
    // Helper pods are deleted with a grace period of 0; allow the simulator a moment.
    bool empty = false;
    for (int i = 0; i < 50 && !empty; ++i) {
      empty = sim_->list("pods", kHelperNamespace).empty();
      if (!empty) std::this_thread::sleep_for(100ms);
    }
    if (empty) return;
    std::string names;
    for (const json& p : sim_->list("pods", kHelperNamespace)) {
      const std::string name = str(p, "/metadata/name"_json_pointer);
      names += " " + name + "(" + str(p, "/status/phase"_json_pointer) + ")";
      if (process) {
        std::istringstream lines(process->log());
        for (std::string line; std::getline(lines, line);) {
          if (line.find(name) != std::string::npos) names += "\n  " + line;
        }
      }
    }
    ADD_FAILURE() << "helper pods left behind:" << names;
  }

  std::unique_ptr<Simulator> sim_;
};

TEST_F(EndToEnd, ProvisionsBindsAndDeletesAndLeavesOthersAlone) {
  // A volume of another provisioner identity, released with reclaim policy Delete.
  const std::string foreignDir = std::string(kPvDir) + "/foreign";
  std::filesystem::create_directories(hostDir("node-a", foreignDir));
  json foreign = json::parse(R"({
    "apiVersion": "v1", "kind": "PersistentVolume",
    "metadata": {"name": "foreign-pv", "annotations": {
      "pv.kubernetes.io/provisioned-by": "dirsmith.io/hostpath", "dirsmithIdentity": "node-z"}},
    "spec": {
      "capacity": {"storage": "1Gi"}, "accessModes": ["ReadWriteOnce"],
      "persistentVolumeReclaimPolicy": "Delete", "storageClassName": "hostdir",
      "claimRef": {"kind": "PersistentVolumeClaim", "apiVersion": "v1", "namespace": "team-a",
                   "name": "gone", "uid": "6a1f2c3e-0000-4000-8000-000000000001"},
      "hostPath": {"path": "/var/lib/dirsmith/foreign", "type": "DirectoryOrCreate"},
      "nodeAffinity": {"required": {"nodeSelectorTerms": [{"matchExpressions": [
        {"key": "kubernetes.io/hostname", "operator": "In", "values": ["node-a"]}]}]}}}})");
  auto created = sim_->create(foreign);
  ASSERT_TRUE(created.ok()) << created.body.dump();
  // Its claim is gone, so the cluster marks it released.
  ASSERT_TRUE(sim_->waitFor("persistentvolumes", "", "foreign-pv", [](const json& v) {
    return str(v, "/status/phase"_json_pointer) == "Released";
  }, 10s));

  ASSERT_TRUE(sim_->create(claim("team-a", "data", "hostdir")).ok());
  ASSERT_TRUE(sim_->create(claim("team-a", "keep", "hostdir-retain")).ok());
  ASSERT_TRUE(sim_->create(claim("team-a", "raw", "hostdir", "Block")).ok());

  auto dirsmith = startDirsmith("dirsmith.log");

  const std::string dataVolume = waitBound("team-a", "data", 60s);
  ASSERT_FALSE(dataVolume.empty()) << dirsmith->log();
  const std::string keepVolume = waitBound("team-a", "keep", 60s);
  ASSERT_FALSE(keepVolume.empty()) << dirsmith->log();

  auto pv = sim_->get("persistentvolumes", "", dataVolume);
  ASSERT_TRUE(pv.ok());
  const std::string node = pinnedNode(pv.body);
  ASSERT_TRUE(node == "node-a" || node == "node-b") << pv.body.dump();
  const std::string path = str(pv.body, "/spec/hostPath/path"_json_pointer);
  EXPECT_EQ(path, std::string(kPvDir) + "/team-a-data-" + dataVolume);
  EXPECT_EQ(str(pv.body, "/metadata/annotations/dirsmithIdentity"_json_pointer), "node-a");
  EXPECT_EQ(str(pv.body, "/metadata/annotations/pv.kubernetes.io~1provisioned-by"_json_pointer),
            kProvisioner);
  EXPECT_EQ(str(pv.body, "/spec/persistentVolumeReclaimPolicy"_json_pointer), "Delete");
  struct stat st {};
  ASSERT_EQ(::stat(hostDir(node, path).c_str(), &st), 0) << hostDir(node, path);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  const std::string otherNode = node == "node-a" ? "node-b" : "node-a";
  EXPECT_FALSE(std::filesystem::exists(hostDir(otherNode, path)));

  // A block claim is refused with a warning event and never bound.
  ASSERT_TRUE(sim_->waitFor("events", "team-a", "", [&](const json&) {
    return hasEvent("team-a", "raw", "ProvisioningFailed",
                    "dirsmith.io/hostpath does not support block volume provisioning");
  }, 30s)) << dirsmith->log();
  EXPECT_TRUE(hasEvent("team-a", "data", "ProvisioningSucceeded", dataVolume));

  // Deleting the claims: the Delete volume goes with its directory, the Retain one stays.
  auto keepPv = sim_->get("persistentvolumes", "", keepVolume);
  const std::string keepDir = hostDir(pinnedNode(keepPv.body),
                                      str(keepPv.body, "/spec/hostPath/path"_json_pointer));
  ASSERT_TRUE(sim_->remove("persistentvolumeclaims", "team-a", "data").ok());
  ASSERT_TRUE(sim_->remove("persistentvolumeclaims", "team-a", "keep").ok());
  ASSERT_TRUE(waitGone("persistentvolumes", "", dataVolume, 60s)) << dirsmith->log();
  EXPECT_FALSE(std::filesystem::exists(hostDir(node, path)));

  ASSERT_TRUE(sim_->waitFor("persistentvolumes", "", keepVolume, [](const json& v) {
    return !v.is_null() && str(v, "/status/phase"_json_pointer) == "Released";
  }, 30s));
  // Give the controller a resync period to (wrongly) act on the retained and the foreign volume.
  std::this_thread::sleep_for(16s);
  EXPECT_TRUE(sim_->get("persistentvolumes", "", keepVolume).ok());
  EXPECT_TRUE(std::filesystem::exists(keepDir));
  EXPECT_TRUE(sim_->get("persistentvolumes", "", "foreign-pv").ok());
  EXPECT_TRUE(std::filesystem::exists(hostDir("node-a", foreignDir)));
  EXPECT_TRUE(dirsmith->log().find("identity annotation on PV does not match ours") !=
              std::string::npos);
  EXPECT_TRUE(sim_->kubeletFailures().empty());
  expectNoHelperPods();
  EXPECT_TRUE(dirsmith->running());
}

TEST_F(EndToEnd, WaitForFirstConsumerLandsOnTheSelectedNode) {
  auto dirsmith = startDirsmith("dirsmith.log");
  ASSERT_TRUE(sim_->create(claim("team-a", "later", "hostdir-wait")).ok());
  ASSERT_TRUE(dirsmith->waitForLog("Started provisioner controller", 30s)) << dirsmith->log();
  // Without a consumer nothing happens.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(sim_->list("pods", kHelperNamespace).empty());
  EXPECT_EQ(str(sim_->get("persistentvolumeclaims", "team-a", "later").body,
                "/spec/volumeName"_json_pointer), "");

  json consumer = {
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata", {{"name", "consumer"}, {"namespace", "team-a"}}},
      {"spec",
       {{"nodeSelector", {{"kubernetes.io/hostname", "node-b"}}},
        {"containers", {{{"name", "app"}, {"image", "busybox:1.34.1"}, {"command", {"sleep", "1"}}}}},
        {"volumes",
         {{{"name", "data"}, {"persistentVolumeClaim", {{"claimName", "later"}}}}}}}}};
  ASSERT_TRUE(sim_->create(consumer).ok());

  const std::string volume = waitBound("team-a", "later", 60s);
  ASSERT_FALSE(volume.empty()) << dirsmith->log();
  auto claimNow = sim_->get("persistentvolumeclaims", "team-a", "later");
  EXPECT_EQ(str(claimNow.body, "/metadata/annotations/volume.kubernetes.io~1selected-node"_json_pointer),
            "node-b");
  auto pv = sim_->get("persistentvolumes", "", volume);
  EXPECT_EQ(pinnedNode(pv.body), "node-b");
  EXPECT_TRUE(std::filesystem::is_directory(
      hostDir("node-b", str(pv.body, "/spec/hostPath/path"_json_pointer))));
  expectNoHelperPods();
}

TEST_F(EndToEnd, StandbyTakesOverWhenTheLeaderDies) {
  auto first = startDirsmith("first.log");
  ASSERT_TRUE(first->waitForLog("successfully acquired lease", 30s)) << first->log();
  auto second = startDirsmith("second.log");
  ASSERT_TRUE(second->waitForLog("attempting to acquire leader lease", 30s));
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(second->log().find("successfully acquired lease"), std::string::npos);
  EXPECT_EQ(second->log().find("Starting provisioner controller"), std::string::npos);

  first->kill();
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(second->waitForLog("successfully acquired lease", 40s)) << second->log();
  const auto handOver = std::chrono::steady_clock::now() - killed;
  // The standby must see the record unchanged for a full lease (15 s) and then retries every
  // 2 to 4.4 s; the old leader renewed at most 2 s before it died.
  EXPECT_GE(handOver, 10s);
  EXPECT_LE(handOver, 25s);

  auto lock = sim_->get("endpoints", kHelperNamespace, "dirsmith.io-hostpath");
  ASSERT_TRUE(lock.ok());
  json record = json::parse(str(lock.body,
      "/metadata/annotations/control-plane.alpha.kubernetes.io~1leader"_json_pointer));
  EXPECT_EQ(record["leaderTransitions"], 1);

  ASSERT_TRUE(sim_->create(claim("team-a", "after", "hostdir")).ok());
  EXPECT_FALSE(waitBound("team-a", "after", 60s).empty()) << second->log();
}

TEST_F(EndToEnd, ThirtyClaimsUnderFaultsAllBindExactlyOnce) {
  // Failures the controller must ride out: server errors and throttling on its own calls, and
  // watches that are cut every few seconds. Pod deletions are spared: a helper pod whose deletion
  // fails is, by design, left behind.
  for (auto [verb, resource, code] :
       {std::tuple{"create", "persistentvolumes", 500}, std::tuple{"get", "pods", 500},
        std::tuple{"create", "pods", 503}, std::tuple{"create", "events", 500},
        std::tuple{"list", "persistentvolumeclaims", 500}, std::tuple{"get", "endpoints", 429}}) {
    ::dirsmith::simulator::ErrorRule rule;
    rule.verb = verb;
    rule.resource = resource;
    rule.code = code;
    rule.rate = 0.2;
    sim_->addErrorRule(rule);
  }
  auto dirsmith = startDirsmith("dirsmith.log");
  std::atomic<bool> stop{false};
  std::thread dropper([&] {
    while (!stop) {
      std::this_thread::sleep_for(3s);
      sim_->dropWatches();
    }
  });
  constexpr int kClaims = 30;
  for (int i = 0; i < kClaims; ++i) {
    ASSERT_TRUE(sim_->create(claim("team-a", "c" + std::to_string(i), "hostdir")).ok());
  }
  std::map<std::string, std::string> volumeOfClaim;
  for (int i = 0; i < kClaims; ++i) {
    const std::string name = "c" + std::to_string(i);
    const std::string volume = waitBound("team-a", name, 300s);
    ASSERT_FALSE(volume.empty()) << name << "\n" << dirsmith->log().substr(0, 20000);
    volumeOfClaim[name] = volume;
  }
  stop = true;
  dropper.join();
  sim_->clearFaults();

  // Exactly one volume per claim, each naming its own claim.
  std::set<std::string> claimUids;
  int provisioned = 0;
  for (const json& pv : sim_->list("persistentvolumes")) {
    if (str(pv, "/metadata/annotations/pv.kubernetes.io~1provisioned-by"_json_pointer) != kProvisioner) {
      continue;
    }
    ++provisioned;
    const std::string uid = str(pv, "/spec/claimRef/uid"_json_pointer);
    EXPECT_TRUE(claimUids.insert(uid).second) << "two volumes for claim " << uid;
    const std::string claimName = str(pv, "/spec/claimRef/name"_json_pointer);
    EXPECT_EQ(volumeOfClaim[claimName], str(pv, "/metadata/name"_json_pointer));
  }
  EXPECT_EQ(provisioned, kClaims);
  expectNoHelperPods(dirsmith.get());
  EXPECT_TRUE(sim_->kubeletFailures().empty());
}

}  // namespace
}  // namespace ds::e2e
