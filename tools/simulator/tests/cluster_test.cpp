// The simulated cluster: volume controller, scheduler and kubelets acting on objects created
// through the store, with millisecond delays.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tools/simulator/pod_security.h"
#include "tools/simulator/simulator.h"
#include "tools/simulator/tests/test_client.h"

namespace dirsmith::simulator {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
// Longest time waitFor may take before a test gives up. It is generous compared with the
// millisecond delays of the cluster, so that a busy machine does not fail a test. The event expiry
// test passes a limit of its own.
constexpr auto kWait = std::chrono::seconds(10);

// The mode decides who moves first: with "Immediate" a claim is handed to its provisioner at once,
// with "WaitForFirstConsumer" it is left alone until a pod that uses it has been given a node.
json storageClass(const std::string& name, const std::string& provisioner, const std::string& mode = "Immediate") {
  return {{"apiVersion", "storage.k8s.io/v1"}, {"kind", "StorageClass"}, {"metadata", {{"name", name}}},
          {"provisioner", provisioner}, {"volumeBindingMode", mode}};
}

// The result has no uid, since the store assigns that. Read the claim back after creating it
// before passing it to volumeFor.
json claim(const std::string& name, const std::string& cls) {
  // In these initializers a braced list whose elements are all pairs starting with a string
  // becomes a JSON object, and other lists become arrays. So {{"storage", "1Gi"}} is an object,
  // while {"ReadWriteOnce"} is an array of one string.
  return {{"apiVersion", "v1"}, {"kind", "PersistentVolumeClaim"},
          {"metadata", {{"name", name}, {"namespace", "default"}}},
          {"spec", {{"storageClassName", cls}, {"accessModes", {"ReadWriteOnce"}},
                    {"resources", {{"requests", {{"storage", "1Gi"}}}}}}}};
}

// Plays the provisioner's part: builds the volume that answers claim `c`. `c` must be a claim read
// from the store, because claimRef copies its uid and indexing a const json with a missing key is
// undefined. The uid ties the volume to this one claim and not to a later one of the same name.
json volumeFor(const std::string& name, const json& c, const std::string& node = "") {
  // The path ends in the volume's name, so the data of "pvc-1" is found at var/lib/dirsmith/pvc-1
  // below the root directory of the node that runs the pod.
  json v = {{"apiVersion", "v1"}, {"kind", "PersistentVolume"}, {"metadata", {{"name", name}}},
            {"spec", {{"capacity", {{"storage", "1Gi"}}}, {"accessModes", {"ReadWriteOnce"}},
                      {"persistentVolumeReclaimPolicy", "Delete"},
                      {"storageClassName", c["spec"]["storageClassName"]},
                      {"hostPath", {{"path", "/var/lib/dirsmith/" + name}, {"type", "DirectoryOrCreate"}}},
                      {"claimRef", {{"kind", "PersistentVolumeClaim"}, {"apiVersion", "v1"},
                                    {"namespace", c["metadata"]["namespace"]}, {"name", c["metadata"]["name"]},
                                    {"uid", c["metadata"]["uid"]}}}}}};
  // Without a node the volume gets no affinity and does not restrict where its pod may run. With
  // "node-a" the hostname label must be in ["node-a"], which pins each pod using the volume to
  // that node.
  if (!node.empty()) {
    json requirement = {{"key", "kubernetes.io/hostname"}, {"operator", "In"}, {"values", {node}}};
    // json::array spells out the one-element list, which a plain brace around a single json value
    // could turn into a copy of that value.
    json term = {{"matchExpressions", json::array({requirement})}};
    v["spec"]["nodeAffinity"]["required"]["nodeSelectorTerms"] = json::array({term});
  }
  return v;
}

// A helper pod as dirsmith makes it.
json helperPod(const std::string& node, const std::vector<std::string>& command) {
  // The extra pair of braces around a lone container, mount or volume matters: {{"name", "x"},
  // {"image", "y"}} is an object, and one more pair makes it an array holding that object, which
  // is what the pod spec needs.
  json spec = {{"restartPolicy", "Never"},
               {"containers", {{{"name", "busybox"}, {"image", "busybox:1.34.1"}, {"command", command},
                                {"volumeMounts", {{{"name", "hostpath-pv-dir"}, {"mountPath", "/var/lib/dirsmith"}}}},
                                {"securityContext", {{"runAsUser", 0}}},
                                {"resources", {{"limits", {{"cpu", "1"}, {"memory", "16Mi"}}}}}}}},
               {"volumes", {{{"name", "hostpath-pv-dir"},
                             {"hostPath", {{"path", "/var/lib/dirsmith"}, {"type", "DirectoryOrCreate"}}}}}}};
  // The node is requested by selector and not by spec.nodeName, so the pod still goes through the
  // scheduler and is subject to taints and resource checks. An empty node leaves the choice to the
  // scheduler.
  if (!node.empty()) spec["nodeSelector"] = {{"kubernetes.io/hostname", node}};
  // With generateName the server picks the final name, so tests have to read it from the create
  // result. A test that needs a known name sets metadata.name itself.
  return {{"apiVersion", "v1"}, {"kind", "Pod"},
          {"metadata", {{"generateName", "dirsmith-" + node + "-"}, {"namespace", "default"},
                        {"labels", {{"example.com/managed-by", "test"}}}}},
          {"spec", spec}};
}

// Builds a predicate for waitFor that serves pods, claims and volumes alike, as they all keep
// their phase in status.phase. The phase is captured by value because the lambda outlives the
// argument. An object that is gone arrives as null and does not match.
auto phaseIs(const std::string& phase) {
  return [phase](json o) { return o.is_object() && o["status"].value("phase", "") == phase; };
}

// GoogleTest builds a new fixture for each test, so every test has its own Simulator and may
// delete nodes, taint them or reuse names such as "pvc-1" without affecting the others.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override { sim_.start(); }
  // Creates the pod and returns the name the server gave it. It uses EXPECT because the ASSERT
  // macros contain a bare return, which does not compile in a function with a result.
  std::string runPod(const json& pod) {
    ApiResult r = sim_.create(pod);
    EXPECT_TRUE(r.ok()) << r.body.dump();
    return r.body["metadata"]["name"];
  }
  // Waits for the phase, then reads the pod again, so the returned body can be newer than the
  // state that matched. That is harmless for Succeeded and Failed, which are final. Tests that
  // wait for Running use restartPolicy "Always", as other pods may have left that phase before the
  // wait sees it.
  json waitPhase(const std::string& name, const std::string& phase) {
    EXPECT_TRUE(sim_.waitFor("pods", "default", name, phaseIs(phase), kWait)) << name << " never " << phase;
    return sim_.get("pods", "default", name).body;
  }
  // The phases pod `name` went through after resourceVersion `rv`, each once, until `last`. Read
  // from a watch, which replays every change: this kubelet keeps a pod Running for 5 ms, and a
  // poll on a busy machine can miss that.
  std::vector<std::string> phasesSince(const std::string& name, const std::string& rv,
                                       const std::string& last) {
    std::vector<std::string> phases;
    testing::Client c(sim_, testing::Auth::kToken);
    // The watch starts after `rv`, so the creation itself is not replayed when `rv` comes from the
    // create result: a Pending in the list stems from a later update. %3D is the encoded "=" of
    // the field selector. If `last` does not come, the timeout ends the watch and the shorter list
    // fails the caller's comparison.
    c.watch("/api/v1/namespaces/default/pods?watch=1&resourceVersion=" + rv +
                "&fieldSelector=metadata.name%3D" + name + "&timeoutSeconds=10",
            [&](const json& event) {
              // An event that is not an object, or has no object in it, becomes null here and
              // yields an empty phase, which is skipped below.
              const json& pod = event.is_object() ? event.value("object", json()) : json();
              std::string phase = pod.is_object() ? pod["status"].value("phase", "") : "";
              // A pod can change without changing phase, for instance when it is bound to a node
              // while Pending. Comparing with the last entry folds such runs: Pending, Pending,
              // Running is kept as Pending, Running.
              if (phase.empty() || (!phases.empty() && phases.back() == phase)) return true;
              phases.push_back(phase);
              // Returning false ends the watch as soon as `last` has been recorded, without
              // waiting for the timeout.
              return phase != last;
            });
    return phases;
  }
  Simulator sim_{testing::fastOptions()};
};

