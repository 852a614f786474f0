// End-to-end: helper pods on strict clusters. The real dirsmith binary against a simulated cluster
// whose kubelets pull images of a private registry only with a pull secret, whose scheduler counts
// requests against what a node can give, and whose API server enforces Pod Security by namespace
// label. Waits for helper pods that never end are shortened with DIRSMITH_TEST_POD_POLLS.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "tests/e2e/dirsmith_process.h"
#include "tests/e2e/json_fields.h"
#include "tests/e2e/simulated_cluster.h"

namespace ds::e2e {
namespace {

constexpr const char* kPrivateImage = "registry.example/library/busybox:1.36";
// A failed attempt is retried 15 seconds later: a bound covering one retry and the helper pod.
constexpr auto kRetryTimeout = 45s;

// The name must match HELPER_IMAGE_PULL_SECRETS in the tests, and the namespace that of the helper
// pods, since a pod can only use pull secrets of its own namespace.
json pullSecret() {
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata", {{"name", "regcred"}, {"namespace", kHelperNamespace}}},
          {"type", "kubernetes.io/dockerconfigjson"},
          {"data", {{".dockerconfigjson", "eyJhdXRocyI6e319"}}}};
}

// sim_ is null until a test calls start, as the tests need different cluster settings; the other
// helpers dereference it and must come later.
class StrictCluster : public ::testing::Test {
 protected:
  // Replaces whatever storageClasses the caller put in `spec`. A claim of hostdir is provisioned
  // at once, one of hostdir-wait only when a pod uses it.
  void start(ClusterSpec spec = {}) {
    spec.storageClasses = {storageClass("hostdir", "Delete", "Immediate"),
                           storageClass("hostdir-wait", "Delete", "WaitForFirstConsumer")};
    sim_ = startCluster(spec);
  }

  std::unique_ptr<DirsmithProcess> startDirsmith(const std::map<std::string, std::string>& env) {
    return e2e::startDirsmith(*sim_, "dirsmith.log", env);
  }

  bool waitEvent(const std::string& ns, const std::string& object, const std::string& reason,
                 const std::vector<std::string>& texts, std::chrono::milliseconds timeout) {
    return e2e::waitEvent(*sim_, ns, object, reason, texts, timeout);
  }
  // How many times the claim's attempt failed, from the aggregated ProvisioningFailed events.
  int failedAttempts(const std::string& claim) {
    int n = 0;
    for (const json& e : sim_->list("events", "team-a")) {
      if (str(e, "/involvedObject/name"_json_pointer) == claim &&
          str(e, "/reason"_json_pointer) == "ProvisioningFailed") {
        // A repeated event is one object with a growing count, so the counts are summed: one event
        // with count 2 and one without a count make 3.
        n += e.value("count", 1);
      }
    }
    return n;
  }

