// kubectl, the reference client, against the simulator: apply from YAML, get, patch, watch,
// replace with a stale object, strict field validation and the three kubeconfigs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tools/simulator/simulator.h"
#include "tools/simulator/tests/test_client.h"

// Runs kubectl as a child process against an in-process Simulator and compares its exit code and
// output with what the server then holds. The fixture skips when no kubectl is found; otherwise it
// starts a simulator and puts its kubeconfig into the arguments. A command goes through Process,
// which collects both output streams, and comes back as an Outcome. The watch test needs its child
// still running, so it holds a Process itself and reads until some text appears. One test needs no
// kubectl and drives the simulator's own binary the same way.
extern char** environ;

namespace dirsmith::simulator {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The two fixed directories win over PATH, so a kubectl there is taken even when PATH names
// another one first. An empty result means none was found, which SetUp turns into a skip.
std::string findKubectl() {
  const char* path = std::getenv("PATH");
  for (const auto& dir : {std::string("/usr/bin"), std::string("/usr/local/bin")}) {
    if (::access((dir + "/kubectl").c_str(), X_OK) == 0) return dir + "/kubectl";
  }
  // getenv gives a null pointer for an unset PATH, and a std::string must not be built from that.
  std::string p = path ? path : "";
  size_t s = 0;
  // For "/a::/b" s takes the values 0, 3 and 4, giving "/a", an empty entry that is passed over,
  // and "/b". The <= lets s reach p.size() after a trailing colon, where substr still returns an
  // empty string instead of throwing.
  while (s <= p.size()) {
    size_t e = p.find(':', s);
    std::string dir = p.substr(s, e == std::string::npos ? std::string::npos : e - s);
    if (!dir.empty() && ::access((dir + "/kubectl").c_str(), X_OK) == 0) return dir + "/kubectl";
    if (e == std::string::npos) break;
    s = e + 1;
  }
  return "";
}

// A kubectl process with its output pipes; killed and reaped by the destructor.
class Process {
 public:
  // The first argument must be a path, because posix_spawn does not search PATH. A failed start is
  // not reported here; it leaves pid_ at -1.
  explicit Process(const std::vector<std::string>& argv) {
    int out[2], err[2];
    // Close-on-exec keeps the pipe ends themselves out of the child. The dup2 actions below make
    // copies on 1 and 2 that do not carry the flag, so those two survive the exec.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // A child that reads its input gets end of file at once instead of waiting on the terminal of
    // the test run.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    // The pointers borrow the strings of argv, which live until the spawn call has returned.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    // With the write ends closed above, end of file arrives once the child is gone. A copy left
    // open here would hold readUntil to its deadline.
    out_ = out[0];
    err_ = err[0];
  }
  ~Process() {
    // After wait() the pid has been reaped and may belong to another process, so it must not be
    // signalled.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  // Reads output until `done(stdout)` holds or the deadline passes.
  bool readUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The predicate sees all stdout collected since the start, not just the new bytes. Text that
    // came in during an earlier call still counts, and the call then returns without reading.
    while (!done(stdout_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // Both pipes are read although the predicate looks at stdout alone: a child blocked on a
      // full stderr pipe would make no more progress.
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
      // give up.
      if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      // Stays true when neither pipe had anything left to read in this pass. A pipe that delivered
      // bytes, or is quiet but still open, clears it.
      bool eof = true;
      for (int i = 0; i < 2; ++i) {
        // A closed pipe with nothing left can report POLLHUP without POLLIN. It has to be read as
        // well, since the read that returns 0 is what marks the end.
        if (!(fds[i].revents & (POLLIN | POLLHUP))) {
          eof = false;
          continue;
        }
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? stdout_ : stderr_).append(buf, static_cast<size_t>(n));
          eof = false;
        }
      }
      // No more output can come, so the answer is final even before the deadline.
      if (eof) return done(stdout_);
    }
    return true;
  }
  void signal(int sig) {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }
  // Collects the remaining output, then reaps the child and returns its exit code. Call it once,
  // and before out() and err() when the complete output is wanted.
  int wait() {
    // The predicate is never true, so this reads up to end of file or 60 seconds. Reading has to
    // come before waitpid, as a child stuck on a full pipe would not exit.
    readUntil([](const std::string&) { return false; }, std::chrono::seconds(60));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    // Death by a signal gives -1, which no exit code can equal, so a check for 0 also rules out a
    // crash.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Holds what readUntil() and wait() have read so far; the reference is good as long as the
  // Process lives.
  const std::string& out() const { return stdout_; }
  const std::string& err() const { return stderr_; }

 private:
  pid_t pid_ = -1;
  // Read ends of the child's stdout and stderr, owned by this object and closed in the destructor.
  int out_ = -1, err_ = -1;
  // Set by wait() once the child is reaped; from then on signal() and the destructor leave the pid
  // alone.
  bool exited_ = false;
  std::string stdout_, stderr_;
};

struct Outcome {
  // As returned by Process::wait(): the exit code, or -1 if a signal ended the process.
  int code;
  std::string out, err;
};

class KubectlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kubectl_ = findKubectl();
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so no simulator is
    // started in vain.
    if (kubectl_.empty()) GTEST_SKIP() << "kubectl is not installed";
    sim_.start();
    kubeconfig_ = sim_.kubeconfigPath(AuthMode::kToken);
  }
  std::vector<std::string> argv(const std::vector<std::string>& args, const std::string& kubeconfig = "") {
    // An empty kubeconfig stands for the token one from SetUp. The cache directory lies in this
    // simulator's state directory, so kubectl does not pick up discovery data cached from another
    // server.
    std::vector<std::string> a = {kubectl_, "--kubeconfig", kubeconfig.empty() ? kubeconfig_ : kubeconfig,
                                  "--cache-dir", (fs::path(sim_.stateDir()) / "kubectl-cache").string()};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }
  Outcome kubectl(const std::vector<std::string>& args, const std::string& kubeconfig = "") {
    Process p(argv(args, kubeconfig));
    int code = p.wait();
    return {code, p.out(), p.err()};
  }
  std::string writeFile(const std::string& name, const std::string& text) {
    fs::path p = fs::path(sim_.stateDir()) / name;
    // The temporary stream is flushed and closed at the end of this statement, so kubectl finds
    // the whole text when it opens the path.
    std::ofstream(p) << text;
    return p.string();
  }

  std::string kubectl_;
  std::string kubeconfig_;
  // googletest builds a new fixture for each test, so objects made in one test are not there in
  // the next.
  Simulator sim_{testing::fastOptions()};
};