// Other tests rely on what is checked here: exactly two nodes, a hostname label equal to the
// node's name, which the selectors match against, and a root directory that exists before any pod
// has run.
TEST_F(ClusterTest, NodesExistWithHostnameLabelAndReadyCondition) {
  auto nodes = sim_.list("nodes");
  ASSERT_EQ(nodes.size(), 2u);
  for (const auto& n : nodes) {
    EXPECT_EQ(n["metadata"]["labels"]["kubernetes.io/hostname"], n["metadata"]["name"]);
    EXPECT_EQ(n["status"]["conditions"][0]["type"], "Ready");
    EXPECT_EQ(n["status"]["conditions"][0]["status"], "True");
    EXPECT_TRUE(fs::is_directory(sim_.nodeRoot(n["metadata"]["name"])));
  }
}

TEST_F(ClusterTest, KubeletCreatesAndRemovesDirectoriesOnTheChosenNode) {
  std::string dir = "/var/lib/dirsmith/default-data-pvc-1";
  // The pod is created directly and not through runPod, because the resourceVersion of the create
  // result is needed as the starting point for phasesSince.
  ApiResult created = sim_.create(helperPod("node-b", {"sh", "-c", "mkdir -m 0777 -p " + dir}));
  ASSERT_TRUE(created.ok()) << created.body.dump();
  std::string name = created.body["metadata"]["name"];
  EXPECT_EQ(phasesSince(name, created.body["metadata"]["resourceVersion"], "Succeeded"),
            (std::vector<std::string>{"Pending", "Running", "Succeeded"}));
  json done = waitPhase(name, "Succeeded");
  EXPECT_EQ(done["spec"]["nodeName"], "node-b");
  EXPECT_EQ(done["status"]["containerStatuses"][0]["state"]["terminated"]["exitCode"], 0);
  // substr(1) drops the leading slash. Appending an absolute path with the / operator would
  // discard the node's root and yield /var/lib/dirsmith/... on the machine running the test.
  fs::path made = fs::path(sim_.nodeRoot("node-b")) / dir.substr(1);
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 07777 includes the setuid, setgid and sticky bits, so the mode must be exactly 0777.
  // This also shows that the process umask did not take bits away from mkdir -m.
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_FALSE(fs::exists(fs::path(sim_.nodeRoot("node-a")) / dir.substr(1)));
  ASSERT_TRUE(sim_.remove("pods", "default", name, 0).ok());

  std::string rm = runPod(helperPod("node-b", {"rm", "-rf", dir}));
  waitPhase(rm, "Succeeded");
  EXPECT_FALSE(fs::exists(made));
  // The removal takes the named directory and leaves the mount directory above it in place.
  EXPECT_TRUE(fs::is_directory(made.parent_path()));
  EXPECT_TRUE(sim_.kubeletFailures().empty());
}

