// Tests of building dirsmith from the environment, of the pod client over the API client, and of
// one provision and one deletion through the in-memory API server (helper pods as sent on the
// wire, the kubelet played by a reactor).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dirsmith/pod_client.h"
#include "dirsmith/provisioner.h"
#include "kube/objects/errors.h"
#include "kube/objects/resource.h"
#include "testing/builders.h"
#include "testing/fake_api_client.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace ds::dirsmith {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;

// ---- pod client ----

TEST(PodClientTest, CallsGoToPodsOfTheBoundNamespace) {
  testing::FakeApiClient api;
  auto pods = newPodClient(api, "dirsmith-system");
  kube::Pod pod;
  // A prefix, not a full name: the API server appends five random characters, as the pattern below
  // expects.
  pod.metadata.generateName = "dirsmith-node-a-";

  auto created = pods->Create(Context::background(), pod, kube::CreateOptions{true});
  ASSERT_TRUE(created.ok()) << created.error().message();
  const std::string name = (*created)->metadata.name;
  EXPECT_THAT(name, MatchesRegex("dirsmith-node-a-[a-z0-9]{5}"));
  // Changes the stored pod behind the client's back, as scheduler and kubelet would, so the read
  // that follows must return the current state and not the pod that was created.
  ASSERT_TRUE(api.modify<kube::Pod>("dirsmith-system", name,
                                    [](kube::Pod& p) {
                                      p.spec.nodeName = "node-a";
                                      p.status.phase = "Running";
                                    })
                  .ok());

  auto got = pods->Get(Context::background(), name);
  ASSERT_FALSE(got.error) << got.error.message();
  EXPECT_EQ(got.pod->spec.nodeName, "node-a");
  EXPECT_EQ(got.pod->status.phase, "Running");

  // A grace period of zero is an explicit value and differs from leaving it unset, which would
  // mean the pod's own default; the last check looks for that zero.
  EXPECT_FALSE(pods->Delete(Context::background(), name, kube::DeleteOptions{int64_t{0}}));
  EXPECT_THAT(api.objects(kube::kPods), IsEmpty());

  auto actions = api.actions();
  // The change made through modify is not recorded as an action, so the three are the create, the
  // read and the delete, in that order.
  ASSERT_EQ(actions.size(), 3u);
  for (const auto& a : actions) {
    EXPECT_EQ(a.resource, "pods") << a.verb;
    EXPECT_EQ(a.namespace_, "dirsmith-system") << a.verb;
  }
  EXPECT_TRUE(actions[0].createOptions.strictFieldValidation);
  EXPECT_EQ(actions[1].name, name);
  EXPECT_EQ(actions[2].deleteOptions.gracePeriodSeconds, std::optional<int64_t>(0));
}

