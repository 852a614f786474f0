// Checks of the deployment manifests as kubectl renders them (`kubectl kustomize deploy`), of the
// example manifests, and of the shell scripts' syntax.
//
// The manifests tests need kubectl; where it is missing they are skipped with a message saying so.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "dirsmith/metrics_address.h"
#include "dirsmith/node_watch.h"
#include "dirsmith/throughput_settings.h"
#include "tests/deploy/command.h"

namespace {

namespace fs = std::filesystem;
using namespace ds::deploy_test;

// Comes from a macro the build must define as a string. Paths into the source tree are made by
// appending to it, so it carries no trailing slash of its own need.
const std::string kSourceDir = DIRSMITH_SOURCE_DIR;
constexpr const char* kNamespace = "dirsmith";
// Name of the Endpoints object used as the lock. NamedRulesCoverOnlyTheLock compares resourceNames
// with it, so a renamed lock has to change here and in the Role together.
constexpr const char* kLockName = "dirsmith.io-hostpath";

// Outcome of one render. The documents are filled only when kubectl exits with 0 and its output
// parses; after a failure of either step docs stays empty, so callers look at the exit status and
// parseError first.
struct Rendered {
  CommandResult command;
  std::vector<YAML::Node> docs;
  // Text of the YAML exception, empty when parsing succeeded or was never reached.
  std::string parseError;
};

// Renders `dir` of the source tree; with `components`, a kustomization in a temporary folder that
// takes `dir` as its resource and adds those components (kustomize wants relative paths there).
Rendered render(const std::string& dir, const std::vector<std::string>& components = {}) {
  // Starts with exit status -1 from CommandResult, so an early return already reads as a failed
  // command.
  Rendered r;
  std::string target = kSourceDir + "/" + dir;
  std::string overlay;
  if (!components.empty()) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/dirsmith-overlay.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return r;
    overlay = target = tmpl;
    // The stream lives only inside this block. Its destructor flushes and closes the file, which
    // must happen before kubectl reads it below.
    std::ofstream out(overlay + "/kustomization.yaml");
    // With a source tree at /src and the overlay at /tmp/dirsmith-overlay.ab12cd, the resource for
    // deploy is written as ../../src/deploy.
    out << "apiVersion: kustomize.config.k8s.io/v1beta1\nkind: Kustomization\nresources:\n  - "
        << fs::relative(kSourceDir + "/" + dir, overlay).string() << "\ncomponents:\n";
    for (const auto& c : components) {
      out << "  - " << fs::relative(kSourceDir + "/" + c, overlay).string() << "\n";
    }
  }
  r.command = run("kubectl kustomize " + shellQuote(target));
  // Removed before the exit status is looked at, so a failed render leaves no folder behind
  // either.
  if (!overlay.empty()) fs::remove_all(overlay);
  if (r.command.exitStatus != 0) return r;
  try {
    // LoadAll parses the whole stream before the loop starts, so a syntax error in a late document
    // leaves docs empty rather than half filled. Empty documents between separators are not maps
    // and are dropped.
    for (const YAML::Node& doc : YAML::LoadAll(r.command.out)) {
      if (doc.IsMap()) r.docs.push_back(doc);
    }
  } catch (const YAML::Exception& e) {
    r.parseError = e.what();
  }
  return r;
}

// Text of a scalar, or an empty string for a missing, null or structured node. Numbers and
// booleans come back as written, so replicas: 2 compares equal to "2", and a comparison with ""
// tests for absence.
std::string str(const YAML::Node& n) { return n && n.IsScalar() ? n.as<std::string>() : ""; }

// A missing field or one that is not a sequence gives an empty list. An item that is not a scalar
// becomes "" instead of being dropped, so the length stays that of the sequence.
std::vector<std::string> strings(const YAML::Node& n) {
  std::vector<std::string> out;
  if (n && n.IsSequence()) {
    for (const auto& item : n) out.push_back(str(item));
  }
  return out;
}

// Documents of one kind, in render order.
std::vector<YAML::Node> ofKind(const std::vector<YAML::Node>& docs, const std::string& kind) {
  std::vector<YAML::Node> out;
  for (const auto& d : docs) {
    if (str(d["kind"]) == kind) out.push_back(d);
  }
  return out;
}