// The claim names no volume; the volume's claimRef points at the claim, and the test expects the
// two to be bound. The pod is pinned to node-b, so its mkdir must show up under that node's root.
constexpr char kObjects[] = R"(apiVersion: storage.k8s.io/v1
kind: StorageClass
metadata:
  name: dirsmith
provisioner: example.com/hostpath
---
apiVersion: v1
kind: PersistentVolumeClaim
metadata:
  name: data
  namespace: default
spec:
  storageClassName: dirsmith
  accessModes: [ReadWriteOnce]
  resources:
    requests:
      storage: 1Gi
---
apiVersion: v1
kind: PersistentVolume
metadata:
  name: pvc-1
spec:
  storageClassName: dirsmith
  capacity:
    storage: 1Gi
  accessModes: [ReadWriteOnce]
  persistentVolumeReclaimPolicy: Delete
  claimRef:
    namespace: default
    name: data
  hostPath:
    path: /var/lib/dirsmith/default-data-pvc-1
    type: DirectoryOrCreate
---
apiVersion: v1
kind: Node
metadata:
  name: node-x
  labels:
    kubernetes.io/hostname: node-x
---
apiVersion: v1
kind: Pod
metadata:
  name: helper
  namespace: default
spec:
  restartPolicy: Never
  nodeSelector:
    kubernetes.io/hostname: node-b
  containers:
  - name: busybox
    image: busybox:1.34.1
    command: ["sh", "-c", "mkdir -m 0777 -p /var/lib/dirsmith/made-by-kubectl"]
    volumeMounts:
    - name: hostpath-pv-dir
      mountPath: /var/lib/dirsmith
  volumes:
  - name: hostpath-pv-dir
    hostPath:
      path: /var/lib/dirsmith
      type: DirectoryOrCreate
)";