  std::vector<json> helperPodsSent() { return e2e::helperPodsSent(*sim_); }
  // Returns at the first empty listing, checked every 50 ms for up to 10 seconds. It is also true
  // when no pod was ever made, and a retry may add one right after, so callers first wait for an
  // event that shows an attempt was made.
  bool waitNoHelperPods() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (sim_->list("pods", kHelperNamespace).empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void labelHelperNamespace(const std::string& level) {
    // The whole object is read, changed and written back, so its other fields are kept. A failing
    // ASSERT_ here leaves only this helper: the test is marked failed but runs on.
    json ns = sim_->get("namespaces", "", kHelperNamespace).body;
    ns["metadata"]["labels"]["pod-security.kubernetes.io/enforce"] = level;
    auto r = sim_->update(ns);
    ASSERT_TRUE(r.ok()) << r.body.dump();
  }

  std::unique_ptr<Simulator> sim_;
};

TEST_F(StrictCluster, PrivateRegistryImageIsPulledOnceThePullSecretExists) {
  ClusterSpec spec;
  spec.privateRegistries = {"registry.example"};
  start(spec);
  // The first number of DIRSMITH_TEST_POD_POLLS bounds the wait for a helper pod, as the message
  // "within 5 polls" in the next test shows for 5. With 400 the first pod is still being waited
  // for when the secret arrives, so a single pod is expected below.
  auto dirsmith = startDirsmith({{"BUSYBOX_IMAGE", kPrivateImage},
                                 {"HELPER_IMAGE_PULL_SECRETS", "regcred"},
                                 {"DIRSMITH_TEST_POD_POLLS", "400,100"}});
  ASSERT_TRUE(sim_->create(claim("team-a", "data", "hostdir")).ok());

  // Within a few polls the log says why the helper pod does not start.
  ASSERT_TRUE(dirsmith->waitForLog(": container busybox is waiting: ", 20s)) << dirsmith->log();
  const std::string log = dirsmith->log();
  // A kubelet moves between these two reasons as it fails and backs off, so which one a poll sees
  // depends on timing.
  EXPECT_TRUE(log.find("is waiting: ErrImagePull: ") != std::string::npos ||
              log.find("is waiting: ImagePullBackOff: ") != std::string::npos)
      << log;
  EXPECT_TRUE(waitBound(*sim_, "team-a", "data", 1s).empty());

  ASSERT_TRUE(sim_->create(pullSecret()).ok());
  const std::string volume = waitBound(*sim_, "team-a", "data", 30s);
  ASSERT_FALSE(volume.empty()) << dirsmith->log();
  auto sent = helperPodsSent();
  ASSERT_EQ(sent.size(), 1u) << "the first helper pod waited for the secret";
  EXPECT_EQ(sent[0]["spec"]["imagePullSecrets"], json::parse(R"([{"name": "regcred"}])"));
  EXPECT_EQ(sent[0]["spec"]["containers"][0]["image"], kPrivateImage);
}

TEST_F(StrictCluster, HelperPodThatNeverEndsFailsTheAttemptAndTheClaimIsRetried) {
  struct Case {
    std::string label;
    bool keepsRunning;  // else: its image cannot be pulled, it stays Pending
    std::string why;
  } cases[] = {
      {"stays Pending", false, "did not end within 5 polls: container busybox is waiting: "},
      {"stays Running", true, "did not end within 5 polls: phase Running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ClusterSpec spec;
    spec.privateRegistries = {"registry.example"};
    // Only the run time is stretched: the pod reaches Running after the usual podDelay and, at one
    // hour, outlasts the 5 polls.
    if (c.keepsRunning) spec.podRunDelay = std::chrono::hours(1);
    start(spec);
    // No step of this test creates regcred, so the private image can never be pulled; the other
    // case uses an image that needs no secret.
    auto dirsmith =
        startDirsmith({{"BUSYBOX_IMAGE", c.keepsRunning ? "busybox:1.36" : kPrivateImage},
                       {"HELPER_IMAGE_PULL_SECRETS", "regcred"},
                       {"DIRSMITH_TEST_POD_POLLS", "5,100"}});
    ASSERT_TRUE(sim_->create(claim("team-a", "data", "hostdir")).ok());

    ASSERT_TRUE(
        waitEvent("team-a", "data", "ProvisioningFailed", {"helper pod dirsmith--", c.why}, 20s))
        << dirsmith->log();
    EXPECT_TRUE(waitNoHelperPods()) << "the helper pod was not deleted";
    EXPECT_TRUE(sim_->list("persistentvolumes").empty());
    EXPECT_TRUE(waitBound(*sim_, "team-a", "data", 1s).empty());
    // Retried as any failed attempt, with a new helper pod.
    ASSERT_TRUE(sim_->waitFor(
        "events", "team-a", "", [&](const json&) { return failedAttempts("data") >= 2; },
        kRetryTimeout))
        << dirsmith->log();
    EXPECT_GE(helperPodsSent().size(), 2u);
    EXPECT_TRUE(waitNoHelperPods());
    EXPECT_TRUE(sim_->list("persistentvolumes").empty());
    // dirsmith is declared inside the loop and would otherwise outlive the cluster released on the
    // next line; stopping it first keeps the cluster up for as long as the process runs.
    dirsmith.reset();
    sim_.reset();
  }
}

TEST_F(StrictCluster, RemovalPodThatNeverEndsKeepsTheVolumeUntilARetrySucceeds) {
  ClusterSpec spec;
  spec.privateRegistries = {"registry.example"};
  start(spec);
  // Present from the start, so the creating pod can end within the same 5 polls that later cut the
  // removal pod short.
  ASSERT_TRUE(sim_->create(pullSecret()).ok());
  auto dirsmith = startDirsmith({{"BUSYBOX_IMAGE", kPrivateImage},
                                 {"HELPER_IMAGE_PULL_SECRETS", "regcred"},
                                 {"DIRSMITH_TEST_POD_POLLS", "5,100"}});
  ASSERT_TRUE(sim_->create(claim("team-a", "data", "hostdir")).ok());
  const std::string volume = waitBound(*sim_, "team-a", "data", 20s);
  ASSERT_FALSE(volume.empty()) << dirsmith->log();
  const json pv = sim_->get("persistentvolumes", "", volume).body;
  const std::string dir = directoryOnNode(*sim_, pv);
  ASSERT_TRUE(std::filesystem::is_directory(dir));

  // Without the secret the removal pod cannot pull its image.
  ASSERT_TRUE(sim_->remove("secrets", kHelperNamespace, "regcred").ok());
  // The secret has to go before the claim: deleting the claim sets off the removal pod, which
  // could otherwise pull its image and succeed.
  ASSERT_TRUE(sim_->remove("persistentvolumeclaims", "team-a", "data").ok());
  ASSERT_TRUE(waitEvent("", volume, "VolumeFailedDelete",
                        {"failed to remove backing directory",
                         "did not end within 5 polls: "
                         "container busybox is waiting: "},
                        20s))
      << dirsmith->log();
  EXPECT_TRUE(waitNoHelperPods()) << "the removal pod was not deleted";
  // The volume object must survive a failed removal, since it carries the path and node that the
  // retry needs.
  EXPECT_FALSE(sim_->get("persistentvolumes", "", volume).body.is_null());
  EXPECT_TRUE(std::filesystem::is_directory(dir));

  // Once the image can be pulled again, a retry removes directory and volume.
  ASSERT_TRUE(sim_->create(pullSecret()).ok());
  EXPECT_TRUE(waitGone(*sim_, "persistentvolumes", "", volume, kRetryTimeout)) << dirsmith->log();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(StrictCluster, ClaimBindsOnANodeWhoseCpuIsMostlyRequested) {
  start();
  // node-a gives 2 CPUs, 1.5 of them requested by a running pod.
  json node = sim_->get("nodes", "", "node-a").body;
  node["status"]["allocatable"]["cpu"] = "2";
  // Allocatable belongs to the node's status, which the API server changes through the status
  // subresource and not by a plain update.
  ASSERT_TRUE(sim_->updateStatus(node).ok());
  // Only a limit is given, and Kubernetes then takes the request to be equal: 1500m. That leaves
  // 2000m - 1500m = 500m, enough for the consumer's 100m and the helper pod's 10m, but not for a
  // helper pod that requested its full limit of 1 CPU.
  ASSERT_TRUE(sim_->create(json::parse(R"({"apiVersion": "v1", "kind": "Pod",
      "metadata": {"name": "packed", "namespace": "team-a"},
      "spec": {"nodeName": "node-a", "restartPolicy": "Always",
               "containers": [{"name": "app", "image": "app:1", "command": ["sleep", "3600"],
                               "resources": {"limits": {"cpu": "1500m"}}}]}})"))
                  .ok());
  ASSERT_TRUE(sim_->waitFor(
      "pods", "team-a", "packed",
      [](const json& p) { return str(p, "/status/phase"_json_pointer) == "Running"; }, 10s));

  auto dirsmith = startDirsmith({});
  // With hostdir-wait the claim stays pending until the consumer below is scheduled, and the
  // consumer's node selector forces the choice of node-a.
  ASSERT_TRUE(sim_->create(claim("team-a", "data", "hostdir-wait")).ok());
  ASSERT_TRUE(sim_->create(json::parse(R"({"apiVersion": "v1", "kind": "Pod",
      "metadata": {"name": "consumer", "namespace": "team-a"},
      "spec": {"nodeSelector": {"kubernetes.io/hostname": "node-a"},
               "containers": [{"name": "app", "image": "busybox:1.34.1",
                               "command": ["mkdir", "-p", "/data/started"],
                               "resources": {"requests": {"cpu": "100m"}},
                               "volumeMounts": [{"name": "data", "mountPath": "/data"}]}],
               "volumes": [{"name": "data", "persistentVolumeClaim": {"claimName": "data"}}]}})"))
                  .ok());
  const std::string volume = waitBound(*sim_, "team-a", "data", 30s);
  ASSERT_FALSE(volume.empty()) << dirsmith->log();
  EXPECT_EQ(pinnedNode(sim_->get("persistentvolumes", "", volume).body), "node-a");

  // With none of the new settings the helper pod is as it always was, apart from its requests.
  auto sent = helperPodsSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0]["spec"].contains("imagePullSecrets"));
  EXPECT_EQ(sent[0]["spec"]["containers"][0]["securityContext"],
            json::parse(R"({"runAsUser": 0})"));
  EXPECT_EQ(sent[0]["spec"]["containers"][0]["resources"], json::parse(R"({
      "limits": {"cpu": "1", "memory": "16Mi"}, "requests": {"cpu": "10m", "memory": "16Mi"}})"));
}

TEST_F(StrictCluster, PodSecurityRefusalNamesTheLabelAndSeLinuxTypeIsSent) {
  start();
  // Labelled before dirsmith starts, so that its first helper pod is already refused; the baseline
  // level forbids hostPath volumes.
  labelHelperNamespace("baseline");
  auto dirsmith = startDirsmith({{"HELPER_SELINUX_TYPE", "spc_t"}});
  ASSERT_TRUE(sim_->create(claim("team-a", "data", "hostdir")).ok());
  ASSERT_TRUE(waitEvent("team-a", "data", "ProvisioningFailed",
                        {"is forbidden: violates PodSecurity \"baseline:latest\": hostPath volumes "
                         "(volume \"hostpath-pv-dir\")",
                         "label namespace dirsmith with pod-security.kubernetes.io/enforce="
                         "privileged"},
                        20s))
      << dirsmith->log();
  EXPECT_TRUE(sim_->list("pods", kHelperNamespace).empty());
  // Refused pods never show in the list above, but the record of requests still holds what was
  // sent. The number is left open because attempts are repeated.
  auto sent = helperPodsSent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0]["spec"]["containers"][0]["securityContext"],
            json::parse(R"({"runAsUser": 0, "seLinuxOptions": {"type": "spc_t"}})"));
}

}  // namespace
}  // namespace ds::e2e
