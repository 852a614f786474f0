// The deployment manifests on a simulated cluster (tools/simulator): every object kubectl renders
// from deploy/ and deploy/examples/ is accepted under strict field validation, and the real
// dirsmith binary, running as the manifests' service account with nothing but the rendered roles,
// provisions and deletes without one forbidden request. Real time, a few seconds per test.
//
// The tests need kubectl; where it is missing they are skipped with a message saying so.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/deploy/command.h"
#include "tests/e2e/dirsmith_process.h"
#include "tests/e2e/metrics_scrape.h"
#include "tools/simulator/pod_security.h"
#include "tools/simulator/simulator.h"

namespace ds::deploy_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::dirsmith::simulator::AuthMode;
using ::dirsmith::simulator::Simulator;
using ::dirsmith::simulator::SimulatorOptions;
using namespace std::chrono_literals;

const std::string kSourceDir = DIRSMITH_SOURCE_DIR;

std::string str(const YAML::Node& n) { return n && n.IsScalar() ? n.as<std::string>() : ""; }

std::string str(const json& j, const json::json_pointer& p) {
  return j.contains(p) && j.at(p).is_string() ? j.at(p).get<std::string>() : std::string();
}

struct Rendered {
  std::string file;  // the rendered text, as kubectl apply takes it
  std::string text;
  std::vector<YAML::Node> docs;
};

class OnSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveKubectl()) GTEST_SKIP() << "skipped: kubectl not found on PATH";
    SimulatorOptions o;
    o.nodes = {"node-a", "node-b"};
    o.podStartDelay = 20ms;
    o.podRunDelay = 20ms;
    o.podTerminationDelay = 20ms;
    o.volumeControllerDelay = 10ms;
    sim_ = std::make_unique<Simulator>(o);
    sim_->start();
  }

  // `kubectl kustomize DIR`, written to the state folder and parsed. With `components`, DIR with
  // those components added, through a kustomization in the state folder.
  Rendered render(const std::string& dir, const std::vector<std::string>& components = {}) {
    Rendered r;
    std::string target = kSourceDir + "/" + dir;
    if (!components.empty()) {
      target = (fs::path(sim_->stateDir()) / "overlay").string();
      fs::create_directories(target);
      std::ofstream out(target + "/kustomization.yaml");
      out << "apiVersion: kustomize.config.k8s.io/v1beta1\nkind: Kustomization\nresources:\n  - "
          << fs::relative(kSourceDir + "/" + dir, target).string() << "\ncomponents:\n";
      for (const auto& c : components) out << "  - " << fs::relative(kSourceDir + "/" + c, target).string() << "\n";
    }
    CommandResult c = run("kubectl kustomize " + shellQuote(target));
    EXPECT_EQ(c.exitStatus, 0) << describe(c);
    r.text = c.out;
    r.file = write(fs::path(dir).filename().string() + (components.empty() ? "" : "-with-components") + ".yaml",
                   r.text);
    for (const YAML::Node& doc : YAML::LoadAll(r.text)) {
      if (doc.IsMap()) r.docs.push_back(doc);
    }
    return r;
  }

  std::string write(const std::string& name, const std::string& text) {
    std::string path = (fs::path(sim_->stateDir()) / name).string();
    std::ofstream(path) << text;
    return path;
  }

  // kubectl with the simulator's admin credentials, validating fields on the server.
  CommandResult apply(const std::string& file) {
    return run("kubectl --kubeconfig " + shellQuote(sim_->kubeconfigPath(AuthMode::kToken)) + " --cache-dir " +
               shellQuote(sim_->stateDir() + "/kubectl-cache") + " apply --validate=strict -f " + shellQuote(file));
  }

  static const YAML::Node* only(const std::vector<YAML::Node>& docs, const std::string& kind) {
    const YAML::Node* found = nullptr;
    for (const auto& d : docs) {
      if (str(d["kind"]) != kind) continue;
      EXPECT_EQ(found, nullptr) << "more than one " << kind;
      found = &d;
    }
    EXPECT_NE(found, nullptr) << "no " << kind;
    return found;
  }

  std::unique_ptr<Simulator> sim_;
};