// Role kind, API group and resource of RBAC rules.
using RbacKey = std::tuple<std::string, std::string, std::string>;

// What an operator may deploy: the base alone, or with one of its components. Every test of the
// base holds for each of them.
using RbacKey = std::tuple<std::string, std::string, std::string>;  // role kind, group, resource

// One parameter of the BaseManifests suite. The name serves twice, as the suffix of the test's
// name and as the key of the render cache, so it must be unique and hold only letters, digits and
// underscores.
struct Variant {
  std::string name;
  std::vector<std::string> components;
  // A multiset, so that an object rendered twice differs from one rendered once.
  std::multiset<std::string> extraObjects;  // beyond the base's, as "Kind namespace/name"
  // Merged into the expected verbs by RbacVerbsAreExactlyThoseTheProgramUses. The default lets a
  // variant that grants nothing more leave it out.
  std::map<RbacKey, std::set<std::string>> extraVerbs = {};  // beyond the base's
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// struct would be shown as raw bytes.
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

// With no components render makes no overlay and points kubectl at the deploy folder itself.
const Variant kBase{"base", {}, {}};
const Variant kWithMetrics{"metrics", {"deploy/components/metrics"}, {"Service dirsmith/dirsmith-metrics"}};
// Adds no object, only a verb: the expected set for persistentvolumeclaims grows from get, list,
// watch, update to those four and delete.
const Variant kWithNodeLossRecovery{"node_loss_recovery",
                                    {"deploy/components/node-loss-recovery"},
                                    {},
                                    {{{"ClusterRole", "", "persistentvolumeclaims"}, {"delete"}}}};
// HELPER_POD_WAIT=watch lists and watches the helper pods.
const Variant kWithManyClaims{"many_claims",
                              {"deploy/components/many-claims"},
                              {},
                              {{{"Role", "", "pods"}, {"list", "watch"}}}};

// Each variant is rendered once per test program.
const Rendered& renderVariant(const Variant& v) {
  // References to elements of a std::map stay valid while others are inserted, so the returned
  // reference and the fixture's pointer hold until the program ends. A failed render is cached
  // too, and each test of that variant then reports the same failure.
  static std::map<std::string, Rendered> cache;
  auto it = cache.find(v.name);
  if (it == cache.end()) it = cache.emplace(v.name, render("deploy", v.components)).first;
  return it->second;
}

// Fixture for the checks that hold for each variant. A skip or a failed assertion in SetUp keeps
// the test body from running, so bodies may use docs() without checking rendered_.
class BaseManifests : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    if (!haveKubectl()) GTEST_SKIP() << "skipped: kubectl not found on PATH";
    // Points into the cache of renderVariant; the fixture does not own it.
    rendered_ = &renderVariant(GetParam());
    ASSERT_EQ(rendered_->command.exitStatus, 0) << describe(rendered_->command);
    ASSERT_EQ(rendered_->parseError, "");
  }
  const std::vector<YAML::Node>& docs() const { return rendered_->docs; }

  // The single object of a kind. A wrong count is a non-fatal failure: with several the first is
  // returned, with none a null node, on which further lookups give empty strings, so the test goes
  // on and reports its other mismatches too.
  YAML::Node only(const std::string& kind) const {
    auto found = ofKind(docs(), kind);
    EXPECT_EQ(found.size(), 1u) << "number of " << kind << " objects";
    return found.empty() ? YAML::Node() : found.front();
  }
  // The Deployment's one container, with the same approach as only(): a different count is
  // reported, and a null node stands in when there is none.
  YAML::Node container() const {
    YAML::Node containers = only("Deployment")["spec"]["template"]["spec"]["containers"];
    EXPECT_TRUE(containers.IsSequence() && containers.size() == 1) << "one container";
    return containers.IsSequence() && containers.size() > 0 ? containers[0] : YAML::Node();
  }

  const Rendered* rendered_ = nullptr;
};

// The last argument turns the variant's name into the suffix, giving names such as
// Deploy/BaseManifests.ContainerIsHardened/many_claims, which can be used in a test filter.
INSTANTIATE_TEST_SUITE_P(Deploy, BaseManifests,
                         ::testing::Values(kBase, kWithMetrics, kWithNodeLossRecovery,
                                           kWithManyClaims),
                         [](const ::testing::TestParamInfo<Variant>& info) { return info.param.name; });