TEST_F(KubectlTest, AppliesGetsPatchesAndDeletesFromYaml) {
  std::string file = writeFile("objects.yaml", kObjects);
  Outcome applied = kubectl({"apply", "-f", file});
  ASSERT_EQ(applied.code, 0) << applied.err;
  for (const char* line : {"storageclass.storage.k8s.io/dirsmith created", "persistentvolumeclaim/data created",
                           "persistentvolume/pvc-1 created", "node/node-x created", "pod/helper created"}) {
    EXPECT_NE(applied.out.find(line), std::string::npos) << line << "\n" << applied.out;
  }
  // Every object kubectl sent was checked strictly by the server.
  for (const auto& r : sim_.requests()) {
    // GET requests, such as discovery, carry no object to validate, so the check is limited to
    // creates.
    if (r.method == "POST") {
      EXPECT_NE(r.query.find("fieldValidation=Strict"), std::string::npos) << r.path;
    }
  }
  // The predicate takes its json by value because operator[] on a missing key inserts a null,
  // which needs a mutable object. A status not yet written then compares unequal instead of
  // failing.
  ASSERT_TRUE(sim_.waitFor("pods", "default", "helper",
                           [](json o) { return o.is_object() && o["status"]["phase"] == "Succeeded"; },
                           std::chrono::seconds(10)));
  // The right-hand path has no leading slash on purpose: joining an absolute path would throw away
  // the node root.
  EXPECT_TRUE(fs::is_directory(fs::path(sim_.nodeRoot("node-b")) / "var/lib/dirsmith/made-by-kubectl"));
  ASSERT_TRUE(sim_.waitFor("pvc", "default", "data",
                           [](json o) { return o.is_object() && o["status"]["phase"] == "Bound"; },
                           std::chrono::seconds(10)));

  Outcome got = kubectl({"get", "pvc", "data", "-o", "json"});
  ASSERT_EQ(got.code, 0) << got.err;
  json claim = json::parse(got.out);
  EXPECT_EQ(claim["kind"], "PersistentVolumeClaim");
  // This value is not in the YAML; the server filled it in when binding.
  EXPECT_EQ(claim["spec"]["volumeName"], "pvc-1");
  // Printed for people, from the server's Table.
  Outcome table = kubectl({"get", "pvc", "data"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_NE(table.out.find("STATUS"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("Bound"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("pvc-1"), std::string::npos) << table.out;
  Outcome wide = kubectl({"get", "pods", "-o", "wide"});
  EXPECT_NE(wide.out.find("node-b"), std::string::npos) << wide.out;
  Outcome listed = kubectl({"get", "pv", "-o", "json"});
  EXPECT_EQ(json::parse(listed.out)["items"][0]["status"]["phase"], "Bound");

  Outcome patched = kubectl({"patch", "pv", "pvc-1", "-p", R"({"metadata":{"labels":{"patched":"yes"}}})"});
  EXPECT_EQ(patched.code, 0) << patched.err;
  // Read from the simulator directly, so the check does not rest on kubectl's own report.
  EXPECT_EQ(sim_.get("pv", "", "pvc-1").body["metadata"]["labels"]["patched"], "yes");
  // The same file again, over objects that binding and the patch have changed since, must still
  // apply.
  Outcome again = kubectl({"apply", "-f", file});
  EXPECT_EQ(again.code, 0) << again.err;

  // kubectl delete waits until the object is gone, so the lookup that follows needs no polling.
  // The timeout keeps that wait below the 60 seconds of Process::wait().
  Outcome deleted = kubectl({"delete", "pvc", "data", "--timeout=20s"});
  EXPECT_EQ(deleted.code, 0) << deleted.err;
  EXPECT_FALSE(sim_.get("pvc", "default", "data").ok());
  EXPECT_TRUE(sim_.waitFor("pv", "", "pvc-1",
                           [](json o) { return o.is_object() && o["status"]["phase"] == "Released"; },
                           std::chrono::seconds(10)));
}

TEST_F(KubectlTest, WatchSeesChanges) {
  ASSERT_TRUE(sim_.create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "team-a"}}}}).ok());
  Process watch(argv({"get", "namespaces", "-w", "-o", "name"}));
  // Seeing team-a shows that the initial list has been printed. Without this wait team-b could
  // land in that list, and the test would pass with a broken watch.
  ASSERT_TRUE(watch.readUntil([](const std::string& out) { return out.find("namespace/team-a") != std::string::npos; },
                              std::chrono::seconds(20)))
      << watch.out() << watch.err();
  ASSERT_TRUE(sim_.create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "team-b"}}}}).ok());
  // This watch does not end by itself, so there is no wait() here; the destructor kills it.
  EXPECT_TRUE(watch.readUntil([](const std::string& out) { return out.find("namespace/team-b") != std::string::npos; },
                              std::chrono::seconds(10)))
      << watch.out() << watch.err();
}