TEST_F(OnSimulator, EveryRenderedObjectIsAcceptedUnderStrictValidation) {
  size_t objects = 0;
  for (const std::string dir : {"deploy", "deploy/examples"}) {
    SCOPED_TRACE(dir);
    Rendered r = render(dir);
    ASSERT_FALSE(r.docs.empty());
    CommandResult applied = apply(r.file);
    ASSERT_EQ(applied.exitStatus, 0) << describe(applied) << applied.out;
    for (const auto& d : r.docs) {
      std::string kind = str(d["kind"]), ns = str(d["metadata"]["namespace"]), name = str(d["metadata"]["name"]);
      EXPECT_TRUE(sim_->get(kind, ns, name).ok()) << kind << " " << ns << "/" << name;
    }
    objects += r.docs.size();
  }
  // Each object was created once, with the server checking its fields strictly.
  size_t creates = 0;
  for (const auto& req : sim_->requests()) {
    if (req.method != "POST") continue;
    ++creates;
    EXPECT_NE(req.query.find("fieldValidation=Strict"), std::string::npos) << req.path;
    EXPECT_EQ(req.status, 201) << req.path << ": " << req.body;
  }
  EXPECT_EQ(creates, objects);
}

// Pod Security: the namespace lets helper pods in whatever the cluster's default level, and
// dirsmith's own pods keep within "restricted", so that they need none of that.
TEST_F(OnSimulator, NamespaceAdmitsHelperPodsAndTheDeploymentKeepsToRestricted) {
  Rendered r = render("deploy");
  CommandResult applied = apply(r.file);
  ASSERT_EQ(applied.exitStatus, 0) << describe(applied) << applied.out;
  const json ns = sim_->get("namespaces", "", "dirsmith").body;
  EXPECT_EQ(ns["metadata"]["labels"].value("pod-security.kubernetes.io/enforce", ""), "privileged");
  const json deployment = sim_->get("deployments", "dirsmith", "dirsmith").body;
  ASSERT_TRUE(deployment.is_object());
  EXPECT_EQ(dirsmith::simulator::podSecurityViolations(deployment["spec"]["template"]["spec"],
                                                       "restricted"),
            std::vector<std::string>{});
  // A helper pod of the kind dirsmith makes is admitted there.
  const json helper = json::parse(R"({"apiVersion": "v1", "kind": "Pod",
      "metadata": {"generateName": "dirsmith-node-a-", "namespace": "dirsmith"},
      "spec": {"restartPolicy": "Never",
               "containers": [{"name": "busybox", "image": "busybox:1.34.1",
                               "command": ["mkdir", "-p", "/var/lib/dirsmith/x"],
                               "securityContext": {"runAsUser": 0},
                               "volumeMounts": [{"name": "hostpath-pv-dir", "mountPath": "/var/lib/dirsmith"}]}],
               "volumes": [{"name": "hostpath-pv-dir",
                            "hostPath": {"path": "/var/lib/dirsmith", "type": "DirectoryOrCreate"}}]}})");
  EXPECT_TRUE(sim_->create(helper).ok());
}

// The base with the metrics component: its Service and the patched Deployment pass the same
// strict field validation.
TEST_F(OnSimulator, TheMetricsComponentIsAcceptedUnderStrictValidation) {
  Rendered r = render("deploy", {"deploy/components/metrics"});
  ASSERT_FALSE(r.docs.empty());
  CommandResult applied = apply(r.file);
  ASSERT_EQ(applied.exitStatus, 0) << describe(applied) << applied.out;
  for (const auto& d : r.docs) {
    std::string kind = str(d["kind"]), ns = str(d["metadata"]["namespace"]), name = str(d["metadata"]["name"]);
    EXPECT_TRUE(sim_->get(kind, ns, name).ok()) << kind << " " << ns << "/" << name;
  }
  EXPECT_TRUE(sim_->get("services", "dirsmith", "dirsmith-metrics").ok());
  size_t creates = 0;
  for (const auto& req : sim_->requests()) {
    if (req.method != "POST") continue;
    ++creates;
    EXPECT_NE(req.query.find("fieldValidation=Strict"), std::string::npos) << req.path;
    EXPECT_EQ(req.status, 201) << req.path << ": " << req.body;
  }
  EXPECT_EQ(creates, r.docs.size());
}