TEST_P(BaseManifests, RendersExactlyTheExpectedObjects) {
  std::multiset<std::string> got;
  for (const auto& d : docs()) {
    std::string ns = str(d["metadata"]["namespace"]);
    // A cluster-scoped object has no namespace and is written without the slash: "ClusterRole
    // dirsmith" against "Role dirsmith/dirsmith".
    got.insert(str(d["kind"]) + " " + (ns.empty() ? "" : ns + "/") + str(d["metadata"]["name"]));
  }
  // The ConfigMap's name carries a content hash; compare its prefix.
  std::multiset<std::string> normalized;
  // Taken by value because elements of a set are const and the ConfigMap's entry is rewritten. The
  // normalized strings go into a second multiset so that duplicates still count.
  for (std::string s : got) {
    // "ConfigMap dirsmith/dirsmith-config-abc123" becomes "ConfigMap
    // dirsmith/dirsmith-config-<hash>". A ConfigMap with another prefix keeps its name and shows
    // up as a difference.
    if (s.rfind("ConfigMap dirsmith/dirsmith-config-", 0) == 0) s = "ConfigMap dirsmith/dirsmith-config-<hash>";
    normalized.insert(s);
  }
  const std::multiset<std::string> want = {
      "Namespace dirsmith",
      "ServiceAccount dirsmith/dirsmith",
      "ClusterRole dirsmith",
      "ClusterRoleBinding dirsmith",
      "Role dirsmith/dirsmith",
      "RoleBinding dirsmith/dirsmith",
      "ConfigMap dirsmith/dirsmith-config-<hash>",
      "Deployment dirsmith/dirsmith",
  };
  std::multiset<std::string> wantAll = want;
  // For the metrics variant this adds "Service dirsmith/dirsmith-metrics" to the eight objects of
  // the base, nine in all.
  wantAll.insert(GetParam().extraObjects.begin(), GetParam().extraObjects.end());
  EXPECT_EQ(normalized, wantAll);
}

TEST_P(BaseManifests, NoRbacRuleUsesAWildcard) {
  for (const std::string kind : {"ClusterRole", "Role"}) {
    for (const auto& role : ofKind(docs(), kind)) {
      for (const auto& rule : role["rules"]) {
        for (const char* field : {"apiGroups", "resources", "verbs", "resourceNames", "nonResourceURLs"}) {
          for (const auto& v : strings(rule[field])) {
            EXPECT_EQ(v.find('*'), std::string::npos) << kind << " rule " << field << ": " << v;
          }
        }
        // Stricter than the wildcard check: the mere presence of the field fails, whatever it
        // lists.
        EXPECT_FALSE(rule["nonResourceURLs"]) << kind << " grants non-resource URLs";
      }
    }
  }
}

// Exactly the calls the program makes: per role kind, API group and resource, the union of the
// verbs of all rules. Anything more, less or elsewhere is a finding.
TEST_P(BaseManifests, RbacVerbsAreExactlyThoseTheProgramUses) {
  using Key = RbacKey;
  // A verb the program starts or stops needing has to be changed both here and in the manifests.
  // One that only a component needs belongs in that variant's extraVerbs instead.
  std::map<Key, std::set<std::string>> want = {
      {{"ClusterRole", "", "persistentvolumes"}, {"get", "list", "watch", "create", "delete"}},
      {{"ClusterRole", "", "persistentvolumeclaims"}, {"get", "list", "watch", "update"}},
      {{"ClusterRole", "storage.k8s.io", "storageclasses"}, {"get", "list", "watch"}},
      {{"ClusterRole", "", "events"}, {"create", "patch", "update"}},
      {{"ClusterRole", "", "nodes"}, {"get", "list", "watch"}},
      {{"Role", "", "pods"}, {"get", "create", "delete"}},
      {{"Role", "", "endpoints"}, {"get", "create", "update"}},
  };
  // operator[] creates the entry when the base has none, so a component may also bring a resource
  // the base does not touch.
  for (const auto& [key, verbs] : GetParam().extraVerbs) want[key].insert(verbs.begin(), verbs.end());
  std::map<Key, std::set<std::string>> got;
  for (const std::string kind : {"ClusterRole", "Role"}) {
    for (const auto& role : ofKind(docs(), kind)) {
      for (const auto& rule : role["rules"]) {
        for (const auto& group : strings(rule["apiGroups"])) {
          for (const auto& resource : strings(rule["resources"])) {
            // Rules for the same key add up. For endpoints, a rule limited by name with get and
            // update and one without a name with create together give the three expected verbs;
            // NamedRulesCoverOnlyTheLock checks how they are split.
            for (const auto& verb : strings(rule["verbs"])) got[{kind, group, resource}].insert(verb);
          }
        }
      }
    }
  }
  // Comparing whole maps catches both directions: a missing verb and an additional one, and
  // likewise whole resources.
  EXPECT_EQ(got, want);
}