// Runs commands the kubelet must turn down, each in a pod of its own, and checks three things: the
// pod fails, the failure is recorded with the right kind, and the files outside the mount are
// untouched.
TEST_F(ClusterTest, CommandsThatLeaveTheMountFailThePodAndAreRecorded) {
  // The bait lies in the simulator's state directory, outside the mount. The symlink made below
  // leads from inside the mount to it, so a path can look contained and still end up outside.
  fs::path outside = fs::path(sim_.stateDir()) / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "victim") << "keep";
  fs::path mount = fs::path(sim_.nodeRoot("node-a")) / "var/lib/dirsmith";
  fs::create_directories(mount);
  fs::create_symlink(outside, mount / "link");
  struct Case {
    std::vector<std::string> command;
    KubeletFailureKind kind;
  };
  using K = KubeletFailureKind;
  // In the first case three ".." undo var/lib/dirsmith and the fourth leaves the node's root.
  // /etc/dirsmith stays within the root but not within the mount, which counts as an escape too.
  // "$NAME", "*" and ";" would need a real shell and are refused, while "touch" is plain but not a
  // known command.
  const std::vector<Case> cases = {
      {{"sh", "-c", "mkdir -m 0777 -p /var/lib/dirsmith/../../../../outside/x"}, K::kPathEscape},
      {{"sh", "-c", "mkdir -m 0777 -p /var/lib/dirsmith/link/x"}, K::kPathEscape},
      {{"rm", "-rf", "/var/lib/dirsmith/link/victim"}, K::kPathEscape},
      {{"sh", "-c", "mkdir -m 0777 -p /etc/dirsmith"}, K::kPathEscape},
      {{"sh", "-c", "mkdir -m 0777 -p /var/lib/dirsmith/$NAME"}, K::kRefused},
      {{"sh", "-c", "rm -rf /var/lib/dirsmith/*"}, K::kRefused},
      {{"sh", "-c", "mkdir -p /var/lib/dirsmith/a; touch /b"}, K::kRefused},
      {{"sh", "-c", "touch /var/lib/dirsmith/a"}, K::kUnknownCommand},
  };
  for (const auto& c : cases) {
    std::string name = runPod(helperPod("node-a", c.command));
    json pod = waitPhase(name, "Failed");
    EXPECT_NE(pod["status"]["containerStatuses"][0]["state"]["terminated"]["exitCode"], 0) << c.command.back();
    bool recorded = false;
    // The list keeps the failures of earlier cases as well, so the entry is found by pod name and
    // not by position.
    for (const auto& f : sim_.kubeletFailures()) {
      if (f.pod == name) {
        recorded = true;
        EXPECT_EQ(toString(f.kind), toString(c.kind)) << c.command.back() << ": " << f.message;
        EXPECT_EQ(f.node, "node-a");
        EXPECT_EQ(f.command, c.command);
      }
    }
    EXPECT_TRUE(recorded) << c.command.back();
  }
  EXPECT_TRUE(fs::exists(outside / "victim"));
  EXPECT_FALSE(fs::exists(outside / "x"));
  // The link itself must survive too: a refused rm may remove neither the target nor the link on
  // the way to it.
  EXPECT_TRUE(fs::is_symlink(mount / "link"));
}

// Follows one claim through its life: annotated for its provisioner, bound, deleted and replaced
// by a namesake. No provisioner runs here, so the test creates the volumes itself.
TEST_F(ClusterTest, VolumeControllerAnnotatesBindsAndReleases) {
  ASSERT_TRUE(sim_.create(storageClass("external", "example.com/hostpath")).ok());
  ASSERT_TRUE(sim_.create(storageClass("intree", "kubernetes.io/no-provisioner")).ok());
  ASSERT_TRUE(sim_.create(claim("data", "external")).ok());
  ASSERT_TRUE(sim_.create(claim("local", "intree")).ok());
  ASSERT_TRUE(sim_.waitFor("pvc", "default", "data", [](json o) {
    // `o` is a private copy, so indexing a missing key adds a null to it and does no harm. Before
    // the controller has acted `a` is null, and is_object() keeps value() from throwing on it.
    const json& a = o["metadata"]["annotations"];
    return a.is_object() && a.value("volume.kubernetes.io/storage-provisioner", "") == "example.com/hostpath" &&
           a.value("volume.beta.kubernetes.io/storage-provisioner", "") == "example.com/hostpath";
  }, kWait));
  json data = sim_.get("pvc", "default", "data").body;
  // Being annotated does not bind a claim. It stays Pending until a volume for it turns up.
  EXPECT_EQ(data["status"]["phase"], "Pending");
  // The class "intree" names kubernetes.io/no-provisioner, so there is no external provisioner to
  // ask and the claim gets no annotation.
  EXPECT_FALSE(sim_.get("pvc", "default", "local").body["metadata"].contains("annotations"));

  // A volume without claimRef is Available; one naming the claim binds it.
  json spare = volumeFor("spare", data);
  spare["spec"].erase("claimRef");
  ASSERT_TRUE(sim_.create(spare).ok());
  EXPECT_TRUE(sim_.waitFor("pv", "", "spare", phaseIs("Available"), kWait));
  ASSERT_TRUE(sim_.create(volumeFor("pvc-1", data)).ok());
  // Name and phase are checked together, so the wait ends only when both the spec and the status
  // of the claim show the binding. The volume is a separate object and gets its own wait.
  EXPECT_TRUE(sim_.waitFor("pvc", "default", "data", [](json o) {
    return o["spec"].value("volumeName", "") == "pvc-1" && o["status"].value("phase", "") == "Bound";
  }, kWait));
  EXPECT_TRUE(sim_.waitFor("pv", "", "pvc-1", phaseIs("Bound"), kWait));
  EXPECT_EQ(sim_.get("pvc", "default", "data").body["status"]["capacity"]["storage"], "1Gi");

  // Deleting the claim releases the volume and keeps its claimRef.
  ASSERT_TRUE(sim_.remove("pvc", "default", "data").ok());
  EXPECT_TRUE(sim_.waitFor("pvc", "default", "data", [](json o) { return o.is_null(); }, kWait));
  EXPECT_TRUE(sim_.waitFor("pv", "", "pvc-1", phaseIs("Released"), kWait));
  json released = sim_.get("pv", "", "pvc-1").body;
  EXPECT_EQ(released["spec"]["claimRef"]["name"], "data");
  // `data` was read before the claim was deleted, so this compares with the uid of the old claim.
  // It is the uid that keeps the volume from the next claim named "data".
  EXPECT_EQ(released["spec"]["claimRef"]["uid"], data["metadata"]["uid"]);

  // A claim of the same name but another uid does not take the released volume.
  ASSERT_TRUE(sim_.create(claim("data", "external")).ok());
  // That something does not happen cannot be waited for, so the test gives the controllers 100 ms,
  // many times their delays, in which a wrong binding would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sim_.get("pv", "", "pvc-1").body["status"]["phase"], "Released");
  EXPECT_EQ(sim_.get("pvc", "default", "data").body["status"]["phase"], "Pending");

  // The released volume's deletion goes through once the protection finalizer is lifted.
  ASSERT_TRUE(sim_.remove("pv", "", "pvc-1").ok());
  EXPECT_TRUE(sim_.waitFor("pv", "", "pvc-1", [](json o) { return o.is_null(); }, kWait));
}

