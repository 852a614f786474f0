/*
 * Supplies the end-to-end tests with manifests, a running simulated cluster, the dirsmith process
 * and ways to look at the outcome. The cluster has to come first, since startDirsmith takes the
 * kubeconfig and the log folder from it. The Simulator is the only state these functions share.
 * The waits hand it a predicate on its objects, while the pod queries read its record of requests,
 * so a pod the server refused can still be examined.
 */
#include "tests/e2e/simulated_cluster.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/json_fields.h"

namespace ds::e2e {

using ::dirsmith::simulator::AuthMode;
using ::dirsmith::simulator::Simulator;
using ::dirsmith::simulator::SimulatorOptions;
using nlohmann::json;

json storageClass(const std::string& name, const std::string& reclaim, const std::string& binding,
                  const std::optional<std::string>& pvDir) {
  json sc = {{"apiVersion", "storage.k8s.io/v1"}, {"kind", "StorageClass"},
             {"metadata", {{"name", name}}},      {"provisioner", kProvisioner},
             {"reclaimPolicy", reclaim},          {"volumeBindingMode", binding}};
  // Without a value the class has no parameters key at all; a set but empty string would still be
  // written.
  if (pvDir) sc["parameters"] = {{"pvDir", *pvDir}};
  return sc;
}

json claim(const std::string& ns, const std::string& name, const std::string& cls,
           const std::string& volumeMode) {
  json c = {{"apiVersion", "v1"},
            {"kind", "PersistentVolumeClaim"},
            {"metadata", {{"name", name}, {"namespace", ns}}},
            {"spec",
             {{"accessModes", {"ReadWriteOnce"}},
              {"storageClassName", cls},
              {"resources", {{"requests", {{"storage", "1Gi"}}}}}}}};
  if (!volumeMode.empty()) c["spec"]["volumeMode"] = volumeMode;
  return c;
}

json consumerPod(const std::string& ns, const std::string& name, const std::string& claimName) {
  // In nlohmann's brace lists, pairs that start with a string become an object, and one more pair
  // of braces makes an array holding it; containers, volumeMounts and volumes depend on that extra
  // level. The name data ties the mount to the volume and is independent of claimName.
  return {
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata", {{"name", name}, {"namespace", ns}}},
      {"spec",
       {{"containers",
         {{{"name", "app"},
           {"image", "busybox:1.34.1"},
           {"command", {"mkdir", "-p", "/data/started"}},
           {"volumeMounts", {{{"name", "data"}, {"mountPath", "/data"}}}}}}},
        {"volumes", {{{"name", "data"}, {"persistentVolumeClaim", {{"claimName", claimName}}}}}}}}};
}

std::unique_ptr<Simulator> startCluster(const ClusterSpec& spec) {
  SimulatorOptions opts;
  opts.nodes = spec.nodes;
  opts.namespaces = {kHelperNamespace, "team-a"};
  opts.podStartDelay = spec.podDelay;
  // Without podRunDelay both phases take podDelay, 100 ms by default; with podRunDelay at one hour
  // a pod still starts after 100 ms and then stays Running.
  opts.podRunDelay = spec.podRunDelay.value_or(spec.podDelay);
  opts.privateRegistries = spec.privateRegistries;
  opts.imagePullBackOff = spec.imagePullBackOff;
  opts.bookmarkInterval = spec.bookmarkInterval;
  opts.endpointsWarning = spec.endpointsWarning;
  auto sim = std::make_unique<Simulator>(opts);
  sim->start();
  for (const json& c : spec.storageClasses) {
    auto r = sim->create(c);
    // ASSERT_ macros need a void function, so a refused class is recorded as a failure and the
    // cluster is still returned.
    EXPECT_TRUE(r.ok()) << r.body.dump();
  }
  return sim;
}

std::unique_ptr<DirsmithProcess> startDirsmith(Simulator& sim, const std::string& logName,
                                               const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all = {
      {"KUBECONFIG", sim.kubeconfigPath(AuthMode::kToken)},
      {"NAMESPACE", kHelperNamespace},
      {"POD_NAMESPACE", kHelperNamespace},
      {"NODE_NAME", "node-a"},
      {"PV_DIR", kPvDir},
      {"PV_RECLAIM_POLICY", ""},
      {"KUBERNETES_SERVICE_HOST", ""},
      {"KUBERNETES_SERVICE_PORT", ""},
      {"ASAN_OPTIONS", "detect_leaks=0"},  // the process is killed, never exits cleanly
  };
  // Assigned after the defaults so the caller wins: a PV_DIR in `env` would replace kPvDir, while
  // ALLOWED_PV_DIRS is simply added.
  for (const auto& [k, v] : env) all[k] = v;
  return std::make_unique<DirsmithProcess>(DIRSMITH_BINARY, std::vector<std::string>{"-v=2"}, all,
                                           sim.stateDir() + "/" + logName);
}

std::string waitBound(Simulator& sim, const std::string& ns, const std::string& name,
                      std::chrono::milliseconds timeout) {
  // Written only by a check that sees the phase Bound, so the result of waitFor can be ignored: on
  // time-out the string is still empty.
  std::string volume;
  sim.waitFor(
      "persistentvolumeclaims", ns, name,
      [&](const json& c) {
        if (c.is_null() || str(c, "/status/phase"_json_pointer) != "Bound") return false;
        volume = str(c, "/spec/volumeName"_json_pointer);
        return true;
      },
      timeout);
  return volume;
}

bool waitGone(Simulator& sim, const std::string& resource, const std::string& ns,
              const std::string& name, std::chrono::milliseconds timeout) {
  // Null stands for an absent object, so one that never existed counts as gone too; check first
  // that it was there.
  return sim.waitFor(resource, ns, name, [](const json& o) { return o.is_null(); }, timeout);
}

std::string pinnedNode(const json& pv) {
  return str(pv,
             "/spec/nodeAffinity/required/nodeSelectorTerms/0/matchExpressions/0/values/0"_json_pointer);
}

std::string directoryOnNode(Simulator& sim, const json& pv) {
  return sim.nodeRoot(pinnedNode(pv)) + str(pv, "/spec/hostPath/path"_json_pointer);
}

namespace {

// Whether an event of `reason` about `object` in `ns` has a message that holds every text.
bool hasEvent(Simulator& sim, const std::string& ns, const std::string& object,
              const std::string& reason, const std::vector<std::string>& texts) {
  for (const json& e : sim.list("events", ns)) {
    if (str(e, "/involvedObject/name"_json_pointer) != object ||
        str(e, "/reason"_json_pointer) != reason) {
      continue;
    }
    const std::string message = str(e, "/message"_json_pointer);
    // Starts true, so an empty list of texts accepts any message. The texts may come in any order
    // but must share one event.
    bool all = true;
    for (const auto& t : texts) all = all && message.find(t) != std::string::npos;
    if (all) return true;
  }
  return false;
}

// The bodies of the pod creates from request number `since` on that `wanted` takes by path.
template <typename Wanted>
std::vector<json> podCreates(Simulator& sim, size_t since, Wanted wanted) {
  std::vector<json> out;
  const auto requests = sim.requests();
  for (size_t i = since; i < requests.size(); ++i) {
    const auto& r = requests[i];
    if (r.method == "POST" && wanted(r.path)) out.push_back(json::parse(r.body));
  }
  return out;
}

}  // namespace

bool waitEvent(Simulator& sim, const std::string& ns, const std::string& object,
               const std::string& reason, const std::vector<std::string>& texts,
               std::chrono::milliseconds timeout) {
  // The object passed to the predicate is ignored; each check lists the namespace's events anew,
  // so an event recorded before the call counts as well.
  return sim.waitFor(
      "events", ns, "", [&](const json&) { return hasEvent(sim, ns, object, reason, texts); },
      timeout);
}

std::vector<json> podsSent(Simulator& sim) {
  return podCreates(sim, 0, [](const std::string& path) { return path.ends_with("/pods"); });
}

std::vector<json> helperPodsSent(Simulator& sim, size_t since) {
  const std::string helperPods = std::string("/api/v1/namespaces/") + kHelperNamespace + "/pods";
  return podCreates(sim, since, [&](const std::string& path) { return path == helperPods; });
}

void expectNothingMade(Simulator& sim, const std::vector<std::string>& nodes) {
  EXPECT_TRUE(podsSent(sim).empty());
  EXPECT_TRUE(sim.list("persistentvolumes").empty());
  for (const std::string& node : nodes) {
    // Takes one look without waiting, and even an empty directory counts, so call it after
    // dirsmith has visibly acted and on nodes the test left untouched.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sim.nodeRoot(node))) {
      ADD_FAILURE() << "created on " << node << ": " << entry.path();
    }
  }
}

}  // namespace ds::e2e