// One misspelled field in the rendered base (with `components` added), each on a cluster of its
// own.
struct Misspelling {
  std::string from, to;  // a unique part of the rendered text and its misspelling
  std::string resource, ns, name;
  std::string field;     // as the server names it
  std::vector<std::string> components = {};
};

// What CTest lists after each test's name.
void PrintTo(const Misspelling& m, std::ostream* os) { *os << m.field; }

class AMisspelledField : public OnSimulator, public ::testing::WithParamInterface<Misspelling> {};

TEST_P(AMisspelledField, IsRefused) {
  const Misspelling& c = GetParam();
  Rendered base = render("deploy", c.components);
  size_t at = base.text.find(c.from);
  ASSERT_NE(at, std::string::npos) << "the rendered text no longer has: " << c.from;
  ASSERT_EQ(base.text.find(c.from, at + 1), std::string::npos) << "more than one: " << c.from;
  std::string text = base.text;
  text.replace(at, c.from.size(), c.to);
  CommandResult applied = apply(write("misspelled.yaml", text));
  EXPECT_NE(applied.exitStatus, 0);
  EXPECT_NE(applied.err.find("strict decoding error: unknown field \"" + c.field + "\""), std::string::npos)
      << applied.err;
  EXPECT_FALSE(sim_->get(c.resource, c.ns, c.name).ok());
  // The rest of the base went in.
  EXPECT_TRUE(sim_->get("serviceaccounts", "dirsmith", "dirsmith").ok());
}

INSTANTIATE_TEST_SUITE_P(
    OnSimulator, AMisspelledField,
    ::testing::Values(Misspelling{"serviceAccountName: dirsmith", "serviceAcountName: dirsmith", "deployments",
                                  "dirsmith", "dirsmith", "spec.template.spec.serviceAcountName"},
                      Misspelling{"resourceNames:", "resourceName:", "roles", "dirsmith", "dirsmith",
                                  "rules[2].resourceName"},
                      Misspelling{"  kind: ClusterRole\n  name: dirsmith\n", "  kind: ClusterRole\n  nane: dirsmith\n",
                                  "clusterrolebindings", "", "dirsmith", "roleRef.nane"},
                      Misspelling{"targetPort: metrics", "targetPrt: metrics", "services", "dirsmith",
                                  "dirsmith-metrics", "spec.ports[0].targetPrt", {"deploy/components/metrics"}}),
    [](const ::testing::TestParamInfo<Misspelling>& info) { return info.param.resource; });

// dirsmith as the Deployment would run it: the service account's credentials, the environment of
// the rendered container, and the base and examples applied.
class DeployedDirsmith : public OnSimulator {
 protected:
  void SetUp() override {
    OnSimulator::SetUp();
    if (IsSkipped()) return;
    base_ = render("deploy", components_);
    for (const auto& file : {base_.file, render("deploy/examples").file}) {
      CommandResult applied = apply(file);
      ASSERT_EQ(applied.exitStatus, 0) << describe(applied);
    }
    const YAML::Node* account = only(base_.docs, "ServiceAccount");
    const YAML::Node* deployment = only(base_.docs, "Deployment");
    ASSERT_TRUE(account && deployment);
    ns_ = str((*deployment)["metadata"]["namespace"]);
    ASSERT_EQ(str((*deployment)["spec"]["template"]["spec"]["serviceAccountName"]), str((*account)["metadata"]["name"]));
    user_ = "system:serviceaccount:" + str((*account)["metadata"]["namespace"]) + ":" +
            str((*account)["metadata"]["name"]);
    kubeconfig_ = sim_->kubeconfigForServiceAccount(str((*account)["metadata"]["namespace"]),
                                                    str((*account)["metadata"]["name"]));
    // The container's environment: literal values, and the downward API for namespace and node.
    for (const auto& e : (*deployment)["spec"]["template"]["spec"]["containers"][0]["env"]) {
      std::string name = str(e["name"]);
      std::string field = e["valueFrom"] && e["valueFrom"]["fieldRef"] ? str(e["valueFrom"]["fieldRef"]["fieldPath"]) : "";
      if (e["value"]) env_[name] = str(e["value"]);
      if (field == "metadata.namespace") env_[name] = ns_;
      if (field == "spec.nodeName") env_[name] = "node-a";
    }
    ASSERT_FALSE(env_["PV_DIR"].empty());
  }