// Rules limited by name may name only the lock, and may not carry "create": the authorizer sees
// no name on a create, so such a rule would never allow the lock to be made.
TEST_P(BaseManifests, NamedRulesCoverOnlyTheLock) {
  // Records that a rule limited by name was met. Without it, manifests with no such rule would
  // pass, since the loop would have nothing to check.
  bool lockGetUpdateNamed = false;
  for (const std::string kind : {"ClusterRole", "Role"}) {
    for (const auto& role : ofKind(docs(), kind)) {
      for (const auto& rule : role["rules"]) {
        auto names = strings(rule["resourceNames"]);
        // No resourceNames means that the rule covers all objects of its resources; such rules are
        // outside this test.
        if (names.empty()) continue;
        EXPECT_EQ(kind, "Role");
        // The whole list is compared, so a second name beside the lock fails.
        EXPECT_EQ(names, std::vector<std::string>{kLockName});
        EXPECT_EQ(strings(rule["resources"]), std::vector<std::string>{"endpoints"});
        auto verbs = strings(rule["verbs"]);
        EXPECT_EQ(std::set<std::string>(verbs.begin(), verbs.end()).count("create"), 0u);
        lockGetUpdateNamed = true;
      }
    }
  }
  EXPECT_TRUE(lockGetUpdateNamed) << "get and update of the lock are expected to be limited to its name";
}

TEST_P(BaseManifests, RolesAreBoundToTheServiceAccountTheDeploymentUses) {
  // One row per binding. The namespace is empty for the cluster-wide pair, which is what str gives
  // for objects without one.
  struct Case {
    std::string bindingKind, roleKind, bindingNamespace;
  };
  for (const Case& c : {Case{"ClusterRoleBinding", "ClusterRole", ""}, Case{"RoleBinding", "Role", kNamespace}}) {
    SCOPED_TRACE(c.bindingKind);
    YAML::Node binding = only(c.bindingKind);
    YAML::Node role = only(c.roleKind);
    EXPECT_EQ(str(binding["metadata"]["namespace"]), c.bindingNamespace);
    EXPECT_EQ(str(role["metadata"]["namespace"]), c.bindingNamespace);
    EXPECT_EQ(str(binding["roleRef"]["kind"]), c.roleKind);
    EXPECT_EQ(str(binding["roleRef"]["apiGroup"]), "rbac.authorization.k8s.io");
    EXPECT_EQ(str(binding["roleRef"]["name"]), str(role["metadata"]["name"]));
    // Fatal, unlike the checks above, because the subject is indexed below. Exactly one subject
    // also means that nobody else receives the role.
    ASSERT_TRUE(binding["subjects"].IsSequence());
    ASSERT_EQ(binding["subjects"].size(), 1u);
    YAML::Node subject = binding["subjects"][0];
    EXPECT_EQ(str(subject["kind"]), "ServiceAccount");
    // Compared with the rendered ServiceAccount instead of a literal, so the binding, the account
    // and the Deployment must agree even if the account is renamed.
    EXPECT_EQ(str(subject["name"]), str(only("ServiceAccount")["metadata"]["name"]));
    EXPECT_EQ(str(subject["namespace"]), kNamespace);
  }
  EXPECT_EQ(str(only("Deployment")["spec"]["template"]["spec"]["serviceAccountName"]),
            str(only("ServiceAccount")["metadata"]["name"]));
  EXPECT_EQ(str(only("ServiceAccount")["metadata"]["namespace"]), kNamespace);
}