// On failure Get must still hand out a pod, an empty one, so that a caller can read its fields
// without a null check. The error tells it apart from a real pod.
TEST(PodClientTest, FailedReadGivesEmptyPodAndError) {
  struct Case {
    std::string label;
    std::optional<Result<kube::ObjectPtr>> answer;  // none: the store answers
    std::string error;
  } cases[] = {
      {"not found", std::nullopt, "pods \"gone\" not found"},
      {"server error", Result<kube::ObjectPtr>(kube::makeStatusError(500, "InternalError", "boom")),
       "boom"},
      {"another kind", Result<kube::ObjectPtr>(testing::NodeBuilder("node-a").build()),
       "unexpected object kind in answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::FakeApiClient api;
    // With no prepared answer the empty store replies, which gives the "not found" case.
    if (c.answer) {
      auto answer = *c.answer;
      api.prependReactor("get", "pods", [answer](const testing::ApiAction&) { return answer; });
    }
    auto got = newPodClient(api, "ns")->Get(Context::background(), "gone");
    EXPECT_EQ(got.error.message(), c.error);
    // ASSERT, because the lines below go through the pointer.
    ASSERT_TRUE(got.pod);
    EXPECT_EQ(got.pod->metadata.name, "");
    EXPECT_EQ(got.pod->spec.nodeName, "");
    EXPECT_EQ(got.pod->status.phase, "");
  }
}

// The client must hand on the API's status errors unchanged, so that callers can still sort them
// with isForbidden and isNotFound. The prepared failure covers the create alone; the delete fails
// because the store is empty.
TEST(PodClientTest, CreateAndDeleteErrorsPassThrough) {
  testing::FakeApiClient api;
  api.failNext("create", kube::kPods, kube::makeStatusError(403, "Forbidden", "pods is forbidden"));
  auto pods = newPodClient(api, "ns");
  auto created = pods->Create(Context::background(), kube::Pod(), {});
  EXPECT_TRUE(kube::isForbidden(created.error()));
  EXPECT_TRUE(kube::isNotFound(pods->Delete(Context::background(), "absent", {})));
}

// ---- construction from the environment ----

// Sets or unsets environment variables for its lifetime.
class EnvGuard {
 public:
  EnvGuard() = default;
  // A copy would put the old values back a second time.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    // Undone in reverse, so that a variable set twice ends at its first value. If X is "a" and is
    // set to "b" and then "c", the list holds "a", "b"; restoring "b" and then "a" leaves the
    // original.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    // The old value is copied at once, because setenv may invalidate the pointer that getenv
    // returned. A variable that was unset is saved as none and later unset again, which is not the
    // same as being empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }

 private:
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value) {
      // The final 1 makes setenv replace an existing value.
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Names are kept as pointers, so a name passed to set must outlive the guard; string literals
  // do, and so do the map keys in expectFatalStart.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Sets (or, for none, unsets) the three variables dirsmith cannot start without.
void setRequired(EnvGuard& env, const std::optional<std::string>& ns,
                 const std::optional<std::string>& nodeName,
                 const std::optional<std::string>& pvDir) {
  env.set("NAMESPACE", ns);
  env.set("NODE_NAME", nodeName);
  env.set("PV_DIR", pvDir);
}

const char* const kNamespaceFatal =
    "env variable NAMESPACE must be set to the namespace of the provisioner";
const char* const kNodeNameFatal =
    "env variable NODE_NAME must be set so that this provisioner can identify itself";
const char* const kPvDirFatal =
    "env variable PV_DIR must be set so that this provisioner knows where to place its data";

TEST(NewDirsmithDeathTest, MissingRequiredVariableIsFatal) {
  // This style runs the test binary again for the child process instead of going on from a plain
  // fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using Env = std::optional<std::string>;
  // The variables are checked in the order NAMESPACE, NODE_NAME, PV_DIR, and an empty value counts
  // as missing. With none of the three set, the namespace is the one reported.
  struct Case {
    Env ns, nodeName, pvDir;
    std::string want;
    std::vector<std::string> notWanted;  // only the first missing variable is reported
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, kNamespaceFatal, {kNodeNameFatal, kPvDirFatal}},
      {"", "node-a", "/pv", kNamespaceFatal, {}},
      {"ns", std::nullopt, std::nullopt, kNodeNameFatal, {kPvDirFatal}},
      {"ns", "", "/pv", kNodeNameFatal, {}},
      {"ns", "node-a", std::nullopt, kPvDirFatal, {}},
      {"ns", "node-a", "", kPvDirFatal, {}},
  };
  // The message must appear without the busybox line, which shows that the required variables are
  // checked before the image is logged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ::testing::Matcher<const std::string&> stderrMatches =
        AllOf(HasSubstr(c.want), Not(HasSubstr("Using busybox image")));
    for (const auto& other : c.notWanted) {
      // Wraps the matcher built so far, adding one forbidden text per round.
      stderrMatches = AllOf(stderrMatches, Not(HasSubstr(other)));
    }
    // The statement runs in a child process, so its changes to the environment do not reach this
    // one.
    EXPECT_EXIT(
        {
          EnvGuard env;
          setRequired(env, c.ns, c.nodeName, c.pvDir);
          testing::FakeApiClient api;
          auto d = NewDirsmith(api);
        },
        ::testing::ExitedWithCode(255), stderrMatches);
  }
}