  std::unique_ptr<e2e::DirsmithProcess> start() {
    std::map<std::string, std::string> env = env_;
    env["KUBECONFIG"] = kubeconfig_;
    for (const char* unset : {"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT", "BUSYBOX_IMAGE",
                              "PV_RECLAIM_POLICY", "ALLOWED_PV_DIRS", "HELPER_IMAGE_PULL_SECRETS",
                              "HELPER_SELINUX_TYPE"}) {
      env.emplace(unset, "");
    }
    env["ASAN_OPTIONS"] = "detect_leaks=0";  // the process is killed, never exits cleanly
    return std::make_unique<e2e::DirsmithProcess>(DIRSMITH_BINARY, std::vector<std::string>{"-v=2"}, env,
                                                  sim_->stateDir() + "/dirsmith.log");
  }

  // The service account's requests that were refused, one per line.
  std::string refused() const {
    std::string out;
    for (const auto& r : sim_->requests()) {
      if (r.user == user_ && (r.status == 401 || r.status == 403)) {
        out += std::to_string(r.status) + " " + r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query) + "\n";
      }
    }
    return out;
  }

  json claim(const std::string& name, const std::string& cls) {
    return {{"apiVersion", "v1"},
            {"kind", "PersistentVolumeClaim"},
            {"metadata", {{"name", name}, {"namespace", "default"}}},
            {"spec", {{"accessModes", {"ReadWriteOnce"}},
                      {"storageClassName", cls},
                      {"resources", {{"requests", {{"storage", "1Gi"}}}}}}}};
  }

  std::string waitBound(const std::string& name, std::chrono::milliseconds timeout) {
    std::string volume;
    sim_->waitFor("persistentvolumeclaims", "default", name, [&](const json& c) {
      if (c.is_null() || str(c, "/status/phase"_json_pointer) != "Bound") return false;
      volume = str(c, "/spec/volumeName"_json_pointer);
      return true;
    }, timeout);
    return volume;
  }

  std::vector<std::string> components_;  // added to the base before it is applied
  Rendered base_;
  std::string ns_, user_, kubeconfig_;
  std::map<std::string, std::string> env_;
};

TEST_F(DeployedDirsmith, NeedsNoPermissionBeyondTheRenderedRoles) {
  ASSERT_TRUE(sim_->create(claim("scratch", "dirsmith-immediate")).ok());
  auto dirsmith = start();

  const std::string volume = waitBound("scratch", 30s);
  ASSERT_FALSE(volume.empty()) << refused() << dirsmith->log();
  json pv = sim_->get("persistentvolumes", "", volume).body;
  const std::string node =
      str(pv, "/spec/nodeAffinity/required/nodeSelectorTerms/0/matchExpressions/0/values/0"_json_pointer);
  const std::string dir = sim_->nodeRoot(node) + str(pv, "/spec/hostPath/path"_json_pointer);
  EXPECT_EQ(str(pv, "/spec/hostPath/path"_json_pointer).rfind(env_["PV_DIR"] + "/", 0), 0u);
  EXPECT_TRUE(fs::is_directory(dir)) << dir;
  // The example claim waits for its pod to be scheduled; provisioning it reads the chosen node.
  EXPECT_FALSE(waitBound("data", 30s).empty()) << refused() << dirsmith->log();

  ASSERT_TRUE(sim_->remove("persistentvolumeclaims", "default", "scratch").ok());
  EXPECT_TRUE(sim_->waitFor("persistentvolumes", "", volume, [](const json& v) { return v.is_null(); }, 30s))
      << refused() << dirsmith->log();
  EXPECT_FALSE(fs::exists(dir)) << dir;

  EXPECT_EQ(refused(), "");
  // Not vacuous: the requests were made, and as the service account.
  size_t asAccount = 0;
  for (const auto& r : sim_->requests()) asAccount += r.user == user_ ? 1 : 0;
  EXPECT_GT(asAccount, 10u);
  EXPECT_TRUE(dirsmith->running());
}