TEST_P(BaseManifests, DeploymentRunsTwoCopiesOfTheReleasedImage) {
  YAML::Node dep = only("Deployment");
  EXPECT_EQ(str(dep["metadata"]["namespace"]), kNamespace);
  EXPECT_EQ(str(dep["spec"]["replicas"]), "2");
  EXPECT_EQ(str(container()["image"]), "dirsmith:0.1.0");
  // The selector must pick the template's pods.
  YAML::Node labels = dep["spec"]["template"]["metadata"]["labels"];
  // Only the selector's labels are looked up, so the template may carry more. Kubernetes refuses a
  // Deployment whose selector does not match its own template.
  for (const auto& kv : dep["spec"]["selector"]["matchLabels"]) {
    EXPECT_EQ(str(labels[kv.first.as<std::string>()]), str(kv.second)) << kv.first.as<std::string>();
  }
}

TEST_P(BaseManifests, ContainerIsHardened) {
  YAML::Node podSpec = only("Deployment")["spec"]["template"]["spec"];
  YAML::Node pod = podSpec["securityContext"];
  YAML::Node sc = container()["securityContext"];
  // Container-level settings win over the pod's; each must hold at the container or come from the
  // pod without a container override.
  auto effective = [&](const std::string& field) { return sc[field] ? sc[field] : pod[field]; };
  struct Want {
    std::string field, value;
  };
  for (const Want& w : {Want{"runAsNonRoot", "true"}, Want{"runAsUser", "65532"}}) {
    EXPECT_EQ(str(effective(w.field)), w.value) << w.field;
  }
  EXPECT_EQ(str(effective("seccompProfile")["type"]), "RuntimeDefault");
  // This field and those down to capabilities exist only in a container's security context, so
  // they are read from there without the pod as a fallback.
  EXPECT_EQ(str(sc["allowPrivilegeEscalation"]), "false");
  EXPECT_EQ(str(sc["readOnlyRootFilesystem"]), "true");
  // Absent and "false" are both accepted, as Kubernetes defaults to an unprivileged container. The
  // host fields below are treated alike.
  EXPECT_NE(str(sc["privileged"]), "true");
  EXPECT_EQ(strings(sc["capabilities"]["drop"]), std::vector<std::string>{"ALL"});
  EXPECT_FALSE(sc["capabilities"]["add"]) << "no capability may be added";
  for (const char* hostField : {"hostNetwork", "hostPID", "hostIPC"}) {
    EXPECT_NE(str(podSpec[hostField]), "true") << hostField;
  }
  for (const auto& v : podSpec["volumes"]) {
    EXPECT_FALSE(v["hostPath"]) << "the provisioner itself mounts nothing from the node";
  }
  YAML::Node res = container()["resources"];
  for (const char* bound : {"requests", "limits"}) {
    for (const char* what : {"cpu", "memory"}) {
      // str gives "" for a missing entry, so this only requires that each of the four values is
      // set, not how large it is.
      EXPECT_NE(str(res[bound][what]), "") << bound << "." << what;
    }
  }
}

TEST_P(BaseManifests, EnvironmentIsWired) {
  std::map<std::string, YAML::Node> env;
  // The loop's element type is an iterator value, so it is converted to a plain node for the map.
  // If a name occurred twice, emplace would keep the first entry.
  for (const auto& e : container()["env"]) env.emplace(str(e["name"]), YAML::Node(e));

  struct FieldCase {
    std::string name, fieldPath;
  };
  for (const FieldCase& c : {FieldCase{"NAMESPACE", "metadata.namespace"}, FieldCase{"POD_NAMESPACE", "metadata.namespace"},
                             FieldCase{"NODE_NAME", "spec.nodeName"}}) {
    // Fatal because env.at below throws for a missing name, which would hide which variable was
    // absent.
    ASSERT_TRUE(env.count(c.name)) << c.name;
    EXPECT_EQ(str(env.at(c.name)["valueFrom"]["fieldRef"]["fieldPath"]), c.fieldPath) << c.name;
  }
  ASSERT_TRUE(env.count("PV_DIR"));
  EXPECT_EQ(str(env.at("PV_DIR")["value"]), "/var/lib/dirsmith");

  // The optional settings come from the generated ConfigMap and may be absent from it.
  std::string configMap = str(only("ConfigMap")["metadata"]["name"]);
  for (const std::string name : {"BUSYBOX_IMAGE", "PV_RECLAIM_POLICY", "ALLOWED_PV_DIRS",
                                 "HELPER_IMAGE_PULL_SECRETS", "HELPER_SELINUX_TYPE"}) {
    ASSERT_TRUE(env.count(name)) << name;
    YAML::Node ref = env.at(name)["valueFrom"]["configMapKeyRef"];
    EXPECT_EQ(str(ref["name"]), configMap) << name;
    EXPECT_EQ(str(ref["key"]), name);
    // Without optional, a key missing from the ConfigMap would keep the container from starting.
    EXPECT_EQ(str(ref["optional"]), "true") << name;
  }
  EXPECT_FALSE(env.count("KUBECONFIG")) << "in a cluster dirsmith uses its service account";
}