TEST_F(KubectlTest, StaleReplaceFailsWithConflict) {
  ASSERT_TRUE(sim_.create({{"apiVersion", "v1"}, {"kind", "Endpoints"},
                           {"metadata", {{"name", "lock"}, {"namespace", "default"}}}}).ok());
  // This copy keeps the resourceVersion from before the update below, which is what makes it
  // stale.
  Outcome got = kubectl({"get", "endpoints", "lock", "-o", "json"});
  ASSERT_EQ(got.code, 0) << got.err;
  json current = sim_.get("endpoints", "default", "lock").body;
  current["metadata"]["annotations"]["holder"] = "someone-else";
  ASSERT_TRUE(sim_.update(current).ok());
  std::string stale = writeFile("stale.json", got.out);
  Outcome replaced = kubectl({"replace", "-f", stale});
  EXPECT_NE(replaced.code, 0);
  EXPECT_NE(replaced.err.find("Operation cannot be fulfilled on endpoints \"lock\": the object has been modified; "
                              "please apply your changes to the latest version and try again"),
            std::string::npos)
      << replaced.err;
}

TEST_F(KubectlTest, UnknownFieldFailsStrictValidation) {
  std::string file = writeFile("bad.yaml", R"(apiVersion: v1
kind: PersistentVolume
metadata:
  name: bad
spec:
  foo: 1
  capacity: {storage: 1Gi}
  accessModes: [ReadWriteOnce]
  hostPath: {path: /var/lib/dirsmith/bad}
)");
  Outcome r = kubectl({"apply", "-f", file});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("strict decoding error: unknown field \"spec.foo\""), std::string::npos) << r.err;
  // The refused object must not have been stored either.
  EXPECT_FALSE(sim_.get("pv", "", "bad").ok());
}

TEST_F(KubectlTest, EveryKubeconfigAuthenticates) {
  for (AuthMode mode : {AuthMode::kToken, AuthMode::kTokenFile, AuthMode::kClientCertificate}) {
    Outcome r = kubectl({"get", "nodes", "-o", "name"}, sim_.kubeconfigPath(mode));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("node/node-a"), std::string::npos);
  }
  std::string old = sim_.kubeconfigPath(AuthMode::kToken);
  // Creates an empty file just to get its path, which is why the copy needs overwrite_existing.
  // The copy must be made before rotateToken(), so that it holds the old token.
  std::string copy = writeFile("old-token.yaml", "");
  fs::copy_file(old, copy, fs::copy_options::overwrite_existing);
  sim_.rotateToken();
  Outcome refused = kubectl({"get", "nodes"}, copy);
  EXPECT_NE(refused.code, 0);
  EXPECT_NE(refused.err.find("Unauthorized"), std::string::npos) << refused.err;
  EXPECT_EQ(kubectl({"get", "nodes"}, sim_.kubeconfigPath(AuthMode::kTokenFile)).code, 0);
}