// The base with the metrics component: the same roles suffice, and the leader serves the counts
// of what it did.
class DeployedDirsmithWithMetrics : public DeployedDirsmith {
 protected:
  DeployedDirsmithWithMetrics() { components_ = {"deploy/components/metrics"}; }
};

TEST_F(DeployedDirsmithWithMetrics, ServesMetricsWithinTheRenderedRoles) {
  ASSERT_FALSE(env_["METRICS_ADDRESS"].empty()) << "the component sets METRICS_ADDRESS";
  // The manifest's port may be taken on this machine; a free loopback port stands in for it.
  const int port = e2e::freeLoopbackPort();
  env_["METRICS_ADDRESS"] = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(sim_->create(claim("scratch", "dirsmith-immediate")).ok());
  auto dirsmith = start();

  const std::string volume = waitBound("scratch", 30s);
  ASSERT_FALSE(volume.empty()) << refused() << dirsmith->log();
  ASSERT_TRUE(sim_->remove("persistentvolumeclaims", "default", "scratch").ok());
  ASSERT_TRUE(sim_->waitFor("persistentvolumes", "", volume, [](const json& v) { return v.is_null(); }, 30s))
      << refused() << dirsmith->log();

  const json cls = {{"class", "dirsmith-immediate"}};
  json samples;
  for (int attempt = 0; attempt < 50; ++attempt) {
    e2e::Scrape scrape = e2e::scrapeMetrics(port);
    ASSERT_EQ(scrape.status, 200) << dirsmith->log();
    samples = e2e::parseExposition(scrape.body);
    if (e2e::sampleValue(samples, "controller_persistentvolume_delete_total", cls) == 1) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(e2e::sampleValue(samples, "controller_persistentvolumeclaim_provision_total", cls), 1);
  EXPECT_EQ(e2e::sampleValue(samples, "controller_persistentvolume_delete_total", cls), 1);
  EXPECT_EQ(refused(), "");
  EXPECT_TRUE(dirsmith->running());
}

// The base with the many-claims component: the watched helper-pod wait and the other settings
// need nothing beyond the rendered roles, and the helper pods are watched, not polled.
class DeployedDirsmithWithManyClaims : public DeployedDirsmith {
 protected:
  DeployedDirsmithWithManyClaims() { components_ = {"deploy/components/many-claims"}; }
};

TEST_F(DeployedDirsmithWithManyClaims, WatchesHelperPodsWithinTheRenderedRoles) {
  ASSERT_EQ(env_["HELPER_POD_WAIT"], "watch") << "the component sets HELPER_POD_WAIT";
  ASSERT_TRUE(sim_->create(claim("scratch", "dirsmith-immediate")).ok());
  auto dirsmith = start();

  const std::string volume = waitBound("scratch", 30s);
  ASSERT_FALSE(volume.empty()) << refused() << dirsmith->log();
  ASSERT_TRUE(sim_->remove("persistentvolumeclaims", "default", "scratch").ok());
  EXPECT_TRUE(sim_->waitFor("persistentvolumes", "", volume, [](const json& v) { return v.is_null(); }, 30s))
      << refused() << dirsmith->log();

  EXPECT_EQ(refused(), "");
  size_t podWatches = 0;
  for (const auto& r : sim_->requests()) {
    if (r.user == user_ && r.method == "GET" && r.path == "/api/v1/namespaces/" + ns_ + "/pods" &&
        r.query.find("watch=1") != std::string::npos && r.status == 200) {
      ++podWatches;
    }
  }
  EXPECT_GE(podWatches, 1u);
  EXPECT_TRUE(dirsmith->running());
}

// The base with the node-loss recovery component: the rendered roles let dirsmith watch the nodes
// and delete the claim of a volume whose node is gone, and the volume then goes without a helper
// pod.
class DeployedDirsmithWithNodeLossRecovery : public DeployedDirsmith {
 protected:
  DeployedDirsmithWithNodeLossRecovery() { components_ = {"deploy/components/node-loss-recovery"}; }
};

TEST_F(DeployedDirsmithWithNodeLossRecovery, GivesUpAGoneNodesVolumeWithinTheRenderedRoles) {
  ASSERT_FALSE(env_["NODE_LOSS_GRACE_SECONDS"].empty()) << "the component sets the grace";
  env_["NODE_LOSS_GRACE_SECONDS"] = "1";  // the component's minutes stand for a second here
  ASSERT_TRUE(sim_->create(claim("scratch", "dirsmith-immediate")).ok());
  auto dirsmith = start();
  const std::string volume = waitBound("scratch", 30s);
  ASSERT_FALSE(volume.empty()) << refused() << dirsmith->log();
  const std::string node = str(sim_->get("persistentvolumes", "", volume).body,
                               "/spec/nodeAffinity/required/nodeSelectorTerms/0/matchExpressions/0/values/0"_json_pointer);
  const size_t before = sim_->requests().size();

  ASSERT_TRUE(sim_->remove("nodes", "", node).ok());
  EXPECT_TRUE(sim_->waitFor("persistentvolumeclaims", "default", "scratch", [](const json& c) { return c.is_null(); }, 30s))
      << refused() << dirsmith->log();
  EXPECT_TRUE(sim_->waitFor("persistentvolumes", "", volume, [](const json& v) { return v.is_null(); }, 30s))
      << refused() << dirsmith->log();
  auto requests = sim_->requests();
  for (size_t i = before; i < requests.size(); ++i) {
    EXPECT_FALSE(requests[i].method == "POST" && requests[i].path.find("/pods") != std::string::npos)
        << "a helper pod after the node went: " << requests[i].body;
  }
  EXPECT_EQ(refused(), "");
  EXPECT_TRUE(dirsmith->running());
}

// One verb taken from a rendered role is missed at once: the request needing it is refused.
struct MissingVerb {
  std::string resource;  // "roles" or "clusterroles"
  bool inDeployNamespace;
  std::string ruleResource, verb;
  std::string refusedLine;  // a substring of refused()
};

void PrintTo(const MissingVerb& m, std::ostream* os) { *os << m.verb << " " << m.ruleResource; }

class WithoutOneVerb : public DeployedDirsmith, public ::testing::WithParamInterface<MissingVerb> {};

TEST_P(WithoutOneVerb, IsRefused) {
  const MissingVerb& m = GetParam();
  std::string roleNs = m.inDeployNamespace ? ns_ : "";
  json role = sim_->get(m.resource, roleNs, "dirsmith").body;
  bool removed = false;
  for (auto& rule : role["rules"]) {
    if (rule["resources"] != json::array({m.ruleResource})) continue;
    auto& verbs = rule["verbs"];
    for (auto it = verbs.begin(); it != verbs.end(); ++it) {
      if (*it == m.verb) {
        verbs.erase(it);
        removed = true;
        break;
      }
    }
  }
  ASSERT_TRUE(removed) << role.dump();
  ASSERT_TRUE(sim_->update(role).ok());
  ASSERT_TRUE(sim_->create(claim("scratch", "dirsmith-immediate")).ok());

  auto dirsmith = start();
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (refused().find(m.refusedLine) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(refused().find(m.refusedLine), std::string::npos) << refused() << dirsmith->log();
  EXPECT_TRUE(waitBound("scratch", 0ms).empty());
}

INSTANTIATE_TEST_SUITE_P(
    DeployedDirsmith, WithoutOneVerb,
    ::testing::Values(MissingVerb{"roles", true, "pods", "create", "403 POST /api/v1/namespaces/dirsmith/pods"},
                      MissingVerb{"clusterroles", false, "storageclasses", "list",
                                  "403 GET /apis/storage.k8s.io/v1/storageclasses"}),
    [](const ::testing::TestParamInfo<MissingVerb>& info) {
      return info.param.ruleResource + "_" + info.param.verb;
    });

}  // namespace
}  // namespace ds::deploy_test