TEST_P(BaseManifests, ExamplesAreNotPartOfTheBase) {
  EXPECT_TRUE(ofKind(docs(), "StorageClass").empty());
  EXPECT_TRUE(ofKind(docs(), "PersistentVolumeClaim").empty());
  EXPECT_TRUE(ofKind(docs(), "Pod").empty());
}

// The metrics component: the listen address, the container port, the Service and its scrape
// annotations agree with one another.
TEST(MetricsComponent, AddressPortServiceAndAnnotationsAgree) {
  if (!haveKubectl()) GTEST_SKIP() << "skipped: kubectl not found on PATH";
  const Rendered& r = renderVariant(kWithMetrics);
  ASSERT_EQ(r.command.exitStatus, 0) << describe(r.command);
  auto deployments = ofKind(r.docs, "Deployment");
  auto services = ofKind(r.docs, "Service");
  ASSERT_EQ(deployments.size(), 1u);
  ASSERT_EQ(services.size(), 1u);
  YAML::Node pod = deployments[0]["spec"]["template"];
  YAML::Node container = pod["spec"]["containers"][0];
  YAML::Node service = services[0];

  // Stays empty if the variable is missing. The port taken from it is then the reference for the
  // container port and the scrape annotation, so those values are compared with the setting and
  // not with a number written here.
  std::string address;
  for (const auto& e : container["env"]) {
    if (str(e["name"]) == "METRICS_ADDRESS") address = str(e["value"]);
  }
  ds::Result<ds::dirsmith::MetricsEndpoint> endpoint = ds::dirsmith::parseMetricsAddress(address);
  ASSERT_TRUE(endpoint.ok()) << address << ": " << endpoint.error().message();
  // Successful parsing is not enough: port 0 would stop the test here, before it is compared with
  // the ports below.
  ASSERT_GT(endpoint->port, 0) << "METRICS_ADDRESS must be set";
  // Reachable from the Service: every address of the pod, not loopback.
  EXPECT_EQ(endpoint->address, "0.0.0.0");
  const std::string port = std::to_string(endpoint->port);

  ASSERT_TRUE(container["ports"].IsSequence() && container["ports"].size() == 1);
  YAML::Node containerPort = container["ports"][0];
  EXPECT_EQ(str(containerPort["containerPort"]), port);
  EXPECT_EQ(str(containerPort["protocol"]), "TCP");

  EXPECT_EQ(str(service["metadata"]["namespace"]), str(deployments[0]["metadata"]["namespace"]));
  ASSERT_TRUE(service["spec"]["selector"].IsMap());
  // A Service selects pods that carry all labels of its selector; further labels on the pod do not
  // matter.
  for (const auto& kv : service["spec"]["selector"]) {
    EXPECT_EQ(str(pod["metadata"]["labels"][kv.first.as<std::string>()]), str(kv.second))
        << "the Service must select the Deployment's pods: " << kv.first.as<std::string>();
  }
  ASSERT_TRUE(service["spec"]["ports"].IsSequence() && service["spec"]["ports"].size() == 1);
  // Kubernetes lets targetPort be the name of a container port or its number, and either form is
  // accepted here.
  std::string target = str(service["spec"]["ports"][0]["targetPort"]);
  EXPECT_TRUE(target == str(containerPort["name"]) || target == port) << target;

  YAML::Node annotations = service["metadata"]["annotations"];
  EXPECT_EQ(str(annotations["prometheus.io/scrape"]), "true");
  EXPECT_EQ(str(annotations["prometheus.io/port"]), port);
  EXPECT_EQ(str(annotations["prometheus.io/path"]), "/metrics");
}