// An unset and an empty image both give the default. The policy is taken as it stands, even
// "anything". The third case shows that quotes and a tab are escaped in the log line but kept raw
// in busyboxImage.
TEST(NewDirsmithTest, ReadsTheEnvironment) {
  struct Case {
    std::optional<std::string> image, policy;
    std::string wantImage, wantPolicy, wantLine;
  } cases[] = {
      {std::nullopt, std::nullopt, "busybox:1.34.1", "", "Using busybox image: \"busybox:1.34.1\""},
      {"", "", "busybox:1.34.1", "", "Using busybox image: \"busybox:1.34.1\""},
      {"registry.local/bb:\"x\"\t", "Retain", "registry.local/bb:\"x\"\t", "Retain",
       "Using busybox image: \"registry.local/bb:\\\"x\\\"\\t\""},
      {"busybox:1.36", "anything", "busybox:1.36", "anything",
       "Using busybox image: \"busybox:1.36\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantImage);
    // Made anew for each case, so the variables are restored before the next one starts.
    EnvGuard env;
    setRequired(env, "dirsmith-system", "node-ident", "/var/lib/dirsmith");
    env.set("BUSYBOX_IMAGE", c.image);
    env.set("PV_RECLAIM_POLICY", c.policy);
    testing::LogCapture logs;
    testing::FakeApiClient api;
    auto d = NewDirsmith(api);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->pvDir, "/var/lib/dirsmith");
    EXPECT_EQ(d->identity, "node-ident");
    EXPECT_EQ(d->reclaimPolicy, c.wantPolicy);
    EXPECT_EQ(d->busyboxImage, c.wantImage);
    auto lines = logs.lines();
    // Exactly one line may be logged; this also guards the index below.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, log::Severity::kInfo);
    EXPECT_EQ(lines[0].message, c.wantLine);

    // The pod client is bound to NAMESPACE.
    auto got = d->pods->Get(Context::background(), "p");
    EXPECT_TRUE(kube::isNotFound(got.error));
    auto actions = api.actions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].namespace_, "dirsmith-system");
  }
}

TEST(NewDirsmithTest, ReadsAllowedPvDirs) {
  // Unset and empty both mean no extra directories. Otherwise the text is split at colons and the
  // order is kept.
  for (const auto& [text, want] :
       std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>>{
           {std::nullopt, {}}, {"", {}}, {"/mnt/fast:/srv/bulk", {"/mnt/fast", "/srv/bulk"}}}) {
    EnvGuard env;
    setRequired(env, "dirsmith-system", "node-ident", "/var/lib/dirsmith");
    env.set("ALLOWED_PV_DIRS", text);
    testing::LogCapture logs;
    testing::FakeApiClient api;
    auto d = NewDirsmith(api);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->allowedPvDirs, want) << text.value_or("<unset>");
  }
}

// NewDirsmith, with the required variables ("ns", "node-a", "/pv") and then `overrides` set, ends
// the process with exit status 255 and a line that holds `fatal`.
void expectFatalStart(const std::map<std::string, std::string>& overrides,
                      const std::string& fatal) {
  EXPECT_EXIT(
      {
        EnvGuard env;
        setRequired(env, "ns", "node-a", "/pv");
        for (const auto& [name, value] : overrides) env.set(name.c_str(), value);
        testing::FakeApiClient api;
        auto d = NewDirsmith(api);
      },
      ::testing::ExitedWithCode(255), HasSubstr(fatal));
}

// The path is refused rather than corrected: the last case differs from its cleaned form by the
// trailing slash alone, and the message shows that form.
TEST(NewDirsmithDeathTest, UncleanOrRelativePvDirIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string dir, reason;
  } cases[] = {
      {"/var/lib/dirsmith/..", "\"/var/lib/dirsmith/..\" holds a \"..\" element"},
      {"var/lib/dirsmith", "\"var/lib/dirsmith\" is relative"},
      {"/var/lib/dirsmith/",
       "\"/var/lib/dirsmith/\" is not clean (cleaned: \"/var/lib/dirsmith\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    expectFatalStart({{"PV_DIR", c.dir}},
                     "env variable PV_DIR must be a clean absolute path: " + c.reason);
  }
}

