// Tests of the host-directory provisioner and its helper pods, against a scripted pod client and
// the fake clock (every helper-pod wait is a 5-second fake sleep).
#include "dirsmith/provisioner.h"
#include "dirsmith/node_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <future>

#include <nlohmann/json.hpp>

#include "base/cut_text.h"
#include "base/thread_annotations.h"
#include "kube/objects/errors.h"
#include "logging/log.h"
#include "testing/builders.h"
#include "testing/fake_clock.h"
#include "testing/fake_pod_client.h"
#include "testing/log_capture.h"
#include "testing/log_settings.h"
#include "testing/wait.h"

namespace ds::dirsmith {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

using testing::always;
using testing::failingReads;
using testing::FakePodClient;

// The fake client ends the names it gives helper pods with this suffix, where a real server would
// add random characters to generateName. A test can therefore spell a pod's full name in advance:
// "dirsmith-node-a-" plus the suffix for a pod pinned to node-a, "dirsmith--" plus the suffix for
// one without a node.
constexpr const char* kSuffix = FakePodClient::kNameSuffix;

// The helper pods' polling as operators are told it: a read every 5 seconds, at most 100 reads.
// Spelled out here rather than taken from the code's constants, so that a change there shows.
constexpr Duration kPollEvery = std::chrono::seconds(5);
// Together with kPollEvery this makes a wait that runs out last 100 x 5 s = 500 s on the fake
// clock, while hardly any real time passes.
constexpr int kMaxPolls = 100;

// A captured log record cut down to what most tests compare. The verbosity is left out, so a test
// that checks it has to read logs.lines() directly.
struct LogLine {
  log::Severity severity;
  std::string text;
};

// Fixture that joins a Dirsmith to a scripted pod client and a fake clock. A test scripts the
// client through `fake`, makes a call through run(), provision() or remove(), then reads the
// recorded client actions and the captured log lines. Those three go through drive(), because the
// call under test sleeps on the fake clock and would never wake if the test called it on its own
// thread.
class DirsmithTest : public ::testing::Test {
 protected:
  // The settings are given by position: base directory, identity, forced reclaim policy (empty for
  // none), helper image. Tests that need more go on with the allowed base directories as the
  // fifth, the helper namespace as the eighth, and the poll limit and poll interval as the ninth
  // and tenth.
  void SetUp() override { make({"/var/lib/dirsmith", "node-ident", "", "busybox:1.36"}); }

  // Table tests call this once per case to start with a new provisioner and an empty action
  // record. Anything scripted on the previous `fake` is gone afterwards, so scripts have to be set
  // after make(). The clock, the captured log and `polls` carry over, which is why those tests
  // clear the log and measure times from a fresh start value.
  void make(Dirsmith::Config config) {
    auto pods = std::make_unique<FakePodClient>(clock);
    // The raw pointer has to be taken before the move in the next line, which leaves `pods` null.
    // From then on Dirsmith owns the client.
    fake = pods.get();
    dirsmith = std::make_unique<Dirsmith>(std::move(config), std::move(pods), clock);
  }

  // Runs `fn` on another thread and plays time: whenever it sleeps, time moves on 5 seconds.
  template <class F>
  auto drive(F fn) -> decltype(fn()) {
    // The future returned by std::async blocks in its destructor until the thread ends. Leaving
    // this function while the call is stuck would hang the test run, so the loop below has a limit
    // of its own.
    auto done = std::async(std::launch::async, std::move(fn));
    // Measured on the real steady clock, since the fake clock moves only when the loop moves it
    // and could not reveal a call that has stopped making progress.
    const auto giveUp = std::chrono::steady_clock::now() + testing::kWaitBound;
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() >= giveUp) {
        testing::failStuck("the provisioner call to return", testing::kWaitBound);
      }
      // The short real-time wait lets the loop notice both events it cares about: the call going
      // to sleep, and the call returning without sleeping again. Time is moved only while somebody
      // is asleep, so no interval passes while the call is busy between two sleeps.
      if (clock.awaitWaiters(1, std::chrono::milliseconds(5))) {
        clock.advance(kPollEvery);
        // One count per 5-second step, and so one per sleep of the call. It adds up over several
        // drive() calls, so a test comparing it with the number of pod reads sets it to zero
        // first.
        ++polls;
      }
    }
    // get() also rethrows an exception thrown on the other thread, so it shows up in the test that
    // made the call.
    return done.get();
  }

  Dirsmith::RunResult run(const std::string& node, const std::vector<std::string>& command) {
    // The lambda may capture by reference because drive() does not return before the call on the
    // other thread has finished.
    return drive([&] { return dirsmith->runOnNode(Context::background(), node, command); });
  }
  controller::ProvisionResult provision(const controller::ProvisionOptions& opts) {
    return drive([&] { return dirsmith->Provision(Context::background(), opts); });
  }
  Error remove(const kube::PersistentVolume& pv) {
    return drive([&] { return dirsmith->Delete(Context::background(), pv); });
  }

  // Returns a copy of the lines in the order they were logged across all severities. Tests that
  // care how warnings fall between other lines use this, the others use linesOf().
  std::vector<LogLine> lines() const {
    std::vector<LogLine> out;
    for (const auto& l : logs.lines()) out.push_back({l.severity, l.message});
    return out;
  }
  // Messages of one severity, in order.
  std::vector<std::string> linesOf(log::Severity s) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.severity == s) out.push_back(l.text);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the clock and the log capture, declared before
  // `dirsmith`, outlive the provisioner and the pod client that were built with a reference to the
  // clock.
  testing::FakeClock clock;
  testing::LogCapture logs;
  // Not owned: it points into the current `dirsmith` and changes with each make().
  FakePodClient* fake = nullptr;
  std::unique_ptr<Dirsmith> dirsmith;
  int polls = 0;
};

// Short forms of the shared builders for the objects these tests hand the provisioner.
std::shared_ptr<const kube::PersistentVolumeClaim> claim(
    std::string ns, std::string name, std::vector<std::string> modes = {"ReadWriteOnce"},
    std::string storage = "1Gi") {
  return testing::ClaimBuilder(std::move(ns), std::move(name))
      .accessModes(std::move(modes))
      .storage(std::move(storage))
      .build();
}

std::shared_ptr<const kube::StorageClass> storageClass(std::optional<std::string> policy) {
  // Without a policy the builder is left as it is. The "class without policy" case below expects
  // the volume to come out with Delete then.
  testing::StorageClassBuilder sc("dirsmith", std::string(kProvisionerName));
  if (policy) sc.reclaimPolicy(*policy);
  return sc.build();
}

std::shared_ptr<const kube::Node> node(std::string name) {
  return testing::NodeBuilder(std::move(name)).build();
}

// ---- path helpers ----

TEST(PathTest, CleanPathMatchesLexicalRules) {
  // In an absolute path, ".." at the root is dropped, so "/../.." becomes "/". A relative path has
  // no such floor: in "a/../../b/" the first ".." cancels "a" and the second has nothing left to
  // cancel, which gives "../b". Only an element that is exactly ".." climbs, so "..a" and "b.."
  // are ordinary names. An empty path becomes ".".
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"/var/lib/dirsmith/", "/var/lib/dirsmith"},
      {"/var/lib/dirsmith//ns-a-pvc-1", "/var/lib/dirsmith/ns-a-pvc-1"},
      {"//var///lib/./dirsmith/.", "/var/lib/dirsmith"},
      {"/var/lib/../x", "/var/x"},
      {"/../..", "/"},
      {"/..a/b..", "/..a/b.."},
      {"a/../..", ".."},
      {"a/../../b/", "../b"},
      {"./a", "a"},
      {"a/b/../../c", "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(PathTest, StrictlyInsideComparesCleanedElements) {
  // The comparison goes element by element after cleaning, not by string prefix:
  // "/var/lib/dirsmithx/a" begins with the base text but its third element differs. "Strictly"
  // shuts out the base itself in any spelling, such as "/var/lib/dirsmith/a/..". An absolute and a
  // relative path never match, and a relative base may climb: "../a" is inside "..", while
  // "../../a" is not.
  struct Case {
    std::string base, path;
    bool want;
  } cases[] = {
      {"/var/lib/dirsmith", "/var/lib/dirsmith/ns-a-pvc-1", true},
      {"/var/lib/dirsmith/", "/var/lib/dirsmith//ns-a-pvc-1/", true},
      {"/var/lib/dirsmith", "/var/lib/dirsmith/a/./b", true},
      {"/var/lib/dirsmith", "/var/lib/dirsmith", false},
      {"/var/lib/dirsmith", "/var/lib/dirsmith/", false},
      {"/var/lib/dirsmith", "/var/lib/dirsmith/.", false},
      {"/var/lib/dirsmith", "/var/lib/dirsmith/a/..", false},
      {"/var/lib/dirsmith", "/var/lib/dirsmith/../etc", false},
      {"/var/lib/dirsmith", "/var/lib/dirsmithx/a", false},
      {"/var/lib/dirsmith", "/var/lib", false},
      {"/var/lib/dirsmith", "/", false},
      {"/var/lib/dirsmith", "", false},
      {"/var/lib/dirsmith", "var/lib/dirsmith/a", false},
      {"/", "/etc", true},
      {"/", "/", false},
      {"data", "data/a", true},
      {"data", "/data/a", false},
      {".", "a", true},
      {".", "../a", false},
      {"..", "../a", true},
      {"..", "../../a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isStrictlyInside(c.base, c.path), c.want) << c.base << " | " << c.path;
  }
}

TEST(PathTest, ShellQuoteWrapsInSingleQuotes) {
  EXPECT_EQ(shellQuote("/var/lib/x"), "'/var/lib/x'");
  // An empty string still gives a pair of quotes, so the shell sees one empty argument rather than
  // no argument.
  EXPECT_EQ(shellQuote(""), "''");
  // Nothing can be escaped inside single quotes, so a quote in the text is written as four
  // characters: close the quoting, a backslash-escaped quote, open it again. "it's" turns into
  // 'it'\''s'. Two quotes in a row, as in the next line, repeat that sequence twice.
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(shellQuote("''"), "''\\'''\\'''");
}

// The quoted script, run by a real shell, creates exactly the named directory and nothing else.
TEST(PathTest, MkdirScriptSurvivesHostileBaseDirectory) {
  namespace fs = std::filesystem;
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/dirsmith-quote-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  // Holds a blank, a command separator, both forms of command substitution, both kinds of quotes,
  // a variable, a backslash and a glob character. It has no "/", so it stays one path element and
  // must show up as exactly one entry directly below the root.
  const std::string hostile = "a b;touch PWNED;$(touch PWNED2)`touch PWNED3`'\"$HOME\\*";
  const std::string path = cleanPath(root.string() + "/" + hostile + "/ns-data-pvc-1");
  const std::string script = format("mkdir -m 0777 -p %s", shellQuote(path));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Runs in the temporary root, so a "touch PWNED" that escaped the quoting would leave its file
    // where the listing below finds it. The child leaves through _exit, which skips the exit
    // handlers and buffered output inherited from the test process.
    if (chdir(tmpl) != 0) _exit(99);
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails, as it does not return on success. Status 98 here and 99 for a
    // failed chdir tell the two apart from an exit status of the script.
    _exit(98);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << script;
  EXPECT_TRUE(fs::is_directory(path)) << path;
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(root)) top.push_back(e.path().filename().string());
  // An exact match, so the test fails both when the directory is missing and when any of the
  // embedded commands ran and left a file beside it.
  EXPECT_THAT(top, ElementsAre(hostile));
  fs::remove_all(root);
}

// ---- runOnNode ----