TEST(MetricsComponent, TheBaseAloneHasNoListener) {
  if (!haveKubectl()) GTEST_SKIP() << "skipped: kubectl not found on PATH";
  const Rendered& r = renderVariant(kBase);
  ASSERT_EQ(r.command.exitStatus, 0) << describe(r.command);
  EXPECT_TRUE(ofKind(r.docs, "Service").empty());
  for (const auto& d : ofKind(r.docs, "Deployment")) {
    for (const auto& c : d["spec"]["template"]["spec"]["containers"]) {
      // Fails on the presence of the field, even with an empty list.
      EXPECT_FALSE(c["ports"]) << "no container port in the base";
      for (const auto& e : c["env"]) EXPECT_NE(str(e["name"]), "METRICS_ADDRESS");
    }
  }
}

// The many-claims component: its settings are ones the program accepts, with the watched
// helper-pod wait, and the base alone sets none of them.
TEST(ManyClaimsComponent, SettingsAreAcceptedAndOnlyTheComponentSetsThem) {
  if (!haveKubectl()) GTEST_SKIP() << "skipped: kubectl not found on PATH";
  // Names and literal values of the first container's environment. A variable filled through
  // valueFrom has no literal value and maps to "", but its name is still there.
  auto envOf = [](const Rendered& r) {
    std::map<std::string, std::string> env;
    for (const auto& d : ofKind(r.docs, "Deployment")) {
      for (const auto& e : d["spec"]["template"]["spec"]["containers"][0]["env"]) {
        env[str(e["name"])] = str(e["value"]);
      }
    }
    return env;
  };
  const Rendered& with = renderVariant(kWithManyClaims);
  ASSERT_EQ(with.command.exitStatus, 0) << describe(with.command);
  const auto env = envOf(with);
  // The program's own reader runs on the rendered values through a lookup function, with ""
  // standing for an unset variable. A value the program would refuse therefore fails here instead
  // of at startup in a cluster.
  auto settings = ds::dirsmith::readThroughputSettings([&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
  ASSERT_TRUE(settings.ok()) << settings.error().message();
  EXPECT_EQ(settings->workerThreads, 16);
  EXPECT_EQ(settings->apiQps, 50);
  EXPECT_EQ(settings->apiBurst, 100);
  EXPECT_EQ(settings->helperPodWait, ds::dirsmith::HelperPodWait::kWatch);

  const Rendered& base = renderVariant(kBase);
  ASSERT_EQ(base.command.exitStatus, 0) << describe(base.command);
  for (const char* name : {"WORKER_THREADS", "KUBE_API_QPS", "KUBE_API_BURST", "HELPER_POD_WAIT"}) {
    // Tests for the name, not the value, so a setting supplied through valueFrom would be noticed
    // as well.
    EXPECT_FALSE(envOf(base).count(name)) << name;
  }
}

// The recovery component: a grace dirsmith accepts, and the claim deletion it needs; the base
// alone leaves the recovery off.
TEST(NodeLossRecoveryComponent, SetsAGraceTheProgramAccepts) {
  if (!haveKubectl()) GTEST_SKIP() << "skipped: kubectl not found on PATH";
  // Pointers to the constants, so that the comparison with &kBase below tells the two variants
  // apart by identity.
  for (const Variant* v : {&kBase, &kWithNodeLossRecovery}) {
    SCOPED_TRACE(v->name);
    const Rendered& r = renderVariant(*v);
    ASSERT_EQ(r.command.exitStatus, 0) << describe(r.command);
    std::vector<std::string> graces;
    for (const auto& d : ofKind(r.docs, "Deployment")) {
      for (const auto& c : d["spec"]["template"]["spec"]["containers"]) {
        for (const auto& e : c["env"]) {
          // Collected in a list, so a variable set twice is seen as two entries and not silently
          // merged.
          if (str(e["name"]) == "NODE_LOSS_GRACE_SECONDS") graces.push_back(str(e["value"]));
        }
      }
    }
    if (v == &kBase) {
      EXPECT_TRUE(graces.empty());
      continue;
    }
    ASSERT_EQ(graces.size(), 1u);
    ds::Result<ds::Duration> grace = ds::dirsmith::parseNodeLossGrace(graces[0]);
    ASSERT_TRUE(grace.ok()) << graces[0] << ": " << grace.error().message();
    // A grace that parses but is zero fails here, since the component exists to turn the recovery
    // on.
    EXPECT_GT(*grace, ds::Duration::zero()) << "the component must switch the recovery on";
  }
}

TEST(ExampleManifests, ClassesClaimAndConsumer) {
  if (!haveKubectl()) GTEST_SKIP() << "skipped: kubectl not found on PATH";
  // Rendered directly, not through renderVariant, whose cache covers only the deploy folder and
  // its components.
  Rendered r = render("deploy/examples");
  ASSERT_EQ(r.command.exitStatus, 0) << describe(r.command);
  ASSERT_EQ(r.parseError, "");

  std::map<std::string, std::string> modes, pvDirs;
  for (const auto& sc : ofKind(r.docs, "StorageClass")) {
    std::string name = str(sc["metadata"]["name"]);
    EXPECT_EQ(str(sc["provisioner"]), "dirsmith.io/hostpath") << name;
    EXPECT_EQ(str(sc["reclaimPolicy"]), "Delete") << name;
    modes[name] = str(sc["volumeBindingMode"]);
    // Classes without parameters get no entry. One with parameters but no pvDir would be stored
    // with "" and fail the comparison with wantPvDirs.
    if (sc["parameters"]) pvDirs[name] = str(sc["parameters"]["pvDir"]);
  }
  const std::map<std::string, std::string> wantModes = {{"dirsmith-immediate", "Immediate"},
                                                        {"dirsmith-wait", "WaitForFirstConsumer"},
                                                        {"dirsmith-bulk", "WaitForFirstConsumer"}};
  EXPECT_EQ(modes, wantModes);
  // One class on a base of its own, outside PV_DIR (so it needs ALLOWED_PV_DIRS).
  const std::map<std::string, std::string> wantPvDirs = {{"dirsmith-bulk", "/mnt/bulk/dirsmith"}};
  EXPECT_EQ(pvDirs, wantPvDirs);

  auto claims = ofKind(r.docs, "PersistentVolumeClaim");
  auto pods = ofKind(r.docs, "Pod");
  ASSERT_EQ(claims.size(), 1u);
  ASSERT_EQ(pods.size(), 1u);
  // Looks the class up among those just rendered, so the example claim cannot refer to a class
  // that the examples do not define.
  EXPECT_TRUE(modes.count(str(claims[0]["spec"]["storageClassName"])));
  EXPECT_EQ(str(pods[0]["metadata"]["namespace"]), str(claims[0]["metadata"]["namespace"]));
  // The link has two steps: a volume of the pod names the claim, and a container mounts that
  // volume by the volume's own name. A volume that is declared but not mounted leaves this false.
  bool mountsClaim = false;
  for (const auto& v : pods[0]["spec"]["volumes"]) {
    if (str(v["persistentVolumeClaim"]["claimName"]) == str(claims[0]["metadata"]["name"])) {
      std::string volumeName = str(v["name"]);
      for (const auto& c : pods[0]["spec"]["containers"]) {
        for (const auto& m : c["volumeMounts"]) mountsClaim |= str(m["name"]) == volumeName;
      }
    }
  }
  EXPECT_TRUE(mountsClaim) << "the example pod must mount the example claim";
}

TEST(Scripts, ParseWithBashN) {
  std::vector<fs::path> scripts;
  // Not recursive: scripts in subfolders are not visited.
  for (const auto& entry : fs::directory_iterator(kSourceDir + "/scripts")) {
    if (entry.path().extension() == ".sh") scripts.push_back(entry.path());
  }
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(scripts.empty());
  for (const auto& path : scripts) {
    // With -n bash reads the script and reports syntax errors without running its commands.
    CommandResult c = run("bash -n " + shellQuote(path.string()));
    EXPECT_EQ(c.exitStatus, 0) << path << ": " << c.err;
  }
}

}  // namespace