// The program: prints where things are, serves, answers its own request subcommand and ends
// cleanly on SIGTERM.
TEST(SimulatorProgram, PrintsItsKubeconfigsServesAndStopsOnSigterm) {
  // The process id keeps the state directories of concurrent runs apart.
  fs::path state = fs::path(::testing::TempDir()) / ("simulator-program-" + std::to_string(::getpid()));
  fs::remove_all(state);
  Process sim({DIRSMITH_SIMULATOR_BINARY, "--state-dir", state.string(), "--nodes", "n1,n2", "--seed", "7"});
  // The newline is part of the search so that a half-received line does not count. The output
  // parsed below must have been printed before this line.
  ASSERT_TRUE(sim.readUntil([](const std::string& out) { return out.find("ready\n") != std::string::npos; },
                            std::chrono::seconds(20)))
      << sim.out() << sim.err();
  std::map<std::string, std::string> kubeconfigs;
  std::istringstream lines(sim.out());
  std::string kind, a, b;
  // Reads word by word: "kubeconfig token /x" stores "/x" under "token". A word not listed here,
  // such as "ready", is dropped alone. Paths must therefore contain no white space.
  while (lines >> kind) {
    if (kind == "kubeconfig") {
      lines >> a >> b;
      kubeconfigs[a] = b;
    } else if (kind == "node") {
      lines >> a >> b;
      EXPECT_TRUE(fs::is_directory(b)) << b;
    } else if (kind == "server" || kind == "ca" || kind == "token-file") {
      lines >> a;
    }
  }
  ASSERT_EQ(kubeconfigs.size(), 3u) << sim.out();
  for (const auto& [mode, path] : kubeconfigs) {
    Process req({DIRSMITH_SIMULATOR_BINARY, "request", "--kubeconfig", path, "/api/v1/nodes/n2"});
    EXPECT_EQ(req.wait(), 0) << mode << ": " << req.err();
    EXPECT_EQ(json::parse(req.out())["metadata"]["name"], "n2") << mode;
  }
  // The program was started with n1 and n2 only. The subcommand exits with 1 for the 404 but still
  // prints the Status object on stdout.
  Process missing({DIRSMITH_SIMULATOR_BINARY, "request", "--kubeconfig", kubeconfigs["token"], "/api/v1/nodes/n3"});
  EXPECT_EQ(missing.wait(), 1);
  EXPECT_EQ(json::parse(missing.out())["code"], 404);
  sim.signal(SIGTERM);
  // A process killed by SIGTERM would give -1 here, so 0 shows that it handled the signal and
  // exited by itself.
  EXPECT_EQ(sim.wait(), 0);
  fs::remove_all(state);
}

TEST_F(KubectlTest, TaintsNodesAndTheSchedulerHonoursThem) {
  Outcome tainted = kubectl({"taint", "nodes", "node-a", "dedicated=gpu:NoSchedule"});
  ASSERT_EQ(tainted.code, 0) << tainted.err;
  EXPECT_EQ(sim_.get("nodes", "", "node-a").body["spec"]["taints"],
            json::parse(R"([{"key": "dedicated", "value": "gpu", "effect": "NoSchedule"}])"));
  // The nodeSelector allows node-a alone and the pod has no toleration, so while the taint stands
  // there is no node for it.
  json pod = {{"apiVersion", "v1"}, {"kind", "Pod"},
              {"metadata", {{"name", "p"}, {"namespace", "default"}}},
              {"spec", {{"restartPolicy", "Never"},
                        {"nodeSelector", {{"kubernetes.io/hostname", "node-a"}}},
                        {"containers", {{{"name", "c"}, {"image", "busybox"}, {"command", {"mkdir", "-p", "/srv/x"}},
                                         {"volumeMounts", {{{"name", "srv"}, {"mountPath", "/srv"}}}}}}},
                        {"volumes", {{{"name", "srv"}, {"hostPath", {{"path", "/srv"}}}}}}}}};
  ASSERT_TRUE(sim_.create(pod).ok());
  ASSERT_TRUE(sim_.waitFor("pods", "default", "p", [](json o) {
    return o.is_object() && o["status"].contains("conditions") &&
           o["status"]["conditions"][0].value("reason", "") == "Unschedulable";
  }, std::chrono::seconds(10)));
  // The trailing minus tells kubectl to remove the taint.
  Outcome removed = kubectl({"taint", "nodes", "node-a", "dedicated=gpu:NoSchedule-"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  const json spec = sim_.get("nodes", "", "node-a").body["spec"];
  // Either form counts as no taints. The contains() check comes first because operator[] on a
  // const json must not be given a missing key.
  EXPECT_TRUE(!spec.contains("taints") || spec["taints"].empty()) << spec.dump();
  // The pod is not created again: the scheduler has to pick up the waiting one once the taint is
  // gone.
  EXPECT_TRUE(sim_.waitFor("pods", "default", "p", [](json o) {
    return o.is_object() && o["status"].value("phase", "") == "Succeeded";
  }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace dirsmith::simulator