// One bad entry refuses the whole list. "/mnt/fast:" splits into "/mnt/fast" and an empty entry
// and is fatal, while a wholly empty variable is accepted as an empty list.
TEST(NewDirsmithDeathTest, MalformedAllowedPvDirsIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string text, reason;
  } cases[] = {
      {"/mnt/fast:data", "entry \"data\" is relative"},
      {"/mnt/fast:", "it holds an empty entry"},
      {"/mnt/../etc", "entry \"/mnt/../etc\" holds a \"..\" element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expectFatalStart({{"ALLOWED_PV_DIRS", c.text}},
                     "env variable ALLOWED_PV_DIRS must be a colon-separated list of clean "
                     "absolute paths: " +
                         c.reason);
  }
}

// ---- through the API ----

// Runs `fn` on another thread and moves fake time on by 5 seconds (one poll) whenever it sleeps.
template <class F>
auto drive(testing::FakeClock& clock, F fn) -> decltype(fn()) {
  // The function may capture the caller's locals by reference, because drive does not return
  // before it has finished.
  auto done = std::async(std::launch::async, std::move(fn));
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // Time moves only while somebody sleeps on the clock, so a function that does not sleep sees
    // no change. There is no limit on the rounds: the loop ends when the function returns.
    if (clock.awaitWaiters(1, std::chrono::milliseconds(5))) clock.advance(std::chrono::seconds(5));
  }
  return done.get();
}

// The scheduler and kubelet: a read finds the pod done, on its selected node or on "node-b".
void finishHelperPods(testing::FakeApiClient& api) {
  // Changes the pod in the store just before it is read. It has to be installed before a helper
  // pod is awaited, or no read would find the pod finished.
  api.prependReactor("get", "pods", [&api](const testing::ApiAction& a) {
    auto r = api.modify<kube::Pod>(a.namespace_, a.name, [](kube::Pod& p) {
      // A pod without a selector, as in provisioning with no chosen node, lands on "node-b"; a
      // removal pod pinned by its selector lands on the node it asks for.
      auto sel = p.spec.nodeSelector.find("kubernetes.io/hostname");
      p.spec.nodeName = sel != p.spec.nodeSelector.end() ? sel->second : "node-b";
      p.status.phase = "Succeeded";
    });
    EXPECT_TRUE(r.ok()) << r.error().message();
    // The empty answer lets the store serve the read, now with the changed pod.
    return std::optional<Result<kube::ObjectPtr>>();
  });
}

// Claim "team-a/data" of class "local" (reclaim policy Delete), for volume "pvc-u-1", no node
// selected.
controller::ProvisionOptions dataClaimOptions() {
  controller::ProvisionOptions opts;
  opts.StorageClass = testing::StorageClassBuilder("local", std::string(kProvisionerName))
                          .reclaimPolicy("Delete")
                          .build();
  // Namespace, claim name and this name together form the directory "team-a-data-pvc-u-1" that the
  // tests look for.
  opts.PVName = "pvc-u-1";
  opts.PVC = testing::ClaimBuilder("team-a", "data").accessModes({"ReadWriteOnce"}).build();
  return opts;
}