// Shows that deleting a claim in use merely marks it, and that it goes away once the pod using it
// is gone.
TEST_F(ClusterTest, ClaimInUseIsKeptUntilItsPodEnds) {
  ASSERT_TRUE(sim_.create(storageClass("external", "example.com/hostpath")).ok());
  ASSERT_TRUE(sim_.create(claim("data", "external")).ok());
  json data = sim_.get("pvc", "default", "data").body;
  ASSERT_TRUE(sim_.create(volumeFor("pvc-1", data, "node-a")).ok());
  ASSERT_TRUE(sim_.waitFor("pvc", "default", "data", phaseIs("Bound"), kWait));
  // The pod gets no node selector, so landing on node-a can be credited to the affinity of the
  // volume.
  json pod = helperPod("", {"sh", "-c", "mkdir -p /data/inside"});
  // With "Always" the pod stays Running although its mkdir ends at once. A finished pod would no
  // longer hold the claim, and the checks below would have nothing to observe.
  pod["spec"]["restartPolicy"] = "Always";
  // The claim is mounted at /data, so /data/inside in the container is
  // var/lib/dirsmith/pvc-1/inside below the node's root: the path of the volume plus the rest of
  // the path.
  pod["spec"]["containers"][0]["volumeMounts"] = {{{"name", "data"}, {"mountPath", "/data"}}};
  pod["spec"]["volumes"] = {{{"name", "data"}, {"persistentVolumeClaim", {{"claimName", "data"}}}}};
  std::string name = runPod(pod);
  json running = waitPhase(name, "Running");
  EXPECT_EQ(running["spec"]["nodeName"], "node-a");  // the volume's node affinity
  EXPECT_TRUE(fs::is_directory(fs::path(sim_.nodeRoot("node-a")) / "var/lib/dirsmith/pvc-1/inside"));
  ASSERT_TRUE(sim_.remove("pvc", "default", "data").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The removal was accepted, yet the object is still stored. The deletionTimestamp marks it as
  // being deleted.
  EXPECT_TRUE(sim_.get("pvc", "default", "data").body["metadata"].contains("deletionTimestamp"));
  ASSERT_TRUE(sim_.remove("pods", "default", name, 0).ok());
  EXPECT_TRUE(sim_.waitFor("pvc", "default", "data", [](json o) { return o.is_null(); }, kWait));
}

// Covers the order of late binding: the claim waits for a pod, the scheduler writes the chosen
// node on the claim, the volume is created for that node, and after that the pod is bound and
// runs.
TEST_F(ClusterTest, SchedulerSelectsANodeForWaitForFirstConsumerClaims) {
  ASSERT_TRUE(sim_.create(storageClass("late", "example.com/hostpath", "WaitForFirstConsumer")).ok());
  ASSERT_TRUE(sim_.create(claim("data", "late")).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sim_.get("pvc", "default", "data").body["metadata"].contains("annotations"));

  json pod = helperPod("", {"sh", "-c", "mkdir -p /data/x"});
  pod["spec"]["nodeSelector"] = {{"kubernetes.io/hostname", "node-b"}};
  pod["spec"]["containers"][0]["volumeMounts"] = {{{"name", "data"}, {"mountPath", "/data"}}};
  pod["spec"]["volumes"] = {{{"name", "data"}, {"persistentVolumeClaim", {{"claimName", "data"}}}}};
  std::string name = runPod(pod);
  ASSERT_TRUE(sim_.waitFor("pvc", "default", "data", [](json o) {
    const json& a = o["metadata"]["annotations"];
    // The selected node and the provisioner must both be there: the first tells where to make the
    // volume, the second who is to make it.
    return a.is_object() && a.value("volume.kubernetes.io/selected-node", "") == "node-b" &&
           a.value("volume.kubernetes.io/storage-provisioner", "") == "example.com/hostpath";
  }, kWait));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  json waiting = sim_.get("pods", "default", name).body;
  EXPECT_EQ(waiting["status"]["phase"], "Pending");
  // Choosing a node for the claim is not yet binding the pod. It gets no nodeName while its claim
  // has no volume.
  EXPECT_FALSE(waiting["spec"].contains("nodeName"));

  ASSERT_TRUE(sim_.create(volumeFor("pvc-1", sim_.get("pvc", "default", "data").body, "node-b")).ok());
  json done = waitPhase(name, "Succeeded");
  EXPECT_EQ(done["spec"]["nodeName"], "node-b");
  EXPECT_TRUE(fs::is_directory(fs::path(sim_.nodeRoot("node-b")) / "var/lib/dirsmith/pvc-1/x"));
}

// Two ways to ask for a node that does not exist. The selector leaves the pod with the scheduler,
// which reports Unschedulable; nodeName skips the scheduler, and with no kubelet for node-z the
// pod is not started.
TEST_F(ClusterTest, PodsOnUnknownNodesOrUnmatchedSelectorsStayPending) {
  std::string unknown = runPod(helperPod("node-z", {"sh", "-c", "mkdir -p /var/lib/dirsmith/x"}));
  json pinned = helperPod("", {"sh", "-c", "mkdir -p /var/lib/dirsmith/x"});
  pinned["spec"]["nodeName"] = "node-z";
  std::string onMissingNode = runPod(pinned);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  json a = sim_.get("pods", "default", unknown).body;
  EXPECT_EQ(a["status"]["phase"], "Pending");
  EXPECT_EQ(a["status"]["conditions"][0]["reason"], "Unschedulable");
  EXPECT_EQ(sim_.get("pods", "default", onMissingNode).body["status"]["phase"], "Pending");
}

TEST_F(ClusterTest, ADeletedNodeLosesItsPodsAndComesBackAsANewMachine) {
  json longRunning = helperPod("node-b", {"sh", "-c", "mkdir -p /var/lib/dirsmith/x"});
  // A pod that stays Running is needed, so that one is still bound to node-b when the node is
  // deleted.
  longRunning["spec"]["restartPolicy"] = "Always";
  std::string onB = runPod(longRunning);
  waitPhase(onB, "Running");
  const std::string oldUid = sim_.get("nodes", "", "node-b").body["metadata"]["uid"];

  ASSERT_TRUE(sim_.remove("nodes", "", "node-b").ok());
  // The pod garbage collector removes the pod bound to the gone node; the scheduler no longer
  // offers the node.
  EXPECT_TRUE(sim_.waitFor("pods", "default", onB, [](json o) { return o.is_null(); }, kWait));
  std::string pinned = runPod(helperPod("node-b", {"sh", "-c", "mkdir -p /var/lib/dirsmith/y"}));
  std::string free = runPod(helperPod("", {"sh", "-c", "mkdir -p /var/lib/dirsmith/z"}));
  EXPECT_EQ(waitPhase(free, "Succeeded")["spec"]["nodeName"], "node-a");
  ASSERT_TRUE(sim_.waitFor("pods", "default", pinned, [](json o) {
    return o.is_object() && o["status"]["conditions"].is_array() &&
           o["status"]["conditions"][0].value("reason", "") == "Unschedulable";
  }, kWait));
  // One node is left, hence "0/1": node-a, which fails the selector for node-b. The deleted node
  // is not counted.
  EXPECT_EQ(sim_.get("pods", "default", pinned).body["status"]["conditions"][0]["message"],
            "0/1 nodes are available: 1 node(s) didn't match Pod's node affinity/selector. "
            "preemption: 0/1 nodes are available: 1 Preemption is not helpful for scheduling.");

  // The same name joins again as another machine: a new UID, and the waiting pod runs there.
  ApiResult again = sim_.createNode("node-b");
  ASSERT_TRUE(again.ok()) << again.body.dump();
  EXPECT_NE(again.body["metadata"]["uid"], oldUid);
  // The pod is the one created while node-b was missing. The scheduler must take it up again
  // without its being recreated.
  EXPECT_EQ(waitPhase(pinned, "Succeeded")["spec"]["nodeName"], "node-b");
  EXPECT_TRUE(fs::is_directory(fs::path(sim_.nodeRoot("node-b")) / "var/lib/dirsmith/y"));
}

TEST_F(ClusterTest, SchedulerKeepsPodsOffNodesWhoseTaintsTheyDoNotTolerate) {
  // Reads the node anew before each update, so the change is applied to its current state, and
  // replaces the whole taint list. The ASSERT in the lambda leaves the lambda alone and not the
  // test.
  auto setTaints = [&](const std::string& node, json taints) {
    json n = sim_.get("nodes", "", node).body;
    n["spec"]["taints"] = std::move(taints);
    ApiResult r = sim_.update(n);
    ASSERT_TRUE(r.ok()) << r.body.dump();
  };
  setTaints("node-a", {{{"key", "spot"}, {"value", "yes"}, {"effect", "PreferNoSchedule"}}});
  setTaints("node-b", {{{"key", "dedicated"}, {"value", "gpu"}, {"effect", "NoSchedule"}}});
  // Each pod below selects node-b. So node-a is counted under the selector and node-b under its
  // taint, two nodes in all; the PreferNoSchedule taint on node-a is not given as a reason.
  const std::string untolerated =
      "0/2 nodes are available: 1 node(s) didn't match Pod's node affinity/selector, 1 node(s) "
      "had untolerated taint {dedicated: gpu}. preemption: 0/2 nodes are available: 2 Preemption "
      "is not helpful for scheduling.";
  // The cases cover how a toleration matches the taint dedicated=gpu:NoSchedule. A missing
  // operator means Equal, a missing effect fits any effect, and Exists without a key fits any key.
  // The key has to match in full, so "dedicate" does not help, and a toleration for NoExecute does
  // not cover NoSchedule.
  struct Case {
    std::string label;
    json tolerations;  // null: none
    bool runs;
  } cases[] = {
      {"no toleration", nullptr, false},
      {"Equal key and value", {{{"key", "dedicated"}, {"operator", "Equal"}, {"value", "gpu"},
                                {"effect", "NoSchedule"}}}, true},
      {"operator defaults to Equal", {{{"key", "dedicated"}, {"value", "gpu"}}}, true},
      {"other value", {{{"key", "dedicated"}, {"operator", "Equal"}, {"value", "cpu"}}}, false},
      {"other key", {{{"key", "dedicate"}, {"operator", "Exists"}}}, false},
      {"Exists on the key", {{{"key", "dedicated"}, {"operator", "Exists"}}}, true},
      {"Exists without key tolerates everything", {{{"operator", "Exists"}}}, true},
      {"other effect", {{{"key", "dedicated"}, {"operator", "Exists"}, {"effect", "NoExecute"}}}, false},
      {"Exists without key, other effect", {{{"operator", "Exists"}, {"effect", "NoExecute"}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json pod = helperPod("node-b", {"sh", "-c", "mkdir -p /var/lib/dirsmith/x"});
    if (!c.tolerations.is_null()) pod["spec"]["tolerations"] = c.tolerations;
    std::string name = runPod(pod);
    if (c.runs) {
      EXPECT_EQ(waitPhase(name, "Succeeded")["spec"]["nodeName"], "node-b");
      continue;
    }
    // Conditions on the pod show that the scheduler has tried it. The pause after this leaves time
    // for a wrong binding to appear, so that Pending is not merely a sign of having looked too
    // early.
    ASSERT_TRUE(sim_.waitFor("pods", "default", name, [](json o) {
      return o.is_object() && o["status"].contains("conditions");
    }, kWait));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    json p = sim_.get("pods", "default", name).body;
    EXPECT_EQ(p["status"]["phase"], "Pending");
    EXPECT_FALSE(p["spec"].contains("nodeName"));
    const json& cond = p["status"]["conditions"][0];
    EXPECT_EQ(cond["type"], "PodScheduled");
    EXPECT_EQ(cond["status"], "False");
    EXPECT_EQ(cond["reason"], "Unschedulable");
    EXPECT_EQ(cond["message"], untolerated);
  }

  // PreferNoSchedule never blocks; NoExecute blocks like NoSchedule; a pod held back by a taint
  // runs once the taint is gone.
  EXPECT_EQ(waitPhase(runPod(helperPod("node-a", {"mkdir", "-p", "/var/lib/dirsmith/y"})),
                      "Succeeded")["spec"]["nodeName"],
            "node-a");
  setTaints("node-b", {{{"key", "node.kubernetes.io/disk-pressure"}, {"effect", "NoExecute"}}});
  json pod = helperPod("node-b", {"mkdir", "-p", "/var/lib/dirsmith/z"});
  // The toleration has the right key but the effect NoSchedule, so it does not cover the NoExecute
  // taint and the pod is held back.
  pod["spec"]["tolerations"] = {{{"key", "node.kubernetes.io/disk-pressure"}, {"operator", "Exists"},
                                 {"effect", "NoSchedule"}}};
  std::string held = runPod(pod);
  // The search is for a part of the message, as the counts and other reasons do not matter here. A
  // taint without a value is printed with nothing after the colon.
  ASSERT_TRUE(sim_.waitFor("pods", "default", held, [](json o) {
    return o.is_object() && o["status"].contains("conditions") &&
           o["status"]["conditions"][0].value("message", "").find(
               "untolerated taint {node.kubernetes.io/disk-pressure: }") != std::string::npos;
  }, kWait));
  setTaints("node-b", json::array());
  EXPECT_EQ(waitPhase(held, "Succeeded")["spec"]["nodeName"], "node-b") << sim_.get("pods", "default", held).body.dump();
}

TEST_F(ClusterTest, RequestsDefaultFromLimitsAndTheSchedulerCountsThem) {
  // node-a can give 2 CPUs and 1Gi; a running pod already asks for 1.5 CPUs there.
  json n = sim_.get("nodes", "", "node-a").body;
  // allocatable belongs to the node's status, so it is written with updateStatus. With the filler
  // running, 2 - 1.5 = 0.5 CPU is left, and the whole 1Gi of memory, as the filler requests none.
  n["status"]["allocatable"] = {{"cpu", "2"}, {"memory", "1Gi"}, {"pods", "110"}};
  ASSERT_TRUE(sim_.updateStatus(n).ok());
  // The filler names its node itself and so is not placed by the scheduler, but its request must
  // still be counted against node-a. "Always" keeps it running and its 1500m taken for the whole
  // test.
  const json filler = json::parse(R"({"apiVersion": "v1", "kind": "Pod",
      "metadata": {"name": "filler", "namespace": "default"},
      "spec": {"nodeName": "node-a", "restartPolicy": "Always",
               "containers": [{"name": "app", "image": "app:1", "command": ["sleep", "3600"],
                               "resources": {"requests": {"cpu": "1500m"}}}]}})");
  ASSERT_TRUE(sim_.create(filler).ok());
  waitPhase("filler", "Running");

  // Traced against 500m CPU and 1Gi free: a limit of 1 CPU becomes a request of 1 CPU and does not
  // fit, 10m with 16Mi fits, and 1.5Gi exceeds the memory. Requests equal to the limits for both
  // resources give "Guaranteed", the other two cases "Burstable".
  struct Case {
    std::string label;
    json resources;
    json wantRequests;  // as stored
    std::string wantQos;
    std::string unschedulable;  // "" : runs on node-a
  } cases[] = {
      {"limits only: the requests are the limits", {{"limits", {{"cpu", "1"}, {"memory", "16Mi"}}}},
       {{"cpu", "1"}, {"memory", "16Mi"}}, "Guaranteed",
       "0/2 nodes are available: 1 Insufficient cpu, 1 node(s) didn't match Pod's node "
       "affinity/selector. preemption: 0/2 nodes are available: 2 Preemption is not helpful for "
       "scheduling."},
      {"small requests beside the limits",
       {{"limits", {{"cpu", "1"}, {"memory", "16Mi"}}}, {"requests", {{"cpu", "10m"}, {"memory", "16Mi"}}}},
       {{"cpu", "10m"}, {"memory", "16Mi"}}, "Burstable", ""},
      {"memory beyond what is left", {{"requests", {{"cpu", "10m"}, {"memory", "1.5Gi"}}}},
       {{"cpu", "10m"}, {"memory", "1.5Gi"}}, "Burstable",
       "0/2 nodes are available: 1 Insufficient memory, 1 node(s) didn't match Pod's node "
       "affinity/selector. preemption: 0/2 nodes are available: 2 Preemption is not helpful for "
       "scheduling."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json pod = helperPod("node-a", {"mkdir", "-p", "/var/lib/dirsmith/r"});
    pod["spec"]["containers"][0]["resources"] = c.resources;
    std::string name = runPod(pod);
    // Read straight after the create, with no wait, so the default requests and the QoS class must
    // already be set when the pod is stored.
    json stored = sim_.get("pods", "default", name).body;
    EXPECT_EQ(stored["spec"]["containers"][0]["resources"]["requests"], c.wantRequests);
    EXPECT_EQ(stored["status"]["qosClass"], c.wantQos);
    if (c.unschedulable.empty()) {
      EXPECT_EQ(waitPhase(name, "Succeeded")["spec"]["nodeName"], "node-a");
      continue;
    }
    ASSERT_TRUE(sim_.waitFor("pods", "default", name, [](json o) {
      return o.is_object() && o["status"].contains("conditions");
    }, kWait));
    json p = sim_.get("pods", "default", name).body;
    EXPECT_EQ(p["status"]["conditions"][0]["message"], c.unschedulable);
    EXPECT_EQ(p["status"]["phase"], "Pending");
  }
}

// Uses a simulator of its own, since the private registry and the back-off have to be set in the
// options before it is built. The pod names a pull secret that does not exist yet.
TEST(ClusterPullTest, PrivateImagesWaitForAPullSecret) {
  SimulatorOptions o = testing::fastOptions();
  o.privateRegistries = {"registry.example"};
  o.imagePullBackOff = std::chrono::milliseconds(20);
  Simulator sim(o);
  sim.start();
  json pod = helperPod("node-a", {"mkdir", "-p", "/var/lib/dirsmith/p"});
  pod["spec"]["containers"][0]["image"] = "registry.example/busybox:1.36";
  pod["spec"]["imagePullSecrets"] = {{{"name", "regcred"}}};
  ApiResult created = sim.create(pod);
  ASSERT_TRUE(created.ok()) << created.body.dump();
  const std::string name = created.body["metadata"]["name"];
  // Both waiting reasons come by, in turn, while the secret is missing.
  std::set<std::string> seen;
  // The predicate also collects: each call adds the waiting reason it sees to `seen`, and the wait
  // ends when both have come by, in whichever order. `seen` lives outside the lambda, so a failure
  // can print what was found.
  ASSERT_TRUE(sim.waitFor("pods", "default", name, [&](const json& p) {
    const json& st = p["status"];
    if (st.contains("containerStatuses")) {
      const json& w = st["containerStatuses"][0]["state"]["waiting"];
      seen.insert(w.value("reason", ""));
      if (w.value("reason", "") == "ImagePullBackOff") {
        EXPECT_EQ(w["message"], "Back-off pulling image \"registry.example/busybox:1.36\"");
      }
    }
    EXPECT_EQ(st.value("phase", ""), "Pending");
    return seen.count("ErrImagePull") && seen.count("ImagePullBackOff");
  }, kWait)) << "seen " << json(seen).dump();
  // A secret of another type does not serve; a docker config one does.
  json secret = {{"apiVersion", "v1"}, {"kind", "Secret"},
                 {"metadata", {{"name", "regcred"}, {"namespace", "default"}}},
                 {"type", "Opaque"}, {"data", {{"token", "eA=="}}}};
  ASSERT_TRUE(sim.create(secret).ok());
  // 100 ms is five back-offs of 20 ms, enough for further pull attempts with the wrong secret in
  // place.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sim.get("pods", "default", name).body["status"]["phase"], "Pending");
  // The type of a secret cannot be changed in Kubernetes, so the secret is deleted and created
  // again under the same name, which the pod refers to.
  ASSERT_TRUE(sim.remove("secrets", "default", "regcred").ok());
  secret["type"] = "kubernetes.io/dockerconfigjson";
  secret["data"] = {{".dockerconfigjson", "e30="}};
  ASSERT_TRUE(sim.create(secret).ok());
  // The waiting pod itself must recover: it is not recreated, so the kubelet has to look for the
  // secret again on a later attempt.
  EXPECT_TRUE(sim.waitFor("pods", "default", name, phaseIs("Succeeded"), kWait));
  // Images of other registries never needed one.
  json open = helperPod("node-a", {"mkdir", "-p", "/var/lib/dirsmith/q"});
  ApiResult r = sim.create(open);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(sim.waitFor("pods", "default", r.body["metadata"]["name"], phaseIs("Succeeded"), kWait));
}

TEST_F(ClusterTest, PodSecurityAdmissionByNamespaceLabel) {
  // A fixed name, because the refusal texts below contain it and a generated one would differ
  // between runs.
  const std::string name = "dirsmith-node-a-x";
  struct Case {
    std::string level;  // "" : no label
    std::string refusal;
  } cases[] = {
      {"", ""},
      {"privileged", ""},
      {"baseline",
       "pods \"dirsmith-node-a-x\" is forbidden: violates PodSecurity \"baseline:latest\": hostPath "
       "volumes (volume \"hostpath-pv-dir\")"},
      {"restricted",
       "pods \"dirsmith-node-a-x\" is forbidden: violates PodSecurity \"restricted:latest\": "
       "allowPrivilegeEscalation != false (container \"busybox\" must set "
       "securityContext.allowPrivilegeEscalation=false), unrestricted capabilities (container "
       "\"busybox\" must set securityContext.capabilities.drop=[\"ALL\"]), hostPath volumes (volume "
       "\"hostpath-pv-dir\"), restricted volume types (volume \"hostpath-pv-dir\" uses restricted "
       "volume type \"hostPath\"), runAsNonRoot != true (pod or container \"busybox\" must set "
       "securityContext.runAsNonRoot=true), runAsUser=0 (container \"busybox\" must not set "
       "runAsUser=0), seccompProfile (pod or container \"busybox\" must set "
       "securityContext.seccompProfile.type to \"RuntimeDefault\" or \"Localhost\")"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // Every case gets its own namespace, "ps-0" to "ps-3", which carries the level under test and
    // lets the same pod name be used again.
    const std::string ns = "ps-" + std::to_string(i++);
    json namespaceObject = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}};
    if (!c.level.empty()) namespaceObject["metadata"]["labels"] = {{"pod-security.kubernetes.io/enforce", c.level}};
    ASSERT_TRUE(sim_.create(namespaceObject).ok());
    json pod = helperPod("node-a", {"mkdir", "-p", "/var/lib/dirsmith/s"});
    pod["metadata"]["namespace"] = ns;
    pod["metadata"]["name"] = name;
    testing::Client client(sim_, testing::Auth::kToken);
    // Goes over HTTP and not through sim_.create, because the status code and the error body a
    // client receives are what is being checked.
    auto r = client.post("/api/v1/namespaces/" + ns + "/pods", pod);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 201) << r.raw;
      continue;
    }
    EXPECT_EQ(r.status, 403);
    const json& status = r.body;
    EXPECT_EQ(status["reason"], "Forbidden");
    EXPECT_EQ(status["message"], c.refusal);
  }
  // An SELinux type of its own is beyond baseline too.
  json pod = helperPod("node-a", {"true"});
  pod["spec"]["containers"][0]["securityContext"]["seLinuxOptions"] = {{"type", "spc_t"}};
  // Without the volumes the hostPath violation is gone, so the message names the SELinux type
  // alone. The root user set by helperPod is no violation at this level.
  pod["spec"].erase("volumes");
  // Calls the check directly with a pod name, a spec and a level, so no namespace or label is
  // needed.
  EXPECT_EQ(podSecurityRefusal("p", pod["spec"], "baseline"),
            "pods \"p\" is forbidden: violates PodSecurity \"baseline:latest\": seLinuxOptions "
            "(container \"busybox\" set forbidden securityContext.seLinuxOptions: type \"spc_t\")");
}

TEST_F(ClusterTest, ExpiresEvents) {
  SimulatorOptions o = testing::fastOptions();
  // The lifetime is an option, so this test builds a second simulator beside the one of the
  // fixture. One second is long enough to read the event first and short enough to wait for.
  o.eventTtl = std::chrono::seconds(1);
  Simulator sim(o);
  sim.start();
  json ev = {{"apiVersion", "v1"}, {"kind", "Event"}, {"metadata", {{"name", "e1"}, {"namespace", "default"}}},
             {"involvedObject", {{"kind", "PersistentVolume"}, {"name", "pv"}}}, {"reason", "R"}};
  ASSERT_TRUE(sim.create(ev).ok());
  // The event must be seen once before it vanishes; otherwise its absence below could mean that it
  // was not stored at all.
  EXPECT_TRUE(sim.get("events", "default", "e1").ok());
  // Nothing in the test deletes the event, so its disappearance is due to expiry. Five seconds
  // leave four beyond its lifetime for the cleanup to come round.
  EXPECT_TRUE(sim.waitFor("events", "default", "e1", [](json o) { return o.is_null(); }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace dirsmith::simulator