TEST_F(DirsmithTest, HelperPodCarriesExactlyItsFields) {
  // The two cases differ in the pinning alone. With a node, its name goes into generateName and
  // into a hostname selector; without one the name part is empty, leaving "dirsmith--", and no
  // selector is set, so the scheduler chooses.
  struct Case {
    std::string node;
    std::string wantGenerateName;
    kube::StringMap wantSelector;
  } cases[] = {
      {"node-a", "dirsmith-node-a-", {{"kubernetes.io/hostname", "node-a"}}},
      {"", "dirsmith--", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    make({"/srv/pv", "ident-1", "", "registry.local/busybox:1"});
    auto res = run(c.node, {"rm", "-rf", "/srv/pv/x"});
    ASSERT_FALSE(res.error) << res.error.message();
    auto creates = fake->actionsOf("create");
    ASSERT_EQ(creates.size(), 1u);
    const kube::Pod& pod = creates[0].pod;
    // With strict field validation the server rejects a pod that has unknown or duplicate fields
    // instead of dropping them silently. RunOnNodeCreateFailureKeepsCause shows what such a
    // rejection looks like to the caller.
    EXPECT_TRUE(creates[0].createOptions.strictFieldValidation);
    EXPECT_EQ(pod.metadata.generateName, c.wantGenerateName);
    // The name stays empty because the server builds it from generateName. The later reads and the
    // delete must use the name of the pod that create returned.
    EXPECT_EQ(pod.metadata.name, "");
    EXPECT_EQ(pod.metadata.namespace_, "");
    EXPECT_THAT(pod.metadata.labels, ElementsAre(Pair("dirsmith.io/managed-by", "ident-1")));
    EXPECT_THAT(pod.metadata.annotations, IsEmpty());
    EXPECT_EQ(pod.spec.restartPolicy, "Never");
    EXPECT_EQ(pod.spec.nodeSelector, c.wantSelector);
    // The pod is pinned by selector and not by nodeName, since a pod with nodeName set bypasses
    // the scheduler. The scheduler's conditions, which other tests here rely on for their
    // messages, would then not appear.
    EXPECT_EQ(pod.spec.nodeName, "");
    ASSERT_EQ(pod.spec.containers.size(), 1u);
    const kube::Container& ct = pod.spec.containers[0];
    EXPECT_EQ(ct.name, "busybox");
    EXPECT_EQ(ct.image, "registry.local/busybox:1");
    EXPECT_THAT(ct.command, ElementsAre("rm", "-rf", "/srv/pv/x"));
    ASSERT_EQ(ct.volumeMounts.size(), 1u);
    EXPECT_EQ(ct.volumeMounts[0].name, "hostpath-pv-dir");
    // The base directory is mounted under the same path it has on the host, so a path in the
    // command means the same directory inside the container and on the node.
    EXPECT_EQ(ct.volumeMounts[0].mountPath, "/srv/pv");
    EXPECT_EQ(ct.runAsUser, std::optional<int64_t>(0));
    EXPECT_EQ(ct.seLinuxType, std::nullopt);
    EXPECT_THAT(pod.spec.imagePullSecrets, IsEmpty());
    EXPECT_THAT(ct.resources.limits, ElementsAre(Pair("cpu", "1"), Pair("memory", "16Mi")));
    // Small requests of their own, so that the server does not copy the limits into them.
    EXPECT_THAT(ct.resources.requests, ElementsAre(Pair("cpu", "10m"), Pair("memory", "16Mi")));
    ASSERT_EQ(pod.spec.volumes.size(), 1u);
    EXPECT_EQ(pod.spec.volumes[0].name, "hostpath-pv-dir");
    ASSERT_TRUE(pod.spec.volumes[0].hostPath);
    EXPECT_EQ(pod.spec.volumes[0].hostPath->path, "/srv/pv");
    // DirectoryOrCreate makes the kubelet create a base directory that is not there yet, so the
    // first helper pod on a new node can start.
    EXPECT_EQ(pod.spec.volumes[0].hostPath->type, std::optional<std::string>("DirectoryOrCreate"));
  }
}

// Runs runOnNode against scripted pod lives and checks everything a caller can observe: error,
// returned pod, read times, cleanup and log lines. In each case the pod is deleted once with grace
// 0, whether the command succeeded, failed or never ended.
TEST_F(DirsmithTest, RunOnNodeOutcomes) {
  const std::string name = std::string("dirsmith-node-a-") + kSuffix;
  struct Case {
    std::string label;
    // Called for each pod read with a number counting from 0 and the pod as created. A null script
    // leaves the fake to its default, where the first read already finds the pod Succeeded.
    FakePodClient::GetScript onGet;
    // A failing delete never changes the result of the call; it adds one warning. That holds for a
    // 404 as well, as the "delete of failed pod fails" case shows.
    Error deleteError;
    // Expected:
    std::string error;  // "" for success
    int reads;          // pod reads made
    bool deleted;       // a delete with grace 0 followed
    std::string node;   // nodeName of the returned pod
    std::string phase;  // phase of the returned pod
    std::vector<std::string> info, warnings;
    int errorLines;
  } cases[] = {
      {"succeeded at first read",
       nullptr,
       Error(),
       "",
       1,
       true,
       "node-a",
       "Succeeded",
       {"pod completed: " + name},
       {},
       0},
      {"failed after running",
       [](int n, const kube::Pod& c) -> PodClient::GetResult {
         // Reads 0 and 1 find the pod Running and read 2 finds it Failed, hence 3 reads.
         return {FakePodClient::placed(c, n < 2 ? "Running" : "Failed", ""), Error()};
       },
       Error(),
       "pod failed: " + name,
       3,
       true,
       "node-a",
       "Failed",
       {"pod failed: " + name},
       {},
       0},
      {"delete of finished pod fails",
       nullptr,
       kube::makeStatusError(500, "InternalError", "boom"),
       "",
       1,
       true,
       "node-a",
       "Succeeded",
       {"pod completed: " + name},
       {"failed to delete pod " + name + ": boom"},
       0},
      {"delete of failed pod fails",
       [](int, const kube::Pod& c) -> PodClient::GetResult {
         return {FakePodClient::placed(c, "Failed", ""), Error()};
       },
       kube::makeStatusError(404, "NotFound", "gone"),
       "pod failed: " + name,
       1,
       true,
       "node-a",
       "Failed",
       {"pod failed: " + name},
       {"failed to delete pod " + name + ": gone"},
       0},
      {"one read fails, then success",
       [](int n, const kube::Pod& c) -> PodClient::GetResult {
         // A failed read brings an empty pod along with its error. It is logged as an error and
         // uses up one poll, but the wait goes on and the next read can still end it successfully.
         if (n == 0) return {std::make_shared<const kube::Pod>(), newError("timeout")};
         return {FakePodClient::placed(c, "Succeeded", ""), Error()};
       },
       Error(),
       "",
       2,
       true,
       "node-a",
       "Succeeded",
       {"pod completed: " + name},
       {},
       1},
      {"never finishes",
       always("Running", "node-a"),
       Error(),
       "helper pod " + name + " did not end within 100 polls: phase Running",
       kMaxPolls,
       true,
       "node-a",
       "Running",
       {},
       {"helper pod " + name + " did not end within 100 polls: phase Running"},
       0},
      {"a phase nobody knows",
       always("Unknown", "node-a"),
       Error(),
       "helper pod " + name + " did not end within 100 polls: phase Unknown",
       kMaxPolls,
       true,
       "node-a",
       "Unknown",
       {},
       {"helper pod " + name + " did not end within 100 polls: phase Unknown"},
       0},
      {"every read fails",
       failingReads(),
       Error(),
       "helper pod " + name + " did not end within 100 polls: its last read failed: etcd is down",
       kMaxPolls,
       true,
       "",
       "",
       {},
       {"helper pod " + name + " did not end within 100 polls: its last read failed: etcd is down"},
       kMaxPolls},
      {"stuck pulling its image",
       [](int n, const kube::Pod& c) -> PodClient::GetResult {
         // placed() hands back a pointer to const, so the container status is written through a
         // cast.
         auto p = FakePodClient::placed(c, "Pending", "");
         // Created, then the pull fails again and again; the normal ContainerCreating is no news.
         std::const_pointer_cast<kube::Pod>(p)->status.containerStatuses = {
             {"busybox",
              n == 0  ? "ContainerCreating"
              : n % 2 ? "ImagePullBackOff"
                      : "ErrImagePull",
              "no pull access"}};
         return {p, Error()};
       },
       Error(),
       "helper pod " + name +
           " did not end within 100 polls: container busybox is waiting: ImagePullBackOff: no "
           "pull access",
       kMaxPolls,
       true,
       "node-a",
       "Pending",
       {},
       {"helper pod " + name + ": container busybox is waiting: ImagePullBackOff: no pull access",
        "helper pod " + name + ": container busybox is waiting: ErrImagePull: no pull access",
        "helper pod " + name +
            " did not end within 100 polls: container busybox is waiting: ImagePullBackOff: no "
            "pull access"},
       0},
      {"an image name that can never be pulled ends the wait at once",
       [](int n, const kube::Pod& c) -> PodClient::GetResult {
         auto p = FakePodClient::placed(c, "Pending", "");
         // Read 0 shows a pod without container statuses and read 1 the invalid name. The wait
         // stops there after 2 reads instead of 100, because waiting longer cannot make such a
         // name valid. A failed pull, by contrast, may still recover and is polled to the end.
         if (n > 0) {
           std::const_pointer_cast<kube::Pod>(p)->status.containerStatuses = {
               {"busybox", "InvalidImageName", "couldn't parse image name"}};
         }
         return {p, Error()};
       },
       Error(),
       "helper pod " + name +
           " cannot start: container busybox is waiting: InvalidImageName: couldn't parse image "
           "name",
       2,
       true,
       "node-a",
       "Pending",
       {},
       {"helper pod " + name +
            ": container busybox is waiting: InvalidImageName: couldn't parse image name",
        "helper pod " + name +
            " cannot start: container busybox is waiting: InvalidImageName: couldn't parse image "
            "name"},
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    make({"/var/lib/dirsmith", "ident", "", "busybox"});
    // Set after make(), which has just replaced the client.
    fake->onGet = c.onGet;
    fake->deleteError = c.deleteError;
    logs.clear();
    polls = 0;
    // The clock runs on from case to case, so read times are checked relative to this point.
    const Time start = clock.now();
    auto res = run("node-a", {"true"});
    EXPECT_EQ(res.error.message(), c.error);
    // Only a wait that ended before the pod did is unfinished; a failed command is not.
    EXPECT_EQ(res.unfinished, !c.error.empty() && c.error.find("pod failed") != 0);
    ASSERT_TRUE(res.pod);
    // The returned pod reflects the last successful read. In "every read fails" there was none, so
    // both node name and phase are still empty, as they were at creation.
    EXPECT_EQ(res.pod->spec.nodeName, c.node);
    EXPECT_EQ(res.pod->status.phase, c.phase);
    EXPECT_EQ(polls, c.reads);
    auto gets = fake->actionsOf("get");
    ASSERT_EQ(gets.size(), static_cast<size_t>(c.reads));
    for (size_t i = 0; i < gets.size(); ++i) {
      EXPECT_EQ(gets[i].name, name);
      // The wait sleeps before each read, so the first read comes after one full interval and not
      // right after the creation: read 0 at start + 5 s, read 99 at start + 500 s.
      EXPECT_EQ(gets[i].at, start + (i + 1) * kPollEvery) << "read " << i;
    }
    auto deletes = fake->actionsOf("delete");
    if (c.deleted) {
      ASSERT_EQ(deletes.size(), 1u);
      EXPECT_EQ(deletes[0].name, name);
      EXPECT_EQ(deletes[0].deleteOptions.gracePeriodSeconds, std::optional<int64_t>(0));
      // The delete comes after the last read, so the outcome has been taken from the pod before
      // the pod is removed.
      EXPECT_EQ(fake->actions().back().verb, "delete");
    } else {
      EXPECT_THAT(deletes, IsEmpty());
    }
    EXPECT_EQ(linesOf(log::Severity::kInfo), c.info);
    EXPECT_EQ(linesOf(log::Severity::kWarning), c.warnings);
    auto errors = linesOf(log::Severity::kError);
    ASSERT_EQ(errors.size(), static_cast<size_t>(c.errorLines));
    for (const auto& e : errors) EXPECT_THAT(e, HasSubstr("failed to get pod: " + name + ": "));
  }
}

TEST_F(DirsmithTest, RunOnNodeCreateFailureKeepsCause) {
  const Error cause =
      kube::makeStatusError(400, "BadRequest", "strict decoding error: unknown field \"spec.foo\"");
  fake->createError = cause;
  auto res = run("node-a", {"true"});
  EXPECT_FALSE(res.pod);
  EXPECT_EQ(res.error.message(),
            "failed to create pod: strict decoding error: unknown field \"spec.foo\"");
  // The added text "failed to create pod: " wraps the cause instead of replacing it. Callers can
  // still compare the original error and get status 400 out of the wrapped one.
  EXPECT_TRUE(isError(res.error, cause));
  EXPECT_EQ(kube::statusCode(res.error), 400);
  // No pod exists, so there is nothing to wait for and nothing to delete: the create is the only
  // client call, and the clock is not moved at all.
  EXPECT_EQ(polls, 0);
  EXPECT_EQ(fake->actions().size(), 1u);
}

TEST_F(DirsmithTest, RunOnNodeVerboseLinesAndFailedReadLine) {
  // The "(retry n)" lines are logged at verbosity 1 and are missing from the other tests, which
  // run without this guard.
  ds::testing::VerbosityGuard v(1);
  const std::string name = std::string("dirsmith-node-a-") + kSuffix;
  fake->onGet = [](int n, const kube::Pod& c) -> PodClient::GetResult {
    if (n == 0) return {FakePodClient::placed(c, "Pending", ""), Error()};
    if (n == 1) {
      return {std::make_shared<const kube::Pod>(),
              kube::makeStatusError(503, "ServiceUnavailable", "try later")};
    }
    return {FakePodClient::placed(c, "Succeeded", ""), Error()};
  };
  auto res = run("node-a", {"true"});
  ASSERT_FALSE(res.error);
  std::vector<std::string> texts;
  for (const auto& l : lines()) texts.push_back(l.text);
  // A read that fails logs its error in place of the "(retry 1) pod ..." phase line, and the final
  // read logs the outcome instead of its phase. The retry number still goes up after a failed
  // read.
  EXPECT_THAT(texts, ElementsAre("(retry 0) waiting for pod: " + name,
                                 "(retry 0) pod " + name + ": Pending",
                                 "(retry 1) waiting for pod: " + name,
                                 "failed to get pod: " + name + ": try later",
                                 "(retry 2) waiting for pod: " + name, "pod completed: " + name));
  EXPECT_EQ(lines()[3].severity, log::Severity::kError);
  std::vector<int> levels;
  // Read from the capture itself because LogLine carries no verbosity. Only the failed read and
  // the outcome are at level 0, so they appear without extra verbosity.
  for (const auto& l : logs.lines()) levels.push_back(l.verbosity);
  EXPECT_THAT(levels, ElementsAre(1, 1, 1, 0, 1, 0));
}

TEST_F(DirsmithTest, RunOnNodeHandsTheContextToEveryCall) {
  // Cancelled before the call begins, so that a done context seen by the client can only be the
  // one the caller passed. It also shows that a cancelled caller still gets the helper pod
  // deleted.
  ContextAndCancel cancelled = withCancel(Context::background());
  cancelled.cancel();
  const Context& ctx = cancelled.ctx;
  auto res = drive([&] { return dirsmith->runOnNode(ctx, "node-a", {"true"}); });
  ASSERT_FALSE(res.error);
  auto actions = fake->actions();
  ASSERT_EQ(actions.size(), 3u);  // create, get, delete: the waits ignore the cancelled context
  for (const auto& a : actions) EXPECT_TRUE(a.ctxDone) << a.verb;
}

// ---- Provision ----

TEST_F(DirsmithTest, ProvisionBuildsThePinnedHostPathVolume) {
  const std::string warnNoNode =
      "persistent volume for \"data\" does not have a selected node, this could cause node "
      "affinity issues. you can avoid these issues by setting \"VolumeBindingMode: "
      "WaitForFirstConsumer\" on the storage class";
  // A forced policy beats the policy of the class, and Delete applies when neither is given. With
  // no selected node the pod goes out unpinned, and the volume is pinned to the node the pod
  // actually ran on, "node-sched" in the fake. The directory exists on that node alone.
  struct Case {
    std::string label;
    std::string pvDir;
    std::string forcedPolicy;
    std::optional<std::string> classPolicy;
    std::string selectedNode;  // "" : none
    std::vector<std::string> modes;
    std::string storage;
    // Expected:
    std::string path;
    std::string policy;
    std::string podPrefix;
    std::string pinnedTo;
  } cases[] = {
      {"selected node",
       "/var/lib/dirsmith",
       "",
       "Delete",
       "node-a",
       {"ReadWriteOnce"},
       "1Gi",
       "/var/lib/dirsmith/team-a-data-pvc-1",
       "Delete",
       "dirsmith-node-a-",
       "node-a"},
      {"trailing slash in base",
       "/var/lib/dirsmith/",
       "",
       "Retain",
       "node-a",
       {"ReadWriteOnce"},
       "1Gi",
       "/var/lib/dirsmith/team-a-data-pvc-1",
       "Retain",
       "dirsmith-node-a-",
       "node-a"},
      {"untidy base",
       "//srv/./pv/../dirsmith//",
       "",
       "Delete",
       "node-a",
       {"ReadWriteOnce"},
       "1Gi",
       "/srv/dirsmith/team-a-data-pvc-1",
       "Delete",
       "dirsmith-node-a-",
       "node-a"},
      {"no selected node",
       "/var/lib/dirsmith",
       "",
       "Delete",
       "",
       {"ReadWriteOnce"},
       "1Gi",
       "/var/lib/dirsmith/team-a-data-pvc-1",
       "Delete",
       "dirsmith--",
       "node-sched"},
      {"forced Retain beats class Delete",
       "/var/lib/dirsmith",
       "Retain",
       "Delete",
       "node-a",
       {"ReadWriteOnce"},
       "1Gi",
       "/var/lib/dirsmith/team-a-data-pvc-1",
       "Retain",
       "dirsmith-node-a-",
       "node-a"},
      {"class without policy",
       "/var/lib/dirsmith",
       "",
       std::nullopt,
       "node-a",
       {"ReadWriteOnce"},
       "1Gi",
       "/var/lib/dirsmith/team-a-data-pvc-1",
       "Delete",
       "dirsmith-node-a-",
       "node-a"},
      {"modes order and storage text",
       "/var/lib/dirsmith",
       "",
       "Delete",
       "node-b",
       {"ReadWriteMany", "ReadOnlyMany", "ReadWriteOnce"},
       "1536Mi",
       "/var/lib/dirsmith/team-a-data-pvc-1",
       "Delete",
       "dirsmith-node-b-",
       "node-b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    make({c.pvDir, "node-ident", c.forcedPolicy, "busybox:1.36"});
    logs.clear();
    controller::ProvisionOptions opts;
    opts.StorageClass = storageClass(c.classPolicy);
    opts.PVName = "pvc-1";
    opts.PVC = claim("team-a", "data", c.modes, c.storage);
    // SelectedNode is left null when the case names no node, which is what triggers the
    // binding-mode warning.
    if (!c.selectedNode.empty()) opts.SelectedNode = node(c.selectedNode);

    auto res = provision(opts);
    ASSERT_FALSE(res.error) << res.error.message();
    EXPECT_EQ(res.state, "Finished");
    ASSERT_TRUE(res.volume);
    const kube::PersistentVolume& pv = *res.volume;
    EXPECT_EQ(pv.metadata.name, "pvc-1");
    EXPECT_THAT(pv.metadata.annotations, ElementsAre(Pair("dirsmithIdentity", "node-ident")));
    EXPECT_THAT(pv.metadata.labels, IsEmpty());
    EXPECT_EQ(pv.spec.persistentVolumeReclaimPolicy, c.policy);
    EXPECT_EQ(pv.spec.accessModes, c.modes);
    EXPECT_THAT(pv.spec.capacity, ElementsAre(Pair("storage", c.storage)));
    ASSERT_TRUE(pv.spec.hostPath);
    EXPECT_EQ(pv.spec.hostPath->path, c.path);
    EXPECT_EQ(pv.spec.hostPath->type, std::optional<std::string>("DirectoryOrCreate"));
    ASSERT_TRUE(pv.spec.nodeAffinity && pv.spec.nodeAffinity->required);
    const auto& terms = *pv.spec.nodeAffinity->required;
    // One term with one hostname expression of one value is precisely the shape from which Delete
    // later reads the node. A change here has to be matched there, see
    // DeleteFindsNodeOnlyInTheExactAffinityShape, or the directories of new volumes would no
    // longer be removed.
    ASSERT_EQ(terms.size(), 1u);
    ASSERT_EQ(terms[0].matchExpressions.size(), 1u);
    const auto& expr = terms[0].matchExpressions[0];
    EXPECT_EQ(expr.key, "kubernetes.io/hostname");
    EXPECT_EQ(expr.operator_, "In");
    EXPECT_THAT(expr.values, ElementsAre(c.pinnedTo));
    // Provision returns the volume with claimRef and storageClassName unset.
    EXPECT_FALSE(pv.spec.claimRef);
    EXPECT_EQ(pv.spec.storageClassName, "");

    auto creates = fake->actionsOf("create");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].pod.metadata.generateName, c.podPrefix);
    EXPECT_EQ(creates[0].pod.spec.nodeSelector.empty(), c.selectedNode.empty());
    EXPECT_THAT(creates[0].pod.spec.containers.at(0).command,
                ElementsAre("sh", "-c", "mkdir -m 0777 -p '" + c.path + "'"));
    // The pod mounts the base as configured, while the directory path is cleaned. For the untidy
    // base the mount keeps "//srv/./pv/../dirsmith//" and the directory is
    // "/srv/dirsmith/team-a-data-pvc-1"; both name the same place on the node, provided no
    // symbolic link is involved.
    EXPECT_EQ(creates[0].pod.spec.volumes.at(0).hostPath->path, c.pvDir);

    auto info = linesOf(log::Severity::kInfo);
    ASSERT_FALSE(info.empty());
    // The first info line announces the directory before the helper pod is sent, so the log shows
    // what was attempted even when the pod fails later.
    EXPECT_EQ(info[0], "creating backing directory: " + c.path);
    std::vector<std::string> wantWarnings;
    if (c.selectedNode.empty()) wantWarnings.push_back(warnNoNode);
    EXPECT_EQ(linesOf(log::Severity::kWarning), wantWarnings);
  }
}

TEST_F(DirsmithTest, ProvisionQuotesHostileBaseDirectory) {
  make({"/srv/my pv's; rm -rf $HOME", "node-ident", "", "busybox"});
  controller::ProvisionOptions opts{storageClass("Delete"), "pvc-9", claim("ns", "c"),
                                    node("node-a")};
  auto res = provision(opts);
  ASSERT_FALSE(res.error);
  auto creates = fake->actionsOf("create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_THAT(
      creates[0].pod.spec.containers.at(0).command,
      ElementsAre("sh", "-c", "mkdir -m 0777 -p '/srv/my pv'\\''s; rm -rf $HOME/ns-c-pvc-9'"));
  // The quoting belongs to the shell command only. The volume must carry the raw path, since the
  // kubelet uses it as it stands and would take the quotes for part of the name.
  EXPECT_EQ(res.volume->spec.hostPath->path, "/srv/my pv's; rm -rf $HOME/ns-c-pvc-9");
}

TEST_F(DirsmithTest, ProvisionFailures) {
  const std::string name = std::string("dirsmith-node-a-") + kSuffix;
  const std::string path = "/var/lib/dirsmith/team-a-data-pvc-1";
  // Whatever goes wrong, Provision reports one line that starts with "failed to create backing
  // directory: " and ends with the reason from the helper pod. The two 403 cases differ on
  // purpose: the hint about the namespace label is added only when the server's text speaks of
  // PodSecurity, not for a plain "pods is forbidden".
  struct Case {
    std::string label;
    Error createError;
    FakePodClient::GetScript onGet;
    std::string selectedNode;
    std::string error;  // "" : success
    std::string pinnedTo;
  } cases[] = {
      {"create rejected", kube::makeStatusError(403, "Forbidden", "pods is forbidden"), nullptr,
       "node-a", "failed to create backing directory: failed to create pod: pods is forbidden", ""},
      {"pod failed", Error(),
       [](int, const kube::Pod& c) -> PodClient::GetResult {
         return {FakePodClient::placed(c, "Failed", ""), Error()};
       },
       "node-a", "failed to create backing directory: pod failed: " + name, ""},
      {"Pod Security refuses the pod",
       kube::makeStatusError(403, "Forbidden",
                             "pods \"" + name +
                                 "\" is forbidden: violates PodSecurity \"baseline:latest\": "
                                 "hostPath volumes (volume \"hostpath-pv-dir\")"),
       nullptr, "node-a",
       "failed to create backing directory: failed to create pod: pods \"" + name +
           "\" is forbidden: violates PodSecurity \"baseline:latest\": hostPath volumes (volume "
           "\"hostpath-pv-dir\") (label namespace dirsmith-system with "
           "pod-security.kubernetes.io/enforce=privileged to admit helper pods)",
       ""},
      {"reads fail until the wait runs out", Error(), failingReads(), "node-a",
       "failed to create backing directory: helper pod " + name +
           " did not end within 100 polls: its last read failed: etcd is down",
       ""},
      {"never scheduled", Error(),
       [](int, const kube::Pod& c) -> PodClient::GetResult {
         // The pod is copied and left without a node, as a scheduler that finds no fit would leave
         // it. The message then quotes the PodScheduled condition, which tells an operator more
         // than the bare phase Pending.
         auto p = std::make_shared<kube::Pod>(c);
         p->status.phase = "Pending";
         p->status.conditions = {{"PodScheduled", "False", "Unschedulable",
                                  "0/2 nodes are available: 2 Insufficient cpu."}};
         return {p, Error()};
       },
       "",
       "failed to create backing directory: helper pod dirsmith--" + std::string(kSuffix) +
           " did not end within 100 polls: not scheduled: Unschedulable: 0/2 nodes are "
           "available: 2 Insufficient cpu.",
       ""},
      {"scheduled but never finished", Error(), always("Running", "node-c"), "",
       "failed to create backing directory: helper pod dirsmith--" + std::string(kSuffix) +
           " did not end within 100 polls: phase Running",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The eighth setting is the namespace of the helper pods; here it serves to fill in the
    // namespace named by the Pod Security hint.
    make({"/var/lib/dirsmith", "node-ident", "", "busybox", {}, {}, "", "dirsmith-system"});
    fake->createError = c.createError;
    fake->onGet = c.onGet;
    logs.clear();
    controller::ProvisionOptions opts{storageClass("Delete"), "pvc-1", claim("team-a", "data"),
                                      c.selectedNode.empty() ? nullptr : node(c.selectedNode)};
    auto res = provision(opts);
    EXPECT_EQ(res.state, "Finished");
    EXPECT_EQ(res.error.message(), c.error);
    if (!c.error.empty()) {
      EXPECT_FALSE(res.volume);
      // Unlike runOnNode, whose error keeps its cause, Provision flattens the chain into text.
      // Code that handles this error cannot ask it for a status code.
      EXPECT_FALSE(res.error.cause()) << "the cause is folded into the text";
      EXPECT_EQ(linesOf(log::Severity::kInfo).back(), c.error);
      // Whatever stopped the attempt, no helper pod that was made stays behind.
      EXPECT_EQ(fake->actionsOf("delete").size(), fake->actionsOf("get").empty() ? 0u : 1u);
    } else {
      ASSERT_TRUE(res.volume);
      EXPECT_THAT(res.volume->spec.nodeAffinity->required->at(0).matchExpressions.at(0).values,
                  ElementsAre(c.pinnedTo));
    }
  }
}

// ---- Delete ----

kube::PersistentVolume volume(std::optional<std::string> ident,
                              std::vector<kube::NodeSelectorTerm> terms,
                              std::optional<std::string> path = "/var/lib/dirsmith/ns-a-pvc-1") {
  // Each part is left out entirely when its argument is absent: no identity gives no annotation,
  // no path gives no hostPath, and an empty term list gives no affinity at all. A volume with an
  // affinity that has zero terms must therefore be built by setting nodeAffinity directly.
  kube::PersistentVolume pv;
  pv.metadata.name = "pvc-1";
  if (ident) pv.metadata.annotations.emplace("dirsmithIdentity", *ident);
  if (!terms.empty()) pv.spec.nodeAffinity = kube::VolumeNodeAffinity{std::move(terms)};
  if (path) pv.spec.hostPath = kube::HostPathVolumeSource{*path, "DirectoryOrCreate"};
  return pv;
}

kube::NodeSelectorTerm term(std::vector<kube::NodeSelectorRequirement> exprs) {
  return kube::NodeSelectorTerm{std::move(exprs)};
}
const kube::NodeSelectorRequirement kHostA{"kubernetes.io/hostname", "In", {"node-a"}};

TEST_F(DirsmithTest, DeleteIdentityChecks) {
  // A missing identity is a plain error while a different one is an IgnoredError, so the caller
  // can tell "this volume is broken" from "this volume belongs to another instance".
  auto missing = remove(volume(std::nullopt, {term({kHostA})}));
  EXPECT_EQ(missing.message(), "identity annotation not found on PV");
  EXPECT_FALSE(missing.as<controller::IgnoredError>());

  // Differs from our "node-ident" in case alone, which shows that the identity is compared
  // exactly.
  auto other = remove(volume("Node-Ident", {term({kHostA})}));
  const auto* ignored = other.as<controller::IgnoredError>();
  ASSERT_NE(ignored, nullptr);
  EXPECT_EQ(ignored->Reason, "identity annotation on PV does not match ours");
  EXPECT_EQ(other.message(), "ignored because identity annotation on PV does not match ours");

  // Both checks come before any contact with the cluster: neither call even reads the node.
  EXPECT_THAT(fake->actions(), IsEmpty());
}

TEST_F(DirsmithTest, DeleteFindsNodeOnlyInTheExactAffinityShape) {
  // Sets the affinity directly, since volume() cannot express an affinity that is present but
  // empty.
  auto pvWith = [](std::optional<kube::VolumeNodeAffinity> affinity) {
    auto pv = volume("node-ident", {});
    pv.spec.nodeAffinity = std::move(affinity);
    return pv;
  };
  using Terms = std::vector<kube::NodeSelectorTerm>;
  // Only the first expression of the first term counts. It must have the exact hostname key, the
  // operator In and a single non-empty value; anything after it is ignored. With two values the
  // directory could be on either node, so no node is picked rather than the first one.
  struct Case {
    std::string label;
    kube::PersistentVolume pv;
    std::string node;  // "" : no node found
  } cases[] = {
      {"exact", pvWith(kube::VolumeNodeAffinity{Terms{term({kHostA})}}), "node-a"},
      {"later terms and expressions ignored",
       pvWith(kube::VolumeNodeAffinity{
           Terms{term({kHostA, {"zone", "In", {"z1"}}}), term({{"x", "NotIn", {"y"}}})}}),
       "node-a"},
      {"no affinity", pvWith(std::nullopt), ""},
      {"no required selector", pvWith(kube::VolumeNodeAffinity{std::nullopt}), ""},
      {"no terms", pvWith(kube::VolumeNodeAffinity{Terms{}}), ""},
      {"term without expressions", pvWith(kube::VolumeNodeAffinity{Terms{term({})}}), ""},
      {"NotIn",
       pvWith(kube::VolumeNodeAffinity{
           Terms{term({{"kubernetes.io/hostname", "NotIn", {"node-a"}}})}}),
       ""},
      {"two values",
       pvWith(kube::VolumeNodeAffinity{
           Terms{term({{"kubernetes.io/hostname", "In", {"node-a", "node-b"}}})}}),
       ""},
      {"no values",
       pvWith(kube::VolumeNodeAffinity{Terms{term({{"kubernetes.io/hostname", "In", {}}})}}), ""},
      {"empty value",
       pvWith(kube::VolumeNodeAffinity{Terms{term({{"kubernetes.io/hostname", "In", {""}}})}}), ""},
      {"other key first",
       pvWith(kube::VolumeNodeAffinity{
           Terms{term({{"topology.kubernetes.io/zone", "In", {"z"}}, kHostA})}}),
       ""},
      {"hostname only in second term",
       pvWith(kube::VolumeNodeAffinity{Terms{term({{"zone", "In", {"z"}}}), term({kHostA})}}), ""},
      {"key differs in case",
       pvWith(
           kube::VolumeNodeAffinity{Terms{term({{"Kubernetes.io/hostname", "In", {"node-a"}}})}}),
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    make({"/var/lib/dirsmith", "node-ident", "", "busybox"});
    logs.clear();
    auto err = remove(c.pv);
    // An unknown node is not an error: Delete succeeds with a warning, so the volume can go away
    // although its directory was not removed.
    EXPECT_FALSE(err) << err.message();
    auto creates = fake->actionsOf("create");
    if (c.node.empty()) {
      EXPECT_THAT(creates, IsEmpty());
      EXPECT_THAT(linesOf(log::Severity::kWarning),
                  ElementsAre("could not find node for volume: pvc-1"));
      EXPECT_THAT(linesOf(log::Severity::kInfo), IsEmpty());
    } else {
      ASSERT_EQ(creates.size(), 1u);
      EXPECT_THAT(creates[0].pod.spec.nodeSelector,
                  ElementsAre(Pair("kubernetes.io/hostname", c.node)));
      EXPECT_THAT(creates[0].pod.spec.containers.at(0).command,
                  ElementsAre("rm", "-rf", "/var/lib/dirsmith/ns-a-pvc-1"));
      EXPECT_THAT(linesOf(log::Severity::kInfo),
                  ElementsAre("removing backing directory: /var/lib/dirsmith/ns-a-pvc-1",
                              "pod completed: dirsmith-" + c.node + "-" + kSuffix));
      EXPECT_THAT(linesOf(log::Severity::kWarning), IsEmpty());
    }
  }
}

TEST_F(DirsmithTest, DeleteSucceedsWhenRemovalFails) {
  // A removal that definitely failed, because the command failed or the pod was never accepted, is
  // logged and Delete still succeeds. The next test shows the opposite outcome for a removal whose
  // end was not seen.
  struct Case {
    std::string label;
    Error createError;
    FakePodClient::GetScript onGet;
  } cases[] = {
      {"pod failed", Error(),
       [](int, const kube::Pod& c) -> PodClient::GetResult {
         return {FakePodClient::placed(c, "Failed", ""), Error()};
       }},
      {"create rejected", kube::makeStatusError(500, "InternalError", "boom"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    make({"/var/lib/dirsmith", "node-ident", "", "busybox"});
    fake->createError = c.createError;
    fake->onGet = c.onGet;
    logs.clear();
    auto err = remove(volume("node-ident", {term({kHostA})}));
    EXPECT_FALSE(err) << err.message();
    EXPECT_THAT(linesOf(log::Severity::kWarning),
                ElementsAre("failed to remove backing directory: /var/lib/dirsmith/ns-a-pvc-1"));
  }
}

TEST_F(DirsmithTest, DeleteFailsWhenTheRemovalPodNeverEnds) {
  const std::string name = std::string("dirsmith-node-a-") + kSuffix;
  make({"/var/lib/dirsmith", "node-ident", "", "busybox"});
  // The pod stays Pending for all 100 polls, so runOnNode reports the wait as unfinished. Delete
  // then returns an error instead of a warning, because nobody knows whether the directory was
  // removed. The helper pod itself is still deleted.
  fake->onGet = always("Pending", "node-a");
  auto err = remove(volume("node-ident", {term({kHostA})}));
  EXPECT_EQ(err.message(),
            "failed to remove backing directory /var/lib/dirsmith/ns-a-pvc-1: "
            "helper pod " +
                name + " did not end within 100 polls: phase Pending");
  ASSERT_EQ(fake->actionsOf("delete").size(), 1u);
  EXPECT_EQ(fake->actionsOf("delete")[0].name, name);
}

TEST_F(DirsmithTest, ShorterWaitFromTheSettings) {
  // The last two settings are the poll limit and the poll interval, 3 reads at 200 ms. They
  // replace the usual 100 reads at 5 s, and the limit also appears in the message.
  make({"/var/lib/dirsmith",
        "node-ident",
        "",
        "busybox",
        {},
        {},
        "",
        "",
        3,
        std::chrono::milliseconds(200)});
  fake->onGet = always("Running", "node-a");
  const Time start = clock.now();
  auto done = std::async(std::launch::async, [&] {
    return dirsmith->runOnNode(Context::background(), "node-a", {"true"});
  });
  // drive() cannot be used here, as it moves time 5 s per sleep and would stamp the reads with the
  // wrong times. This loop moves 200 ms per sleep, so the reads fall at 200, 400 and 600 ms.
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (clock.awaitWaiters(1, std::chrono::milliseconds(5)))
      clock.advance(std::chrono::milliseconds(200));
  }
  auto res = done.get();
  EXPECT_EQ(res.error.message(), "helper pod dirsmith-node-a-" + std::string(kSuffix) +
                                     " did not end within 3 polls: phase Running");
  auto gets = fake->actionsOf("get");
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(gets[2].at, start + std::chrono::milliseconds(600));
}

TEST_F(DirsmithTest, DeleteNeverRemovesOutsideTheBaseDirectory) {
  // Removal requires a path strictly inside the base after cleaning. "/var/lib/dirsmith/../../etc"
  // cleans to "/var/etc" and is refused, and so is the base itself in each of its spellings, since
  // removing it would take the directories of all volumes with it. A refusal sends no pod and
  // Delete still succeeds.
  struct Case {
    std::optional<std::string> path;
    bool removes;
  } cases[] = {
      {"/var/lib/dirsmith/ns-a-pvc-1", true},
      {"/var/lib/dirsmith//ns-a-pvc-1/", true},
      {"/var/lib/dirsmith", false},
      {"/var/lib/dirsmith/", false},
      {"/var/lib/dirsmith/.", false},
      {"/var/lib/dirsmith/ns/..", false},
      {"/var/lib/dirsmith/../../etc", false},
      {"/var/lib/dirsmith-other/x", false},
      {"/", false},
      {"", false},
      {"ns-a-pvc-1", false},
      {std::nullopt, false},  // no hostPath source at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.value_or("<no hostPath>"));
    // The trailing slash on the configured base must not upset the comparison: the first two cases
    // still count as inside.
    make({"/var/lib/dirsmith/", "node-ident", "", "busybox"});
    logs.clear();
    auto err = remove(volume("node-ident", {term({kHostA})}, c.path));
    EXPECT_FALSE(err) << err.message();
    auto creates = fake->actionsOf("create");
    if (c.removes) {
      ASSERT_EQ(creates.size(), 1u);
      // The stored path, in the cleaned form that was checked.
      EXPECT_THAT(creates[0].pod.spec.containers.at(0).command,
                  ElementsAre("rm", "-rf", cleanPath(*c.path)));
      EXPECT_THAT(linesOf(log::Severity::kWarning), IsEmpty());
    } else {
      EXPECT_THAT(creates, IsEmpty());
      auto warnings = linesOf(log::Severity::kWarning);
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_THAT(warnings[0], HasSubstr("pvc-1"));
      if (c.path) {
        // The refused path is quoted in the warning, so an empty one stays visible as "". A volume
        // without hostPath has no path to show, and only its name is checked.
        EXPECT_THAT(warnings[0], HasSubstr(quote(*c.path)));
      }
      EXPECT_THAT(linesOf(log::Severity::kInfo), IsEmpty());
    }
  }
}

// ---- Tolerations of pinned helper pods ----

std::shared_ptr<const kube::Node> taintedNode(std::string name, std::vector<kube::Taint> taints,
                                              std::string taintsError = "") {
  // `taintsError` plays a node that was read but whose taints could not be decoded, which is
  // different from a node without taints.
  auto n = testing::NodeBuilder(std::move(name)).build();
  n->spec.taints = std::move(taints);
  n->taintsError = std::move(taintsError);
  return n;
}

std::vector<std::string> tolerationTexts(const kube::Pod& pod) {
  std::vector<std::string> out;
  for (const auto& t : pod.spec.tolerations) {
    // Key, operator, value and effect, separated by single blanks. An empty value leaves two
    // blanks in a row, as in "node.kubernetes.io/disk-pressure Exists  NoSchedule".
    out.push_back(t.key + " " + t.operator_ + " " + t.value + " " + t.effect);
  }
  return out;
}

TEST_F(DirsmithTest, ProvisionToleratesTheTaintsOfTheSelectedNode) {
  const std::string warnNoNode =
      "persistent volume for \"data\" does not have a selected node, this could cause node "
      "affinity issues. you can avoid these issues by setting \"VolumeBindingMode: "
      "WaitForFirstConsumer\" on the storage class";
  // A taint with a value is tolerated by Equal on that value, one without a value by Exists.
  // Taints that could not be read cost the pod its tolerations and add a warning, but the
  // provisioning goes ahead.
  struct Case {
    std::string label;
    std::shared_ptr<const kube::Node> selected;
    std::vector<std::string> tolerations;
    std::vector<std::string> warnings;
  } cases[] = {
      {"no selected node", nullptr, {}, {warnNoNode}},
      {"untainted node", taintedNode("node-a", {}), {}, {}},
      {"tainted node",
       taintedNode("node-a", {{"dedicated", "gpu", "NoSchedule"},
                              {"node.kubernetes.io/disk-pressure", "", "NoSchedule"}}),
       {"dedicated Equal gpu NoSchedule", "node.kubernetes.io/disk-pressure Exists  NoSchedule"},
       {}},
      {"taints unreadable",
       taintedNode("node-a", {}, "decoding Node: spec.taints: expected array, got string"),
       {},
       {"could not read the taints of node node-a, the helper pod gets no tolerations: decoding "
        "Node: spec.taints: expected array, got string"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    make({"/var/lib/dirsmith", "node-ident", "", "busybox"});
    // A marker that must not turn up: if Provision read the node again through the client, this
    // taint would appear among the tolerations.
    fake->nodeTaints = {{"must-not", "be-read", "NoSchedule"}};
    logs.clear();
    controller::ProvisionOptions opts{storageClass("Delete"), "pvc-1", claim("team-a", "data"),
                                      c.selected};
    auto res = provision(opts);
    ASSERT_FALSE(res.error) << res.error.message();
    auto creates = fake->actionsOf("create");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(tolerationTexts(creates[0].pod), c.tolerations);
    EXPECT_EQ(linesOf(log::Severity::kWarning), c.warnings);
    // The controller already read the node; the taints are those of that object.
    EXPECT_THAT(fake->actionsOf("getnode"), IsEmpty());
  }
}

TEST_F(DirsmithTest, DeleteToleratesTheTaintsOfTheVolumesNodeAsReadNow) {
  const kube::PersistentVolume pv = volume("node-ident", {term({kHostA})});
  // Delete knows just the node's name from the volume, so it has to read the node itself to learn
  // its present taints. If that read is refused, the pod is sent without tolerations and a warning
  // says so. A node reported as not found is handled differently, see the tests on nodes that go
  // away.
  struct Case {
    std::string label;
    std::vector<kube::Taint> taints;
    Error nodeError;
    std::vector<std::string> tolerations;
    std::vector<std::string> warnings;
  } cases[] = {
      {"untainted", {}, Error(), {}, {}},
      {"disk pressure",
       {{"node.kubernetes.io/disk-pressure", "", "NoSchedule"}},
       Error(),
       {"node.kubernetes.io/disk-pressure Exists  NoSchedule"},
       {}},
      {"node unreadable",
       {{"dedicated", "gpu", "NoSchedule"}},
       kube::makeStatusError(403, "Forbidden", "nodes \"node-a\" is forbidden"),
       {},
       {"could not read node node-a, the helper pod gets no tolerations: nodes \"node-a\" is "
        "forbidden"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    make({"/var/lib/dirsmith", "node-ident", "", "busybox"});
    // The unreadable case sets taints as well, so tolerations taken from a failed read would show
    // up in the comparison.
    fake->nodeTaints = c.taints;
    fake->nodeError = c.nodeError;
    logs.clear();
    auto err = remove(pv);
    EXPECT_FALSE(err) << err.message();
    auto actions = fake->actions();
    ASSERT_GE(actions.size(), 2u);
    // The order matters: the node is read before the pod is created, because the tolerations are
    // part of the pod that is sent.
    EXPECT_EQ(actions[0].verb, "getnode");
    EXPECT_EQ(actions[0].name, "node-a");
    EXPECT_EQ(actions[1].verb, "create");
    EXPECT_THAT(actions[1].pod.spec.containers.at(0).command,
                ElementsAre("rm", "-rf", "/var/lib/dirsmith/ns-a-pvc-1"));
    EXPECT_EQ(tolerationTexts(actions[1].pod), c.tolerations);
    EXPECT_EQ(linesOf(log::Severity::kWarning), c.warnings);
  }
}

TEST_F(DirsmithTest, HelperPodForUntaintedOrUnpinnedNodeIsUnchanged) {
  // The pod sent for an untainted selected node, and for no selected node, is the exact object
  // runOnNode builds without tolerations: no "tolerations" key appears.
  for (std::string nodeName : {"node-a", ""}) {
    SCOPED_TRACE(nodeName);
    make({"/var/lib/dirsmith", "node-ident", "", "busybox"});
    controller::ProvisionOptions opts{storageClass("Delete"), "pvc-1", claim("team-a", "data"),
                                      nodeName.empty() ? nullptr : node(nodeName)};
    ASSERT_FALSE(provision(opts).error);
    const std::vector<std::string> mkdir = {"sh", "-c",
                                            "mkdir -m 0777 -p '/var/lib/dirsmith/team-a-data-pvc-1'"};
    // Sent through the same client as the provisioning, so creates[0] is the pod Provision made
    // and creates[1] the one built directly.
    ASSERT_FALSE(run(nodeName, mkdir).error);
    auto creates = fake->actionsOf("create");
    ASSERT_EQ(creates.size(), 2u);
    const std::string sent = creates[0].pod.toJson().dump();
    // Comparing the serialized objects covers each field that is sent, including those no other
    // check here names. The search below then makes sure that the key is absent and not just an
    // empty list.
    EXPECT_EQ(sent, creates[1].pod.toJson().dump());
    EXPECT_EQ(sent.find("toleration"), std::string::npos) << sent;
  }
}

TEST_F(DirsmithTest, RunOnNodeWarnsOncePerPodWhileUnschedulable) {
  ds::testing::VerbosityGuard v(1);
  const std::string name = std::string("dirsmith-node-a-") + kSuffix;
  const std::string why =
      "0/2 nodes are available: 1 node(s) didn't match Pod's node affinity/selector, 1 node(s) had "
      "untolerated taint {dedicated: gpu}. preemption: 0/2 nodes are available: 2 Preemption is "
      "not helpful for scheduling.";
  // A copy of the created pod, Pending and with the given conditions; an empty list stands for a
  // scheduler that has not looked at the pod yet.
  auto pendingWith = [](const kube::Pod& c, std::vector<kube::PodCondition> conditions) {
    auto p = std::make_shared<kube::Pod>(c);
    p->status.phase = "Pending";
    p->status.conditions = std::move(conditions);
    return p;
  };
  // Read 0 has no condition, reads 1 and 2 report the same Unschedulable condition, read 3 is held
  // back for another reason and read 4 succeeds. One warning is expected, at read 1: read 2
  // repeats it and read 3 does not qualify.
  fake->onGet = [&](int n, const kube::Pod& c) -> PodClient::GetResult {
    switch (n) {
      case 0: return {pendingWith(c, {}), Error()};
      case 1:
      case 2: return {pendingWith(c, {{"PodScheduled", "False", "Unschedulable", why}}), Error()};
      case 3:  // another reason than Unschedulable is not the scheduler giving up
        return {pendingWith(c, {{"PodScheduled", "False", "SchedulingGated", "gated"}}), Error()};
      default: return {FakePodClient::placed(c, "Succeeded", ""), Error()};
    }
  };
  auto res = run("node-a", {"true"});
  ASSERT_FALSE(res.error);
  std::vector<std::string> texts;
  for (const auto& l : lines()) texts.push_back(l.text);
  const std::string warning = "helper pod " + name + " cannot be scheduled: " + why;
  EXPECT_THAT(texts, ElementsAre("(retry 0) waiting for pod: " + name,
                                 "(retry 0) pod " + name + ": Pending",
                                 "(retry 1) waiting for pod: " + name, warning,
                                 "(retry 1) pod " + name + ": Pending",
                                 "(retry 2) waiting for pod: " + name,
                                 "(retry 2) pod " + name + ": Pending",
                                 "(retry 3) waiting for pod: " + name,
                                 "(retry 3) pod " + name + ": Pending",
                                 "(retry 4) waiting for pod: " + name, "pod completed: " + name));
  EXPECT_THAT(linesOf(log::Severity::kWarning), ElementsAre(warning));

  // A second call (a new pod) warns again.
  logs.clear();
  // The fake gives the second pod the same name as the first. A record of past warnings that
  // outlived the call and went by pod name would swallow this one.
  fake->onGet = [&](int, const kube::Pod& c) -> PodClient::GetResult {
    return {pendingWith(c, {{"PodScheduled", "False", "Unschedulable", why}}), Error()};
  };
  run("node-a", {"true"});
  // 100 reads with the same condition give one warning, followed by the closing message, which
  // repeats the scheduler's reason because it was still true at the last read.
  EXPECT_THAT(linesOf(log::Severity::kWarning),
              ElementsAre(warning, "helper pod " + name +
                                       " did not end within 100 polls: not scheduled: "
                                       "Unschedulable: " +
                                       why));
}

// ---- base directories per class ----

TEST(BaseDirTest, PathRules) {
  // The explicit length is needed because the text has a NUL inside: built from the literal alone,
  // the string would stop after "ns-a". The count is 22 bytes before the NUL, the NUL itself and
  // "/x", 25 in all.
  const std::string nul("/var/lib/dirsmith/ns-a\0/x", 25);
  // The cases also fix which problem is named when several apply. "./mnt" is called relative
  // rather than not clean, and "/mnt/fast/../../etc" is reported for its \"..\" and not with a
  // cleaned form, which would suggest "/etc" as a replacement.
  struct Case {
    std::string label, dir, problem;  // baseDirProblem
  } bases[] = {
      {"absolute and clean", "/mnt/fast", ""},
      {"root", "/", ""},
      {"empty", "", "is empty"},
      {"relative", "mnt/fast", "is relative"},
      {"dot-relative", "./mnt", "is relative"},
      {"climbs", "/mnt/fast/../../etc", "holds a \"..\" element"},
      {"ends in ..", "/mnt/..", "holds a \"..\" element"},
      {"trailing slash", "/mnt/fast/", "is not clean (cleaned: \"/mnt/fast\")"},
      {"double slash", "/mnt//fast", "is not clean (cleaned: \"/mnt/fast\")"},
      {"dot element", "/mnt/./fast", "is not clean (cleaned: \"/mnt/fast\")"},
      {"NUL", std::string("/mnt/fa\0st", 10), "holds a NUL byte"},
  };
  for (const auto& c : bases) EXPECT_EQ(baseDirProblem(c.dir), c.problem) << c.label;

  // A directory is allowed if it equals an entry or lies inside one, compared by whole elements:
  // "/mnt/fast/db" passes under "/mnt/fast", "/mnt/fastx" does not, and neither does the parent
  // "/mnt". An empty list allows nothing, while an entry "/" allows every case given here.
  struct Allowed {
    std::string dir;
    std::vector<std::string> allowed;
    bool want;
  } allowed[] = {
      {"/mnt/fast", {"/srv/bulk", "/mnt/fast"}, true},
      {"/mnt/fast/db", {"/mnt/fast"}, true},
      {"/srv/bulk/a/b", {"/mnt/fast", "/srv/bulk"}, true},
      {"/mnt/fastx", {"/mnt/fast"}, false},
      {"/mnt", {"/mnt/fast"}, false},
      {"/etc", {"/mnt/fast", "/srv/bulk"}, false},
      {"/mnt/fast", {}, false},
      {"/etc", {"/"}, true},
      {"/", {"/"}, true},
  };
  for (const auto& c : allowed) {
    EXPECT_EQ(isAllowedBaseDir(c.dir, c.allowed), c.want) << c.dir;
  }

  // Stricter than isStrictlyInside: a "." or ".." element is refused even where the cleaned path
  // would be inside the base, as with "a/../ns-a-pvc-1". Doubled and trailing slashes are
  // accepted, since dropping them does not change which name is meant. The dot elements are
  // reported ahead of the position, so "ns-a-pvc-1/.." is not described as outside.
  struct Backing {
    std::string path, problem;  // backingPathProblem below /var/lib/dirsmith
  } backing[] = {
      {"/var/lib/dirsmith/ns-a-pvc-1", ""},
      {"/var/lib/dirsmith//ns-a-pvc-1/", ""},
      {"/var/lib/dirsmith/a/b", ""},
      {"/var/lib/dirsmith/./ns-a-pvc-1", "it holds a \".\" or \"..\" element"},
      {"/var/lib/dirsmith/ns-a-pvc-1/.", "it holds a \".\" or \"..\" element"},
      {"/var/lib/dirsmith/a/../ns-a-pvc-1", "it holds a \".\" or \"..\" element"},
      {"/var/lib/dirsmith/ns-a-pvc-1/..", "it holds a \".\" or \"..\" element"},
      {nul, "it holds a NUL byte"},
      {"/var/lib/dirsmith", "it is not inside /var/lib/dirsmith"},
      {"/var/lib/dirsmith/", "it is not inside /var/lib/dirsmith"},
      {"/var/lib/dirsmithx/a", "it is not inside /var/lib/dirsmith"},
      {"/etc", "it is not inside /var/lib/dirsmith"},
      {"var/lib/dirsmith/a", "it is not inside /var/lib/dirsmith"},
      {"", "it is not inside /var/lib/dirsmith"},
  };
  for (const auto& c : backing) {
    EXPECT_EQ(backingPathProblem("/var/lib/dirsmith", c.path), c.problem) << quote(c.path);
  }
}

TEST(BaseDirTest, ParseAllowedPvDirs) {
  // Entries are separated by colons and follow the same rules as baseDirProblem. An empty text is
  // a valid empty list, but an empty entry inside a longer text is an error, so a stray colon is
  // noticed. One bad entry fails the whole list: "/srv" is not kept when the entry after it is
  // wrong.
  struct Case {
    std::string text;
    std::vector<std::string> want;
    std::string error;
  } cases[] = {
      {"", {}, ""},
      {"/mnt/fast", {"/mnt/fast"}, ""},
      {"/mnt/fast:/srv/bulk/dirsmith", {"/mnt/fast", "/srv/bulk/dirsmith"}, ""},
      {"/", {"/"}, ""},
      {"/mnt/fast:", {}, "it holds an empty entry"},
      {":/mnt/fast", {}, "it holds an empty entry"},
      {"/mnt/fast::/srv", {}, "it holds an empty entry"},
      {":", {}, "it holds an empty entry"},
      {"/mnt/fast:srv/bulk", {}, "entry \"srv/bulk\" is relative"},
      {"/mnt/fast/", {}, "entry \"/mnt/fast/\" is not clean (cleaned: \"/mnt/fast\")"},
      {"/srv:/mnt/../etc", {}, "entry \"/mnt/../etc\" holds a \"..\" element"},
  };
  for (const auto& c : cases) {
    auto got = parseAllowedPvDirs(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
}

std::shared_ptr<const kube::StorageClass> classWithPvDir(std::string pvDir) {
  return testing::StorageClassBuilder("bulk", std::string(kProvisionerName))
      .reclaimPolicy("Delete")
      .parameter("pvDir", std::move(pvDir))
      .build();
}

TEST_F(DirsmithTest, ProvisionUnderTheClassBaseOnlyWhenAllowed) {
  const std::string outside = "is neither PV_DIR nor an entry of ALLOWED_PV_DIRS, nor inside one";
  // The base from the class must first be well formed and then equal or lie inside PV_DIR or an
  // allowed entry. "/mnt/fast/.." would fail on either count and is reported for its form.
  struct Case {
    std::string pvDir;
    std::string problem;  // "" : provisioned under pvDir
  } cases[] = {
      {"/mnt/fast", ""},
      {"/mnt/fast/db", ""},
      {"/srv/bulk", ""},
      {"/var/lib/dirsmith", ""},
      {"/var/lib/dirsmith/hdd", ""},
      {"/etc", outside},
      {"/", outside},
      {"/mnt", outside},
      {"/mnt/fastx", outside},
      {"/var/lib", outside},
      {"mnt/fast", "is relative"},
      {"", "is empty"},
      {"/mnt/fast/", "is not clean (cleaned: \"/mnt/fast\")"},
      {"/mnt/fast/../../etc", "holds a \"..\" element"},
      {"/mnt/fast/..", "holds a \"..\" element"},
      {std::string("/mnt/fast\0/x", 12), "holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.pvDir));
    // The configured base has a trailing slash, while a class naming "/var/lib/dirsmith" is still
    // accepted, so the base is compared in cleaned form.
    make({"/var/lib/dirsmith/", "node-ident", "", "busybox", {"/mnt/fast", "/srv/bulk"}});
    logs.clear();
    controller::ProvisionOptions opts{classWithPvDir(c.pvDir), "pvc-1", claim("team-a", "data"),
                                      node("node-a")};
    auto res = provision(opts);
    EXPECT_EQ(res.state, "Finished");
    auto creates = fake->actionsOf("create");
    if (c.problem.empty()) {
      ASSERT_FALSE(res.error) << res.error.message();
      ASSERT_TRUE(res.volume);
      const std::string path = c.pvDir + "/team-a-data-pvc-1";
      EXPECT_EQ(res.volume->spec.hostPath->path, path);
      // The base is recorded whenever the class gives one, even if it equals PV_DIR. Delete reads
      // this annotation later to know which directory to mount and to check the path against.
      EXPECT_THAT(res.volume->metadata.annotations,
                  UnorderedElementsAre(Pair("dirsmithIdentity", "node-ident"),
                                       Pair("dirsmith.io/pv-dir", c.pvDir)));
      ASSERT_EQ(creates.size(), 1u);
      const kube::Pod& pod = creates[0].pod;
      EXPECT_THAT(pod.spec.containers.at(0).command,
                  ElementsAre("sh", "-c", "mkdir -m 0777 -p '" + path + "'"));
      // The pod mounts the base of the class and not PV_DIR; otherwise the mkdir would create the
      // directory inside the container's own file system and the node would never see it.
      EXPECT_EQ(pod.spec.containers.at(0).volumeMounts.at(0).mountPath, c.pvDir);
      EXPECT_EQ(pod.spec.volumes.at(0).hostPath->path, c.pvDir);
    } else {
      EXPECT_EQ(res.error.message(),
                "storage class parameter pvDir " + quote(c.pvDir) + " " + c.problem);
      EXPECT_FALSE(res.volume);
      // A refused class is caught before any client call, so nothing has to be cleaned up.
      EXPECT_EQ(fake->actions().size(), 0u);
    }
  }
}

TEST_F(DirsmithTest, ProvisionMakesTheClassModeAndOwnerOrRefusesTheClass) {
  const std::string path = "/var/lib/dirsmith/team-a-data-pvc-1";
  // Without parameters the script is the plain mkdir. With them, chown and chmod follow, because
  // "mkdir -p" leaves the mode of a directory that already exists alone, so a retry would
  // otherwise keep the old one. The steps are joined by "&&", so a failing step fails the pod. The
  // fifth digit in "chmod 00750" matters to GNU chmod, which clears a directory's set-group-ID bit
  // only when extra leading zeros are given.
  struct Case {
    std::string label;
    std::map<std::string, std::string> parameters;
    std::string script;   // "" : refused with `error`
    std::string error;
    std::map<std::string, std::string> annotations;  // besides the identity
  } cases[] = {
      {"no parameters: as always", {}, "mkdir -m 0777 -p '" + path + "'", "", {}},
      {"all three",
       {{"dirMode", "0750"}, {"dirUid", "1000"}, {"dirGid", "2000"}},
       "mkdir -m 0750 -p '" + path + "' && chown 1000:2000 '" + path + "' && chmod 00750 '" +
           path + "'",
       "",
       {{"dirsmith.io/dir-mode", "0750"},
        {"dirsmith.io/dir-uid", "1000"},
        {"dirsmith.io/dir-gid", "2000"}}},
      {"under a class base", {{"pvDir", "/mnt/fast"}, {"dirMode", "2770"}},
       "mkdir -m 2770 -p '/mnt/fast/team-a-data-pvc-1' && chmod 02770 "
       "'/mnt/fast/team-a-data-pvc-1'",
       "", {{"dirsmith.io/pv-dir", "/mnt/fast"}, {"dirsmith.io/dir-mode", "2770"}}},
      {"bad mode", {{"dirMode", "0888"}}, "",
       "storage class parameter dirMode \"0888\" holds a digit that is not octal (8 or 9)", {}},
      {"bad owner", {{"dirMode", "0750"}, {"dirUid", "1000:1000"}}, "",
       "storage class parameter dirUid \"1000:1000\" is not a decimal number (the group goes in "
       "dirGid)",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    make({"/var/lib/dirsmith", "node-ident", "", "busybox", {"/mnt/fast"}});
    logs.clear();
    // The builder's class is const, so the parameters are added to a copy.
    auto sc = std::make_shared<kube::StorageClass>(*storageClass("Delete"));
    for (const auto& [k, v] : c.parameters) sc->parameters.emplace(k, v);
    auto res = provision({sc, "pvc-1", claim("team-a", "data"), node("node-a")});
    EXPECT_EQ(res.state, "Finished");
    if (c.script.empty()) {
      EXPECT_EQ(res.error.message(), c.error);
      EXPECT_FALSE(res.volume);
      EXPECT_EQ(fake->actions().size(), 0u) << "no helper pod for an invalid class";
      // A class that is wrong is logged at info level, whereas the refused names in the next test
      // are logged as warnings.
      EXPECT_THAT(linesOf(log::Severity::kInfo), ElementsAre(c.error));
      continue;
    }
    ASSERT_FALSE(res.error) << res.error.message();
    auto creates = fake->actionsOf("create");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_THAT(creates[0].pod.spec.containers.at(0).command, ElementsAre("sh", "-c", c.script));
    // Both sides go into a std::map so that the comparison does not depend on the order in which
    // the annotations were added. An unexpected extra annotation still fails it.
    std::map<std::string, std::string> want = c.annotations;
    want.emplace("dirsmithIdentity", "node-ident");
    std::map<std::string, std::string> have;
    for (const auto& [k, v] : res.volume->metadata.annotations) have.emplace(k, v);
    EXPECT_EQ(have, want);
  }
}

// Object names hold neither "/" nor NUL when an API server checks them; nothing here relies on it.
TEST_F(DirsmithTest, ProvisionRefusesNamesThatLeaveTheBase) {
  const std::string nameRule = "is \".\", \"..\" or holds a \"/\"";
  const auto refusedName = [&](std::string claimText, std::string what, std::string name) {
    return "refusing to create a backing directory for claim " + claimText + ": its " + what + " " +
           quote(name) + " " + nameRule;
  };
  const auto refusedPath = [](std::string path, std::string problem) {
    return "refusing to create backing directory " + quote(path) + ": " + problem;
  };
  // 255 bytes: "team-a" "-" <claim> "-" "pvc-1".
  const std::string longest(255 - 6 - 5 - 2, 'c');
  // Namespace and claim are held to the name rule, the volume name only to the resulting path. The
  // name rule is needed as well: with claim "evil/../victim" the path cleans to
  // "/var/lib/dirsmith/victim-pvc-1", which is inside the base but not this claim's directory.
  // Volume name "/.." gives "team-a-data-/..", which cleans to the base itself and is refused
  // there. The longest claim has 242 characters: 6 + 1 + 242 + 1 + 5 = 255.
  struct Case {
    std::string label, ns, claim, pvName;
    std::string path;   // the path when accepted
    std::string error;  // "" : accepted
  } cases[] = {
      {"claim climbs out", "team-a", "x/../../../etc", "pvc-1", "",
       refusedName("team-a/x/../../../etc", "claim name", "x/../../../etc")},
      {"claim climbs back in", "team-a", "evil/../victim", "pvc-1", "",
       refusedName("team-a/evil/../victim", "claim name", "evil/../victim")},
      {"namespace climbs sideways", "ns/../kube-system", "data", "pvc-1", "",
       refusedName("ns/../kube-system/data", "namespace", "ns/../kube-system")},
      {"namespace ..", "..", "data", "pvc-1", "", refusedName("../data", "namespace", "..")},
      {"claim .", "team-a", ".", "pvc-1", "", refusedName("team-a/.", "claim name", ".")},
      {"slash inside", "team-a", "a/b", "pvc-1", "",
       refusedName("team-a/a/b", "claim name", "a/b")},
      {"volume name leads back to the base", "team-a", "data", "/..", "",
       refusedPath("/var/lib/dirsmith", "it is not inside /var/lib/dirsmith")},
      {"volume name climbs out", "team-a", "data", "pvc-1/../..", "",
       refusedPath("/var/lib", "it is not inside /var/lib/dirsmith")},
      {"NUL in the claim name", "team-a", std::string("da\0ta", 5), "pvc-1", "",
       refusedPath(std::string("/var/lib/dirsmith/team-a-da\0ta-pvc-1", 36),
                   "it holds a NUL byte")},
      {"dots inside a name are plain text", "team-a", "..data..", "pvc-1",
       "/var/lib/dirsmith/team-a-..data..-pvc-1", ""},
      {"the longest directory name", "team-a", longest, "pvc-1",
       "/var/lib/dirsmith/team-a-" + longest + "-pvc-1", ""},
      {"one byte too long", "team-a", longest + "c", "pvc-1", "",
       "refusing to create a backing directory for claim team-a/" + longest +
           "c: its name \"<namespace>-<claim>-<volume>\" would be 256 bytes long, over the "
           "255-byte limit of a directory name on the node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    make({"/var/lib/dirsmith", "node-ident", "", "busybox"});
    logs.clear();
    // The names go in unchecked, as if a server had delivered them, so the refusal has to come
    // from Provision itself.
    controller::ProvisionOptions opts{storageClass("Delete"), c.pvName, claim(c.ns, c.claim),
                                      node("node-a")};
    auto res = provision(opts);
    EXPECT_EQ(res.state, "Finished");
    if (c.error.empty()) {
      ASSERT_FALSE(res.error) << res.error.message();
      EXPECT_EQ(res.volume->spec.hostPath->path, c.path);
      EXPECT_EQ(fake->actionsOf("create").size(), 1u);
    } else {
      EXPECT_EQ(res.error.message(), c.error);
      EXPECT_FALSE(res.volume);
      EXPECT_EQ(fake->actions().size(), 0u) << "no helper pod";
      EXPECT_THAT(linesOf(log::Severity::kWarning), ElementsAre(c.error));
      // The refusal comes before the "creating backing directory" line, so the log never announces
      // a directory that is not going to be made.
      EXPECT_THAT(linesOf(log::Severity::kInfo), IsEmpty()) << "no \"creating\" line";
    }
  }
}

TEST_F(DirsmithTest, RefusedNamesAreCutInTheirMessage) {
  // A server that sends megabytes for a name gets a bounded line, not the name whole.
  const std::string huge(1 << 20, 'n');
  // The slash in the claim name triggers the refusal, and its text repeats the name twice: in the
  // claim's full name and as the quoted offender.
  controller::ProvisionOptions opts{storageClass("Delete"), "pvc-1", claim("team-a", huge + "/x"),
                                    node("node-a")};
  auto res = provision(opts);
  ASSERT_TRUE(res.error);
  // Room for three cut texts plus 200 bytes of fixed wording, far below the megabyte that came in.
  // The note in the next line counts the original length: 1048576 + 2 for "/x" = 1048578.
  EXPECT_LT(res.error.message().size(), 3 * kMaxServerTextBytes + 200);
  EXPECT_THAT(res.error.message(), HasSubstr("... [cut, 1048578 bytes in all]"));
  EXPECT_EQ(fake->actions().size(), 0u);
}

TEST_F(DirsmithTest, DeleteRefusesPathsThatDoNotMeanWhatTheySay) {
  const std::string nul("/var/lib/dirsmith/ns-a\0/x", 25);
  // Cleaning is done on the text alone, but on the node "a" may be a symbolic link, and then
  // "a/.." is not the directory that holds "a". A stored path with dot elements is therefore
  // refused rather than cleaned and removed. Delete still returns success and leaves a warning.
  struct Case {
    std::string path;
    std::string removes;  // the path rm gets; "" : refused
  } cases[] = {
      {"/var/lib/dirsmith/./ns-a-pvc-1", ""},
      {"/var/lib/dirsmith/ns-a-pvc-1/.", ""},
      {"/var/lib/dirsmith/a/../ns-a-pvc-1", ""},
      {"/var/lib/dirsmith/ns-a-pvc-1/x/..", ""},
      {nul, ""},
      // rm gets the checked path: a trailing slash would make rm follow a symbolic link.
      {"/var/lib/dirsmith//ns-a-pvc-1/", "/var/lib/dirsmith/ns-a-pvc-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.path));
    make({"/var/lib/dirsmith", "node-ident", "", "busybox"});
    logs.clear();
    auto err = remove(volume("node-ident", {term({kHostA})}, c.path));
    EXPECT_FALSE(err) << err.message();
    auto creates = fake->actionsOf("create");
    if (c.removes.empty()) {
      EXPECT_EQ(creates.size(), 0u);
      auto warnings = linesOf(log::Severity::kWarning);
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_THAT(warnings[0],
                  HasSubstr("refusing to remove " + quote(c.path) + " of volume pvc-1"));
    } else {
      ASSERT_EQ(creates.size(), 1u);
      EXPECT_THAT(creates[0].pod.spec.containers.at(0).command,
                  ElementsAre("rm", "-rf", c.removes));
      EXPECT_THAT(linesOf(log::Severity::kInfo),
                  ::testing::Contains("removing backing directory: " + c.removes));
    }
  }
}

TEST_F(DirsmithTest, DeleteUsesTheRecordedBaseWhileItIsAllowed) {
  // The recorded base is checked against today's settings, not those in force when the volume was
  // made: "/srv/bulk" is refused because the list now holds only "/mnt/fast". The base is judged
  // before the path. A recorded base also replaces PV_DIR, so a path under PV_DIR does not count
  // when the record says "/mnt/fast".
  struct Case {
    std::string label;
    std::optional<std::string> recorded;  // the volume's "dirsmith.io/pv-dir"
    std::string path;
    std::string mounted;  // the base the removal pod mounts; "" : refused
    std::string warning;  // the refusal's reason
  } cases[] = {
      {"allowed entry", "/mnt/fast", "/mnt/fast/ns-a-pvc-1", "/mnt/fast", ""},
      {"inside an allowed entry", "/mnt/fast/db", "/mnt/fast/db/ns-a-pvc-1", "/mnt/fast/db", ""},
      {"inside PV_DIR", "/var/lib/dirsmith/hdd", "/var/lib/dirsmith/hdd/ns-a-pvc-1",
       "/var/lib/dirsmith/hdd", ""},
      {"no record: PV_DIR as before", std::nullopt, "/var/lib/dirsmith/ns-a-pvc-1",
       "/var/lib/dirsmith", ""},
      {"base no longer allowed", "/srv/bulk", "/srv/bulk/ns-a-pvc-1", "",
       "its base directory \"/srv/bulk\" is neither PV_DIR nor an entry of ALLOWED_PV_DIRS, nor "
       "inside one"},
      {"recorded base climbs", "/mnt/fast/..", "/mnt/fast/../etc/x", "",
       "its base directory \"/mnt/fast/..\" holds a \"..\" element"},
      {"recorded base relative", "mnt/fast", "mnt/fast/x", "",
       "its base directory \"mnt/fast\" is relative"},
      {"recorded base empty", "", "/var/lib/dirsmith/ns-a-pvc-1", "",
       "its base directory \"\" is empty"},
      {"path outside its recorded base", "/mnt/fast", "/var/lib/dirsmith/ns-a-pvc-1", "",
       "it is not inside /mnt/fast"},
      {"path is the recorded base", "/mnt/fast/db", "/mnt/fast/db", "",
       "it is not inside /mnt/fast/db"},
      {"no record, path under an allowed entry", std::nullopt, "/mnt/fast/ns-a-pvc-1", "",
       "it is not inside /var/lib/dirsmith"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    make({"/var/lib/dirsmith", "node-ident", "", "busybox", {"/mnt/fast"}});
    logs.clear();
    auto pv = volume("node-ident", {term({kHostA})}, c.path);
    // An empty record is still a record: the annotation is added with an empty value and leads to
    // a refusal, whereas no annotation means PV_DIR.
    if (c.recorded) pv.metadata.annotations.emplace("dirsmith.io/pv-dir", *c.recorded);
    auto err = remove(pv);
    EXPECT_FALSE(err) << err.message();
    auto creates = fake->actionsOf("create");
    if (!c.mounted.empty()) {
      ASSERT_EQ(creates.size(), 1u);
      const kube::Pod& pod = creates[0].pod;
      EXPECT_THAT(pod.spec.containers.at(0).command, ElementsAre("rm", "-rf", c.path));
      // The removal pod mounts the recorded base, so that the rm sees the same directory the mkdir
      // once made.
      EXPECT_EQ(pod.spec.containers.at(0).volumeMounts.at(0).mountPath, c.mounted);
      EXPECT_EQ(pod.spec.volumes.at(0).hostPath->path, c.mounted);
      EXPECT_THAT(linesOf(log::Severity::kWarning), IsEmpty());
    } else {
      EXPECT_EQ(creates.size(), 0u);
      EXPECT_THAT(
          linesOf(log::Severity::kWarning),
          ElementsAre("refusing to remove " + quote(c.path) + " of volume pvc-1: " + c.warning));
    }
  }
}

// ---- poll timing and tolerations, under a clock the test moves itself ----

// The first read of a helper pod comes exactly 5 s after its creation, and each further one 5 s
// after the one before: not a moment earlier.
TEST_F(DirsmithTest, HelperPodIsReadEveryFiveSecondsFromItsCreation) {
  fake->onGet = [](int n, const kube::Pod& created) -> PodClient::GetResult {
    return {FakePodClient::placed(created, n == 0 ? "Pending" : "Succeeded", "node-a"), Error()};
  };
  // Started by hand instead of through drive(), which moves time in whole 5-second steps and could
  // not stop just short of a read.
  auto done = std::async(std::launch::async, [&] {
    return dirsmith->runOnNode(Context::background(), "node-a", {"true"});
  });
  for (size_t read = 1; read <= 2; ++read) {
    SCOPED_TRACE(read);
    // Time may be moved only once the helper is asleep. Moved earlier, the sleep would start from
    // the later time and the read would come late.
    ASSERT_TRUE(clock.awaitSleepers(1)) << "the helper never waited before read " << read;
    EXPECT_EQ(clock.nextDue(), Duration(kPollEvery));
    // Stops one millisecond before the read is due, to prove that it does not come early; the next
    // step closes the gap.
    clock.advance(kPollEvery - std::chrono::milliseconds(1));
    EXPECT_EQ(fake->actionsOf("get").size(), read - 1);
    clock.advance(std::chrono::milliseconds(1));
    // The woken read runs on the other thread, so it has to be waited for rather than checked at
    // once.
    ASSERT_TRUE(testing::waitUntil([&] { return fake->actionsOf("get").size() == read; },
                                   "read " + std::to_string(read) + " of the helper pod"));
  }
  Dirsmith::RunResult result = testing::resultWithin(done, "runOnNode to return");
  EXPECT_TRUE(result.error.ok()) << result.error.message();
  const auto creates = fake->actionsOf("create");
  const auto gets = fake->actionsOf("get");
  ASSERT_EQ(creates.size(), 1u);
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].at - creates[0].at, kPollEvery);
  EXPECT_EQ(gets[1].at - gets[0].at, kPollEvery);
}

// Tolerations go into a helper pod only together with the node it is pinned to: a pod without a
// node tolerating a node's taints could land on any node with those taints.
TEST_F(DirsmithTest, TolerationsOnlyWithANode) {
  const std::vector<kube::Toleration> tolerations =
      tolerationsFor({{"dedicated", "gpu", "NoSchedule"}});
  ASSERT_EQ(tolerations.size(), 1u);
  for (const std::string node : {"", "node-a"}) {
    SCOPED_TRACE("node \"" + node + "\"");
    (void)drive([&] {
      // The tolerations are passed in both passes, so it is runOnNode that drops them when the
      // node is empty; its callers need not do so.
      return dirsmith->runOnNode(Context::background(), node, {"true"}, tolerations,
                                 "/var/lib/dirsmith");
    });
    // The client is shared by both passes, so the latest create is the one of this pass.
    const kube::Pod pod = fake->actionsOf("create").back().pod;
    EXPECT_EQ(pod.spec.tolerations.size(), node.empty() ? 0u : 1u);
    EXPECT_EQ(pod.spec.nodeSelector.size(), node.empty() ? 0u : 1u);
  }
}

// ---- Nodes that go away ----

// What the node watch tells the provisioner, as scripted.
class ScriptedNodeInfo final : public NodeInfo {
 public:
  std::string nodeUid(std::string_view name) const override {
    auto it = uids.find(std::string(name));
    return it == uids.end() ? std::string() : it->second;
  }
  std::optional<Duration> goneFor(std::string_view) const override { return gone; }
  Duration grace() const override { return graceValue; }

  std::map<std::string, std::string> uids;
  std::optional<Duration> gone;
  Duration graceValue{};
};

TEST_F(DirsmithTest, DeleteOnANodeThatNoLongerExistsSendsNoHelperPod) {
  const kube::PersistentVolume pv = volume("node-ident", {term({kHostA})});
  const std::string kept =
      "node node-a no longer exists: volume pvc-1 is kept, and no helper pod is sent to remove "
      "its directory /var/lib/dirsmith/ns-a-pvc-1";
  // When the node is not found, the volume is given up only if a watch is present, the grace is
  // above zero and the node has been gone for at least that long: 59 s of 60 keeps it, 60 s
  // deletes it. With a zero grace even 24 h changes nothing. A kept volume comes back as an error,
  // and the message promises a later deletion only when a grace is set.
  struct Case {
    std::string label;
    bool watched;  // whether the provisioner has the node watch
    Duration grace;
    std::optional<Duration> gone;
    std::string error;  // empty: deleted
  } cases[] = {
      {"without the node watch", false, 0s, std::nullopt, kept},
      {"recovery off", true, 0s, 24h, kept},
      {"within the grace",
       true,
       60s,
       59s,
       kept + "; the volume is deleted once the node has been gone for 60 seconds"},
      {"not yet seen gone", true, 60s, std::nullopt,
       kept + "; the volume is deleted once the node has been gone for 60 seconds"},
      {"at the end of the grace", true, 60s, 60s, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    make({"/var/lib/dirsmith", "node-ident", "", "busybox"});
    fake->nodeError = kube::makeStatusError(404, "NotFound", "nodes \"node-a\" not found");
    ScriptedNodeInfo info;
    info.graceValue = c.grace;
    info.gone = c.gone;
    // Handed over as a pointer, so `info` has to live until remove() has returned. A null pointer
    // stands for running without the node watch.
    dirsmith->useNodeInfo(c.watched ? &info : nullptr);
    logs.clear();
    auto err = remove(pv);
    EXPECT_EQ(err.message(), c.error);
    if (c.error.empty()) {
      // Giving up the volume is logged as a warning because the directory remains: if the node
      // returns, nothing will remove it on its own account.
      EXPECT_EQ(linesOf(log::Severity::kWarning),
                std::vector<std::string>{
                    "node node-a has been gone for 60 seconds: deleting volume pvc-1 without a "
                    "helper pod; its directory /var/lib/dirsmith/ns-a-pvc-1 stays on that node "
                    "should it return"});
    }
    // Holds for the kept volumes and the deleted one alike: a pod pinned to a missing node could
    // not be scheduled and would only use up the whole wait.
    EXPECT_TRUE(fake->actionsOf("create").empty()) << "a helper pod for a node that is gone";
  }
}

TEST_F(DirsmithTest, ProvisionRecordsTheUidOfTheNodeTheDirectoryWasMadeOn) {
  struct Case {
    std::string label;
    std::string selectedUid;  // empty: no selected node
    bool watched;
    std::optional<std::string> want;
  } cases[] = {
      {"selected node", "uid-a", false, "uid-a"},
      {"selected node read without a UID", "", false, std::nullopt},
      {"placed by the scheduler, node known", "", true, "uid-sched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    make({"/var/lib/dirsmith", "node-ident", "", "busybox"});
    ScriptedNodeInfo info;
    info.uids = {{"node-sched", "uid-sched"}};
    dirsmith->useNodeInfo(c.watched ? &info : nullptr);
    std::shared_ptr<const kube::Node> selected;
    // An empty UID alone does not mean that no node was selected. In the second case node-a is
    // selected but carries no UID; only the watched case passes no node, and its pod lands on
    // node-sched, whose UID then comes from the watch.
    if (!c.selectedUid.empty() || !c.watched) {
      auto n = std::make_shared<kube::Node>(*node("node-a"));
      n->metadata.uid = c.selectedUid;
      selected = n;
    }
    auto res = provision({storageClass("Delete"), "pvc-1", claim("team-a", "data"), selected});
    ASSERT_TRUE(res.volume) << res.error.message();
    auto got = res.volume->metadata.annotations.get(kNodeUidAnnotation);
    // When no UID is known the annotation is left out rather than written empty, so a reader can
    // tell an unknown node UID by its absence.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want);
  }
}

}  // namespace
}  // namespace ds::dirsmith