TEST(DirsmithThroughApiTest, ProvisionThenDeleteLeaveNoHelperPod) {
  EnvGuard env;
  setRequired(env, "dirsmith-system", "node-ident", "/var/lib/dirsmith");
  // Unset on purpose, so that values from the surrounding shell cannot replace the default image
  // and policy expected below.
  env.set("BUSYBOX_IMAGE", std::nullopt);
  env.set("PV_RECLAIM_POLICY", std::nullopt);
  testing::FakeClock clock;
  testing::FakeApiClient api(clock);
  finishHelperPods(api);
  auto d = NewDirsmith(api, clock);

  const controller::ProvisionOptions opts = dataClaimOptions();
  auto res = drive(clock, [&] { return d->Provision(Context::background(), opts); });
  ASSERT_FALSE(res.error) << res.error.message();
  ASSERT_TRUE(res.volume);
  // No node was selected, so the volume's affinity has to come from where the helper pod ran.
  EXPECT_EQ(res.volume->spec.nodeAffinity->required->at(0).matchExpressions.at(0).values,
            std::vector<std::string>{"node-b"});

  // The helper pod as sent on the wire: these fields and no others.
  auto creates = api.actions("create", kube::kPods);
  ASSERT_THAT(creates, SizeIs(1));
  EXPECT_TRUE(creates[0].createOptions.strictFieldValidation);
  const nlohmann::json sent = creates[0].object->toJson();
  // The whole spec is compared, so an extra field fails the test too: with no node selected there
  // must be no nodeSelector and no tolerations.
  const nlohmann::json wantSpec = {
      {"restartPolicy", "Never"},
      {"containers",
       {{{"name", "busybox"},
         {"image", "busybox:1.34.1"},
         {"command", {"sh", "-c", "mkdir -m 0777 -p '/var/lib/dirsmith/team-a-data-pvc-u-1'"}},
         {"volumeMounts", {{{"name", "hostpath-pv-dir"}, {"mountPath", "/var/lib/dirsmith"}}}},
         {"securityContext", {{"runAsUser", 0}}},
         {"resources",
          {{"limits", {{"cpu", "1"}, {"memory", "16Mi"}}},
           {"requests", {{"cpu", "10m"}, {"memory", "16Mi"}}}}}}}},
      {"volumes",
       {{{"name", "hostpath-pv-dir"},
         {"hostPath", {{"path", "/var/lib/dirsmith"}, {"type", "DirectoryOrCreate"}}}}}},
  };
  EXPECT_EQ(sent["spec"], wantSpec) << sent.dump(2);
  // Two hyphens follow each other because no node was selected.
  EXPECT_EQ(sent["metadata"]["generateName"], "dirsmith--");
  // The label holds the identity from NODE_NAME, not "node-b", where the pod ran.
  EXPECT_EQ(sent["metadata"]["labels"], nlohmann::json({{"dirsmith.io/managed-by", "node-ident"}}));
  // The helper pod must be gone by the time Provision returns.
  EXPECT_THAT(api.objects(kube::kPods), IsEmpty());

  // Deleting the volume runs "rm -rf" on the node it is pinned to, tolerating that node's taints
  // as read now; no pod stays behind.
  kube::Node nodeB;
  nodeB.metadata.name = "node-b";
  // The two taints cover both kinds of toleration: one with an empty value needs the operator
  // "Exists", one with a value needs "Equal" and that value. The node is added after provisioning,
  // so its taints can only be read during the deletion.
  nodeB.spec.taints = {{"node.kubernetes.io/disk-pressure", "", "NoSchedule"},
                       {"dedicated", "gpu", "NoExecute"}};
  api.seed(nodeB);
  // Drops the requests made while provisioning, so the counts below cover the deletion alone.
  api.clearActions();
  Error err = drive(clock, [&] { return d->Delete(Context::background(), *res.volume); });
  EXPECT_FALSE(err) << err.message();
  creates = api.actions("create", kube::kPods);
  ASSERT_THAT(creates, SizeIs(1));
  const nlohmann::json removal = creates[0].object->toJson();
  // The selector follows the affinity stored in the volume, since the directory exists on that
  // node and nowhere else.
  EXPECT_EQ(removal["spec"]["nodeSelector"],
            nlohmann::json({{"kubernetes.io/hostname", "node-b"}}));
  // The path is an argument of its own and passes through no shell, so it needs no quotes, unlike
  // the one in the mkdir command.
  EXPECT_EQ(removal["spec"]["containers"][0]["command"],
            nlohmann::json({"rm", "-rf", "/var/lib/dirsmith/team-a-data-pvc-u-1"}));
  EXPECT_EQ(removal["spec"]["tolerations"], nlohmann::json::parse(R"([
      {"key": "node.kubernetes.io/disk-pressure", "operator": "Exists", "effect": "NoSchedule"},
      {"key": "dedicated", "operator": "Equal", "value": "gpu", "effect": "NoExecute"}])"))
      << removal.dump(2);
  auto nodeReads = api.actions("get", kube::kNodes);
  ASSERT_THAT(nodeReads, SizeIs(1));
  EXPECT_EQ(nodeReads[0].name, "node-b");
  // Nodes are not namespaced, so the request must not carry the pod client's namespace.
  EXPECT_EQ(nodeReads[0].namespace_, "");
  EXPECT_THAT(api.objects(kube::kPods), IsEmpty());
  auto deletes = api.actions("delete", kube::kPods);
  ASSERT_THAT(deletes, SizeIs(1));
  EXPECT_EQ(deletes[0].deleteOptions.gracePeriodSeconds, std::optional<int64_t>(0));
}

TEST(DirsmithThroughApiTest, PullSecretsAndSeLinuxTypeReachTheWire) {
  EnvGuard env;
  setRequired(env, "dirsmith-system", "node-ident", "/var/lib/dirsmith");
  // Two names, the second with a dot and a hyphen, show that the list is split at commas alone.
  env.set("HELPER_IMAGE_PULL_SECRETS", "regcred,mirror.example-2");
  env.set("HELPER_SELINUX_TYPE", "spc_t");
  testing::FakeClock clock;
  testing::FakeApiClient api(clock);
  finishHelperPods(api);  // no node is selected: the pod lands on "node-b"
  auto d = NewDirsmith(api, clock);
  const controller::ProvisionOptions opts = dataClaimOptions();
  auto res = drive(clock, [&] { return d->Provision(Context::background(), opts); });
  ASSERT_FALSE(res.error) << res.error.message();
  auto creates = api.actions("create", kube::kPods);
  ASSERT_THAT(creates, SizeIs(1));
  const nlohmann::json sent = creates[0].object->toJson();
  EXPECT_EQ(sent["spec"]["imagePullSecrets"],
            nlohmann::json::parse(R"([{"name": "regcred"}, {"name": "mirror.example-2"}])"));
  // The type is added beside runAsUser. The test above sets no type and expects runAsUser alone,
  // so the field must stay out when the variable is not set.
  EXPECT_EQ(sent["spec"]["containers"][0]["securityContext"],
            nlohmann::json::parse(R"({"runAsUser": 0, "seLinuxOptions": {"type": "spc_t"}})"))
      << sent.dump(2);
}

TEST(NewDirsmithDeathTest, MalformedHelperSettingsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A trailing comma counts as an empty entry, a poll setting needs both numbers, and zero polls
  // are refused although "0,100" has the right form.
  struct Case {
    std::string variable, value, want;
  } cases[] = {
      {"HELPER_IMAGE_PULL_SECRETS", "regcred,Bad_Name",
       "env variable HELPER_IMAGE_PULL_SECRETS must be a comma-separated list of Secret names: "
       "\"Bad_Name\" must consist of lower case alphanumeric characters"},
      {"HELPER_IMAGE_PULL_SECRETS", "regcred,",
       "env variable HELPER_IMAGE_PULL_SECRETS must be a comma-separated list of Secret names: it "
       "holds an empty entry"},
      {"HELPER_SELINUX_TYPE", "spc_t:s0",
       "env variable HELPER_SELINUX_TYPE must be an SELinux type name, got \"spc_t:s0\": it must "
       "consist of letters, digits and '_'"},
      {"DIRSMITH_TEST_POD_POLLS", "5",
       "env variable DIRSMITH_TEST_POD_POLLS must be <polls>,<milliseconds>: \"5\" is not"},
      {"DIRSMITH_TEST_POD_POLLS", "0,100",
       "env variable DIRSMITH_TEST_POD_POLLS must be <polls>,<milliseconds>: \"0,100\" is not"},
  };
  for (const auto& c : cases) {
    // The value is part of the trace because two of the variables appear in more than one case.
    SCOPED_TRACE(c.variable + "=" + c.value);
    // The required variables are set to valid values there, so the one given here has to be the
    // cause of the exit.
    expectFatalStart({{c.variable, c.value}}, c.want);
  }
}

}  // namespace
}  // namespace ds::dirsmith
