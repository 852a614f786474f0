/*
 * Plays the volume controller, the scheduler and the kubelets of a cluster on one thread, using
 * the store as the only channel to the outside. run() reads change events, onEvent turns them into
 * delayed tasks, and runTask calls a sync or pod method that reads the current object again and
 * writes its result back. Those writes come back as events, so a pod moves step by step from
 * Pending through binding and Running to its end. The timers, the volume index, the set of
 * unscheduled pods and the per-pod run records belong to that thread and take no lock; the failure
 * list has a mutex because failures() reads it from outside.
 */
#include "tools/simulator/cluster.h"

#include <algorithm>
#include <cctype>

#include "tools/simulator/selectors.h"
#include "tools/simulator/shell.h"

namespace dirsmith::simulator {
namespace {

// syncClaim writes the provisioner name under both this older key and the newer one below, and
// treats the claim as marked only when both hold the same name.
constexpr char kBetaProvisioner[] = "volume.beta.kubernetes.io/storage-provisioner";
constexpr char kProvisioner[] = "volume.kubernetes.io/storage-provisioner";
// Set on a claim by syncScheduling when it picks a node, and awaited by syncClaim before it marks
// a WaitForFirstConsumer claim for its provisioner.
constexpr char kSelectedNode[] = "volume.kubernetes.io/selected-node";
// Finalizers that hold back the deletion of a claim or volume in use; syncClaim and syncVolume
// take them off.
constexpr char kPvcProtection[] = "kubernetes.io/pvc-protection";
constexpr char kPvProtection[] = "kubernetes.io/pv-protection";

// Reads a dotted path as a string ("" when absent or not a string).
std::string at(const json& obj, std::initializer_list<const char*> path) {
  const json* cur = &obj;
  for (const char* p : path) {
    if (!cur->is_object()) return "";
    auto it = cur->find(p);
    if (it == cur->end()) return "";
    cur = &*it;
  }
  return cur->is_string() ? cur->get<std::string>() : "";
}

// Returns a shared null when obj is not an object or lacks the key, so calls can be nested without
// checks between them. The result is a reference into obj and must not outlive it.
const json& sub(const json& obj, const char* key) {
  static const json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

std::string annotation(const json& obj, const std::string& key) {
  const json& a = sub(sub(obj, "metadata"), "annotations");
  if (!a.is_object()) return "";
  auto it = a.find(key);
  return it != a.end() && it->is_string() ? it->get<std::string>() : "";
}

bool hasFinalizer(const json& obj, const std::string& f) {
  const json& fin = sub(sub(obj, "metadata"), "finalizers");
  return fin.is_array() && std::find(fin.begin(), fin.end(), f) != fin.end();
}

// Drops the list itself when its last entry goes. Callers check hasFinalizer first, since the []
// access below would add a missing key. The Status result lets a mutate callback return this call
// directly.
Status removeFinalizer(json& obj, const std::string& f) {
  json& fin = obj["metadata"]["finalizers"];
  if (fin.is_array()) {
    fin.erase(std::remove(fin.begin(), fin.end(), json(f)), fin.end());
    if (fin.empty()) obj["metadata"].erase("finalizers");
  }
  return {};
}

bool deleting(const json& obj) { return sub(obj, "metadata").contains("deletionTimestamp"); }

// A storageClassName that is a string wins even when it is empty, so a claim with "" has no class
// whatever its older annotation says. The annotation counts only when the field is absent or not a
// string.
std::string claimClass(const json& claim) {
  const json& sc = sub(sub(claim, "spec"), "storageClassName");
  if (sc.is_string()) return sc.get<std::string>();
  return annotation(claim, "volume.beta.kubernetes.io/storage-class");
}

std::vector<std::string> claimNamesOf(const json& pod) {
  std::vector<std::string> out;
  const json& vols = sub(sub(pod, "spec"), "volumes");
  if (!vols.is_array()) return out;
  for (const auto& v : vols) {
    std::string c = at(v, {"persistentVolumeClaim", "claimName"});
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

// A pod in one of these phases no longer holds its claims or its share of the node's cpu and
// memory.
bool terminal(const json& pod) {
  std::string phase = at(pod, {"status", "phase"});
  return phase == "Succeeded" || phase == "Failed";
}

json condition(const std::string& type, const std::string& status, const std::string& reason = "",
               const std::string& message = "") {
  json c = {{"type", type}, {"status", status}, {"lastProbeTime", nullptr},
            {"lastTransitionTime", nowRfc3339()}};
  if (!reason.empty()) c["reason"] = reason;
  if (!message.empty()) c["message"] = message;
  return c;
}

// Keeps one condition per type, replacing the old entry in place. When status, reason and message
// are unchanged it keeps the old entry with its old time, so repeating the same verdict leaves the
// object as it was; syncScheduling repeats its verdicts often.
void setCondition(json& status, const json& cond) {
  json& conds = status["conditions"];
  if (!conds.is_array()) conds = json::array();
  for (auto& c : conds) {
    if (c.value("type", "") == cond["type"]) {
      if (c.value("status", "") == cond["status"] && c.value("reason", "") == cond.value("reason", "") &&
          c.value("message", "") == cond.value("message", "")) {
        return;
      }
      c = cond;
      return;
    }
  }
  conds.push_back(cond);
}

// A node without a Ready condition, or with one whose status is "Unknown", counts as not ready.
bool nodeReady(const json& node) {
  const json& conds = sub(sub(node, "status"), "conditions");
  if (!conds.is_array()) return false;
  for (const auto& c : conds) {
    if (c.value("type", "") == "Ready") return c.value("status", "") == "True";
  }
  return false;
}

// Whether a pod toleration tolerates a node taint, as the scheduler decides: a named effect must be
// the taint's (an empty one matches every effect); an empty key with "Exists" matches every taint;
// otherwise the keys must be equal, and "Exists" ignores the value while "Equal" (the default)
// compares it.
bool tolerates(const json& toleration, const json& taint) {
  if (!toleration.is_object()) return false;
  const std::string effect = at(toleration, {"effect"});
  if (!effect.empty() && effect != at(taint, {"effect"})) return false;
  const std::string key = at(toleration, {"key"});
  const std::string op = at(toleration, {"operator"});
  // A toleration with neither a key nor "Exists" tolerates nothing, even when its effect matches.
  if (key.empty()) return op == "Exists";
  if (key != at(taint, {"key"})) return false;
  if (op == "Exists") return true;
  return (op.empty() || op == "Equal") && at(toleration, {"value"}) == at(taint, {"value"});
}

// The first NoSchedule or NoExecute taint of `node` that none of `tolerations` tolerates; null
// when the pod may go there. PreferNoSchedule only steers a real scheduler and never blocks.
const json* untoleratedTaint(const json& node, const json& tolerations) {
  const json& taints = sub(sub(node, "spec"), "taints");
  if (!taints.is_array()) return nullptr;
  for (const auto& taint : taints) {
    if (!taint.is_object()) continue;
    const std::string effect = at(taint, {"effect"});
    if (effect != "NoSchedule" && effect != "NoExecute") continue;
    bool tolerated = false;
    if (tolerations.is_array()) {
      for (const auto& t : tolerations) {
        if (tolerates(t, taint)) {
          tolerated = true;
          break;
        }
      }
    }
    // The pointer leads into node, so the caller must keep the node's entry alive while it uses
    // the taint.
    if (!tolerated) return &taint;
  }
  return nullptr;
}

// The scheduler's account of a pod no node takes, worded as a real scheduler words it: the count
// of nodes per reason, reasons in text order.
std::string noNodeMessage(size_t nodes, const std::map<std::string, int>& reasons) {
  // With three nodes and the reasons {"Insufficient cpu": 2, "node(s) were unschedulable": 1} the
  // text starts "0/3 nodes are available: 2 Insufficient cpu, 1 node(s) were unschedulable." With
  // no nodes the reasons are empty and the colon is left out too.
  const std::string total = std::to_string(nodes);
  std::string out = "0/" + total + " nodes are available";
  const char* sep = ": ";
  for (const auto& [reason, count] : reasons) {
    out += sep + std::to_string(count) + " " + reason;
    sep = ", ";
  }
  return out + ". preemption: 0/" + total + " nodes are available: " + total +
         " Preemption is not helpful for scheduling.";
}

// A quantity ("500m", "1.5", "2", "16Mi", "1G") in thousandths of its unit; -1 when it does not
// parse. Enough of the server's forms for requests and node allocatable.
int64_t milliQuantity(const json& value) {
  // Only integers take this path: 2 gives 2000. A missing field arrives as null and falls to the
  // -1 below, which callers read as "not stated".
  if (value.is_number_integer()) return value.get<int64_t>() * 1000;
  if (!value.is_string()) return -1;
  const std::string text = value.get<std::string>();
  size_t i = 0;
  int64_t whole = 0;
  int64_t fraction = 0;  // thousandths
  int digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    whole = whole * 10 + (text[i++] - '0');
    if (++digits > 15) return -1;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    int places = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      // Digits past the third decimal place are dropped, and the loop below fills up missing ones:
      // "1.5" collects 5, then becomes 500, for 1500 in total.
      if (places < 3) fraction = fraction * 10 + (text[i] - '0');
      ++places;
      ++i;
      ++digits;
    }
    for (; places < 3; ++places) fraction *= 10;
  }
  if (digits == 0) return -1;
  const std::string suffix = text.substr(i);
  const int64_t milli = whole * 1000 + fraction;
  // whole has already been scaled by 1000, so the milli suffix divides that out again: "500m" goes
  // to 500000 and back to 500. By contrast "16Mi" is 16000 times 1048576.
  if (suffix == "m") return milli / 1000;
  static const std::map<std::string, int64_t> kMultipliers = {
      {"", 1},           {"k", 1000},          {"M", 1000000},       {"G", 1000000000},
      {"T", 1000000000000}, {"Ki", 1LL << 10}, {"Mi", 1LL << 20},    {"Gi", 1LL << 30},
      {"Ti", 1LL << 40}};
  auto m = kMultipliers.find(suffix);
  return m == kMultipliers.end() ? -1 : milli * m->second;
}

// What the containers of `pod` request of `resource`, in thousandths (requests are defaulted
// from limits when the pod is made).
int64_t podRequest(const json& pod, const std::string& resource) {
  int64_t total = 0;
  const json& containers = sub(sub(pod, "spec"), "containers");
  if (!containers.is_array()) return 0;
  for (const auto& c : containers) {
    const json& q = sub(sub(sub(c, "resources"), "requests"), resource.c_str());
    // Requests that are missing or do not parse come back as -1 and add nothing to the sum.
    if (int64_t v = milliQuantity(q); v > 0) total += v;
  }
  return total;
}

// The registry of an image name: its first part when that looks like a host, else Docker Hub.
std::string registryOf(const std::string& image) {
  // "quay.io/team/app" gives "quay.io" and "localhost/app" gives "localhost", while "team/app" has
  // a first part without dot or colon and gives "docker.io". A name without a slash, such as
  // "nginx:latest", is also Docker Hub's, since its colon belongs to the tag.
  const auto slash = image.find('/');
  if (slash == std::string::npos) return "docker.io";
  const std::string first = image.substr(0, slash);
  if (first.find('.') != std::string::npos || first.find(':') != std::string::npos ||
      first == "localhost") {
    return first;
  }
  return "docker.io";
}

}  // namespace

// The descriptors are dereferenced unchecked, so findResource must know these seven names. onEvent
// compares their addresses with the event's resource pointer, which works only while both sides
// use the same descriptor objects.
Cluster::Cluster(Store& store, ClusterConfig config)
    : store_(store),
      config_(std::move(config)),
      pods_(*findResource("pods")),
      claims_(*findResource("persistentvolumeclaims")),
      volumes_(*findResource("persistentvolumes")),
      nodes_(*findResource("nodes")),
      classes_(*findResource("storageclasses")),
      events_(*findResource("events")),
      secrets_(*findResource("secrets")) {}

Cluster::~Cluster() { stop(); }

// Clears the stop flag, so a stopped cluster can be started again. It must not be called while the
// thread runs: assigning over a joinable std::thread terminates the process.
void Cluster::start() {
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

// The flag is set before the wake-up, so that the thread finds it set when it leaves
// waitForChange. A second call finds nothing to join, which lets the destructor call this after an
// explicit stop.
void Cluster::stop() {
  stopping_ = true;
  store_.notifyAll();
  if (thread_.joinable()) thread_.join();
}

std::vector<KubeletFailure> Cluster::failures() const {
  ds::MutexLock l(failuresMu_);
  return failures_;
}

void Cluster::recordFailure(const json& pod, KubeletFailureKind kind, const std::string& message,
                            const std::vector<std::string>& command) {
  ds::MutexLock l(failuresMu_);
  failures_.push_back({at(pod, {"spec", "nodeName"}), at(pod, {"metadata", "namespace"}),
                       at(pod, {"metadata", "name"}), kind, message, command});
}

// Each round handles a batch of up to 1000 events, then the tasks that are due, then event expiry
// at most once a second. Sync methods therefore never run at the same time as each other, and what
// one of them writes reaches onEvent in a later round.
void Cluster::run() {
  uint64_t pos = 0;
  resync();
  pos = store_.currentRv();
  std::vector<ChangeEvent> events;
  while (!stopping_) {
    events.clear();
    if (!store_.eventsSince(pos, events, 1000)) {
      // False means the store cannot replay from pos, so state is rebuilt from snapshots. The new
      // position is read before the snapshots are taken: a change that lands during the resync is
      // then delivered again instead of being missed.
      pos = store_.currentRv();
      resync();
      continue;
    }
    for (const auto& ev : events) {
      pos = ev.rv;
      onEvent(ev);
    }
    auto now = std::chrono::steady_clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now && !stopping_) {
      Task t = timers_.begin()->second;
      timers_.erase(timers_.begin());
      // The key goes before the task runs, so that the task can schedule its own successor.
      // pullFailed relies on this: it queues the same kPodStart key from within startPod, and
      // schedule would drop it if the key were still present.
      pendingTasks_.erase({static_cast<int>(t.kind), t.ns + "/" + t.name + "/" + t.uid});
      runTask(t);
    }
    if (now >= nextExpiry_) {
      expireEvents();
      nextExpiry_ = now + std::chrono::seconds(1);
    }
    // A full batch may mean more events are waiting, so the next round starts without sleeping.
    if (events.size() == 1000) continue;
    // Sleeps until a change, the next timer or 200 ms, whichever comes first. The upper bound
    // keeps event expiry going when the store is quiet.
    auto wake = now + std::chrono::milliseconds(200);
    if (!timers_.empty()) wake = std::min(wake, timers_.begin()->first);
    store_.waitForChange(pos, wake);
  }
}

// Holds at most one pending task per kind, namespace, name and uid. A repeated request is dropped
// and the first due time stays: if a claim sync is due in 50 ms, asking again with no delay does
// not bring it forward. This folds bursts of events into one sync, which is enough because the
// sync methods read the current state when they run.
void Cluster::schedule(Task task, std::chrono::milliseconds delay) {
  auto key = std::make_pair(static_cast<int>(task.kind), task.ns + "/" + task.name + "/" + task.uid);
  if (!pendingTasks_.insert(key).second) return;
  timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
}

// Rebuilds the index from claim to volumes and queues a sync for each volume and claim, as if they
// had just changed. Pods are passed through onEvent as modified with no earlier state, so they are
// sorted into unscheduled ones and ones a kubelet must look at by the same code as live events.
void Cluster::resync() {
  volumesByClaim_.clear();
  for (const auto& e : store_.snapshot(volumes_, nullptr)) {
    const json& ref = sub(sub(e->obj, "spec"), "claimRef");
    std::string name = at(e->obj, {"metadata", "name"});
    if (ref.is_object()) volumesByClaim_[at(ref, {"namespace"}) + "/" + at(ref, {"name"})].insert(name);
    schedule({TaskKind::kVolume, "", name, ""}, config_.volumeControllerDelay);
  }
  for (const auto& e : store_.snapshot(claims_, nullptr)) {
    schedule({TaskKind::kClaim, at(e->obj, {"metadata", "namespace"}), at(e->obj, {"metadata", "name"}), ""},
             config_.volumeControllerDelay);
  }
  for (const auto& e : store_.snapshot(pods_, nullptr)) {
    ChangeEvent ev{0, &pods_, EventType::kModified, e, nullptr};
    onEvent(ev);
  }
}

// Translates one change into tasks for the objects it may affect, mostly others than the one that
// changed. It writes nothing to the store itself; its direct effects are on the index, the
// unscheduled set and the run records.
void Cluster::onEvent(const ChangeEvent& ev) {
  const json& obj = ev.obj->obj;
  std::string ns = at(obj, {"metadata", "namespace"});
  std::string name = at(obj, {"metadata", "name"});
  // Tries the waiting pods again after a change that may let one fit, such as a claim bound, a
  // node added or requests given back. The set holds "namespace/name" and a namespace has no
  // slash, so the first one splits the key.
  auto retryPending = [this] {
    for (const auto& key : unscheduled_) {
      auto slash = key.find('/');
      schedule({TaskKind::kSchedule, key.substr(0, slash), key.substr(slash + 1), ""}, std::chrono::milliseconds(0));
    }
  };
  if (ev.res == &claims_) {
    if (ev.type != EventType::kDeleted) {
      schedule({TaskKind::kClaim, ns, name, ""}, config_.volumeControllerDelay);
    } else {
      // Volumes that point at the deleted claim must move to Released or lose their finalizer.
      // Both directions are followed: volumes whose claimRef names the claim, and the volume the
      // claim itself named.
      auto it = volumesByClaim_.find(ns + "/" + name);
      if (it != volumesByClaim_.end()) {
        for (const auto& pv : it->second) schedule({TaskKind::kVolume, "", pv, ""}, config_.volumeControllerDelay);
      }
      std::string vn = at(obj, {"spec", "volumeName"});
      if (!vn.empty()) schedule({TaskKind::kVolume, "", vn, ""}, config_.volumeControllerDelay);
    }
    retryPending();
  } else if (ev.res == &volumes_) {
    // The old reference leaves the index before the new one enters, so a volume whose claimRef
    // moved from one claim to another is listed under the new one only.
    if (ev.old) {
      const json& ref = sub(sub(ev.old->obj, "spec"), "claimRef");
      if (ref.is_object()) volumesByClaim_[at(ref, {"namespace"}) + "/" + at(ref, {"name"})].erase(name);
    }
    const json& ref = sub(sub(obj, "spec"), "claimRef");
    if (ref.is_object()) {
      std::string ck = at(ref, {"namespace"}) + "/" + at(ref, {"name"});
      if (ev.type != EventType::kDeleted) volumesByClaim_[ck].insert(name);
      schedule({TaskKind::kClaim, at(ref, {"namespace"}), at(ref, {"name"}), ""}, config_.volumeControllerDelay);
    }
    if (ev.type != EventType::kDeleted) schedule({TaskKind::kVolume, "", name, ""}, config_.volumeControllerDelay);
    retryPending();
  } else if (ev.res == &classes_) {
    // A class that appears or changes can unblock claims that wait for a provisioner. Claims that
    // already name a volume no longer depend on the class.
    for (const auto& e : store_.snapshot(claims_, nullptr)) {
      if (at(e->obj, {"spec", "volumeName"}).empty()) {
        schedule({TaskKind::kClaim, at(e->obj, {"metadata", "namespace"}), at(e->obj, {"metadata", "name"}), ""},
                 config_.volumeControllerDelay);
      }
    }
  } else if (ev.res == &nodes_) {
    if (ev.type == EventType::kDeleted) {
      // As a cluster's pod garbage collector does, a little after the node went.
      schedule({TaskKind::kPodGc, "", name, ""}, config_.podTerminationDelay);
    }
    retryPending();
  } else if (ev.res == &pods_) {
    std::string key = ns + "/" + name;
    std::string uid = at(obj, {"metadata", "uid"});
    // A bound pod that ends or goes gives its requests back to its node: like a real scheduler,
    // try the pending pods again, since one may have been held back only by those requests.
    const bool boundBefore = ev.old && !at(ev.old->obj, {"spec", "nodeName"}).empty() && !terminal(ev.old->obj);
    if (ev.type == EventType::kDeleted) {
      unscheduled_.erase(key);
      runs_.erase(uid);
      // The pod may have been the last user of a claim that is being deleted; syncClaim then takes
      // off its finalizer.
      for (const auto& c : claimNamesOf(obj)) schedule({TaskKind::kClaim, ns, c, ""}, config_.volumeControllerDelay);
      // A pod that had already ended gave back its requests at that moment, so its removal frees
      // nothing more.
      if (!at(obj, {"spec", "nodeName"}).empty() && !terminal(obj)) retryPending();
      return;
    }
    if (terminal(obj)) {
      for (const auto& c : claimNamesOf(obj)) schedule({TaskKind::kClaim, ns, c, ""}, config_.volumeControllerDelay);
      // boundBefore is true only when the previous state was bound and not ended, so this fires on
      // the step into the final phase and not on later writes to a finished pod.
      if (boundBefore) retryPending();
    }
    if (at(obj, {"spec", "nodeName"}).empty()) {
      // A write to a pending pod leads here again, including the condition syncScheduling writes
      // itself. That settles because setCondition leaves an unchanged verdict alone.
      if (!deleting(obj) && at(obj, {"status", "phase"}) == "Pending") {
        unscheduled_.insert(key);
        schedule({TaskKind::kSchedule, ns, name, ""}, std::chrono::milliseconds(0));
      }
    } else {
      unscheduled_.erase(key);
      kubeletSeen(obj);
    }
  }
}

// Tasks carry names, not objects, so each method looks its object up again and copes with one that
// has gone or been replaced since. Pod start, finish and delete also carry the uid for that
// purpose.
void Cluster::runTask(const Task& t) {
  switch (t.kind) {
    case TaskKind::kClaim: syncClaim(t.ns, t.name); break;
    case TaskKind::kVolume: syncVolume(t.name); break;
    case TaskKind::kSchedule: syncScheduling(t.ns, t.name); break;
    case TaskKind::kPodStart: startPod(t.ns, t.name, t.uid); break;
    case TaskKind::kPodFinish: finishPod(t.ns, t.name, t.uid); break;
    case TaskKind::kPodDelete: deletePod(t.ns, t.name, t.uid); break;
    case TaskKind::kPodGc: collectPodsOf(t.name); break;
  }
}

// ---- volume controller ----

void Cluster::syncClaim(const std::string& ns, const std::string& name) {
  auto got = store_.get(claims_, ns, name);
  if (!got.ok()) return;
  const json& claim = got.value->obj;
  // While a pod in the same namespace that has not ended uses the claim, the finalizer stays. The
  // end or removal of such a pod queues this sync again, so returning early loses nothing.
  if (deleting(claim)) {
    if (!hasFinalizer(claim, kPvcProtection)) return;
    for (const auto& e : store_.snapshot(pods_, nullptr)) {
      if (at(e->obj, {"metadata", "namespace"}) != ns || terminal(e->obj)) continue;
      auto names = claimNamesOf(e->obj);
      if (std::find(names.begin(), names.end(), name) != names.end()) return;  // still in use
    }
    // The last argument of mutate is true for writes to status and false for writes to metadata or
    // spec throughout this file, which is why a change to both takes two calls.
    store_.mutate(claims_, ns, name, [](json& o) { return removeFinalizer(o, kPvcProtection); }, false);
    return;
  }
  std::string uid = at(claim, {"metadata", "uid"});
  std::string volumeName = at(claim, {"spec", "volumeName"});
  bool bound = at(claim, {"status", "phase"}) == "Bound";
  // A bound claim is only checked, never bound anew. It becomes Lost when its volume is missing or
  // names another claim. A Lost claim no longer counts as bound, so a later pass goes on to the
  // candidates below and can bind it again if its volume returns.
  if (bound && !volumeName.empty()) {
    auto pv = store_.get(volumes_, "", volumeName);
    bool lost = !pv.ok() || at(pv.value->obj, {"spec", "claimRef", "name"}) != name ||
                at(pv.value->obj, {"spec", "claimRef", "namespace"}) != ns;
    if (lost) {
      store_.mutate(claims_, ns, name, [](json& o) {
        o["status"]["phase"] = "Lost";
        return Status{};
      }, true);
    }
    return;
  }
  // A volume that names this claim binds it.
  std::vector<std::string> candidates;
  if (!volumeName.empty()) candidates.push_back(volumeName);
  auto it = volumesByClaim_.find(ns + "/" + name);
  if (it != volumesByClaim_.end()) candidates.insert(candidates.end(), it->second.begin(), it->second.end());
  for (const auto& pvName : candidates) {
    auto pv = store_.get(volumes_, "", pvName);
    if (!pv.ok() || deleting(pv.value->obj)) continue;
    const json& ref = sub(sub(pv.value->obj, "spec"), "claimRef");
    if (ref.is_object()) {
      // A reference with a uid binds only the claim with that uid, so a volume left over from a
      // deleted claim is not given to a new one of the same name. A reference without a uid
      // reserves the volume by name alone.
      if (at(ref, {"name"}) != name || at(ref, {"namespace"}) != ns) continue;
      std::string refUid = at(ref, {"uid"});
      if (!refUid.empty() && refUid != uid) continue;
    } else if (pvName != volumeName) {
      continue;
    }
    // A claim that names a volume takes that one and no other, even if other volumes point at it.
    if (!volumeName.empty() && volumeName != pvName) continue;
    bind(claim, pv.value->obj);
    return;
  }
  // Mark claims that an external provisioner must serve.
  std::string cls = claimClass(claim);
  if (cls.empty()) return;
  auto sc = store_.get(classes_, "", cls);
  if (!sc.ok()) return;
  std::string provisioner = at(sc.value->obj, {"provisioner"});
  // Names such as "kubernetes.io/no-provisioner" stand for built-in handling, so no external
  // provisioner is asked to act.
  if (provisioner.empty() || provisioner.rfind("kubernetes.io/", 0) == 0) return;
  // The claim waits until syncScheduling has written the selected node, because the volume has to
  // be made for the node the pod will run on. That annotation changes the claim, which queues this
  // sync again.
  if (at(sc.value->obj, {"volumeBindingMode"}) == "WaitForFirstConsumer" &&
      annotation(claim, kSelectedNode).empty()) {
    return;
  }
  // Stops here once both annotations are right; otherwise the write below would cause an event and
  // another write without end.
  if (annotation(claim, kProvisioner) == provisioner && annotation(claim, kBetaProvisioner) == provisioner) return;
  store_.mutate(claims_, ns, name, [&](json& o) {
    o["metadata"]["annotations"][kBetaProvisioner] = provisioner;
    o["metadata"]["annotations"][kProvisioner] = provisioner;
    return Status{};
  }, false);
}

// Joins claim and volume in four writes: the volume's reference, its phase, the claim's volume
// name, and the claim's status. The claim turns Bound last, so whoever sees it Bound finds the
// volume already pointing back. Repeating the call does no harm, and syncVolume calls it again
// when either side is not yet Bound. Both arguments are the states read before the writes.
void Cluster::bind(const json& claim, const json& volume) {
  std::string ns = at(claim, {"metadata", "namespace"});
  std::string name = at(claim, {"metadata", "name"});
  std::string uid = at(claim, {"metadata", "uid"});
  std::string pvName = at(volume, {"metadata", "name"});
  store_.mutate(volumes_, "", pvName, [&](json& o) {
    json& ref = o["spec"]["claimRef"];
    if (!ref.is_object()) {
      ref = {{"kind", "PersistentVolumeClaim"}, {"namespace", ns}, {"name", name}, {"apiVersion", "v1"}};
    }
    // Fills in the uid of a volume that was reserved by name. From then on the volume belongs to
    // this very claim, and syncVolume reports it Released when the claim goes.
    if (at(ref, {"uid"}).empty()) ref["uid"] = uid;
    return Status{};
  }, false);
  store_.mutate(volumes_, "", pvName, [](json& o) {
    o["status"]["phase"] = "Bound";
    return Status{};
  }, true);
  // Decided from the state before the write below sets the name: the bound-by-controller mark is
  // for claims that did not ask for this volume themselves.
  bool setName = at(claim, {"spec", "volumeName"}).empty();
  store_.mutate(claims_, ns, name, [&](json& o) {
    o["spec"]["volumeName"] = pvName;
    o["metadata"]["annotations"]["pv.kubernetes.io/bind-completed"] = "yes";
    if (setName) o["metadata"]["annotations"]["pv.kubernetes.io/bound-by-controller"] = "yes";
    return Status{};
  }, false);
  store_.mutate(claims_, ns, name, [&](json& o) {
    json& st = o["status"];
    st["phase"] = "Bound";
    // The claim reports what the volume offers, not what it asked for: a 1Gi claim on a 5Gi volume
    // shows a capacity of 5Gi.
    const json& volumeSpec = sub(volume, "spec");
    if (volumeSpec.contains("accessModes")) st["accessModes"] = volumeSpec["accessModes"];
    if (volumeSpec.contains("capacity")) st["capacity"] = volumeSpec["capacity"];
    return Status{};
  }, true);
}

// Derives the volume's phase from its claimRef and the claim it points to, and finishes its
// deletion. It is the counterpart of syncClaim: either of them can discover a matching pair and
// call bind.
void Cluster::syncVolume(const std::string& name) {
  auto got = store_.get(volumes_, "", name);
  if (!got.ok()) return;
  const json& pv = got.value->obj;
  std::string phase = at(pv, {"status", "phase"});
  auto setPhase = [&](const std::string& p) {
    // Skips the write when the phase is already right, so that a sync does not cause the event
    // that queues the next one.
    if (phase == p) return;
    store_.mutate(volumes_, "", name, [&](json& o) {
      o["status"]["phase"] = p;
      return Status{};
    }, true);
  };
  if (deleting(pv)) {
    // Outside the Bound phase nothing uses the volume, so its finalizer can go at once. The Bound
    // case below waits for the claim object to disappear, whose deletion event queues this sync.
    if (hasFinalizer(pv, kPvProtection) && phase != "Bound") {
      store_.mutate(volumes_, "", name, [](json& o) { return removeFinalizer(o, kPvProtection); }, false);
    } else if (hasFinalizer(pv, kPvProtection)) {
      // A bound volume is protected until its claim goes away.
      const json& ref = sub(sub(pv, "spec"), "claimRef");
      auto claim = store_.get(claims_, at(ref, {"namespace"}), at(ref, {"name"}));
      if (!claim.ok()) {
        store_.mutate(volumes_, "", name, [](json& o) { return removeFinalizer(o, kPvProtection); }, false);
      }
    }
    return;
  }
  const json& ref = sub(sub(pv, "spec"), "claimRef");
  if (!ref.is_object()) {
    setPhase("Available");
    return;
  }
  std::string refUid = at(ref, {"uid"});
  auto claim = store_.get(claims_, at(ref, {"namespace"}), at(ref, {"name"}));
  // A claim of the same name but another uid is a successor, not the claim this volume was bound
  // to, and does not match.
  bool claimMatches = claim.ok() && (refUid.empty() || refUid == at(claim.value->obj, {"metadata", "uid"}));
  if (claimMatches) {
    std::string vn = at(claim.value->obj, {"spec", "volumeName"});
    if (vn.empty() || vn == name) {
      // Also repairs a pair that is only half bound, for example when the volume is Bound but the
      // claim's status is not yet.
      if (phase != "Bound" || at(claim.value->obj, {"status", "phase"}) != "Bound") {
        bind(claim.value->obj, pv);
      }
      return;
    }
    // The claim has settled on another volume. Without a uid this one was merely reserved and is
    // free again; with one it had been tied to the claim and counts as Released.
    setPhase(refUid.empty() ? "Available" : "Released");
    return;
  }
  // No matching claim exists. A reference without a uid waits for a claim still to come, so the
  // volume is Available; one with a uid had a claim that is gone. Failed is kept, since this
  // controller does not set it and Released would wipe it out.
  if (refUid.empty()) {
    setPhase("Available");
  } else if (phase != "Failed") {
    setPhase("Released");
  }
}

// ---- scheduler ----

void Cluster::syncScheduling(const std::string& ns, const std::string& name) {
  auto got = store_.get(pods_, ns, name);
  std::string key = ns + "/" + name;
  if (!got.ok()) {
    unscheduled_.erase(key);
    return;
  }
  const json& pod = got.value->obj;
  // The task may be stale: by now the pod can have a node, be on its way out or have left Pending.
  // Removing the key here stops further retries.
  if (!at(pod, {"spec", "nodeName"}).empty() || deleting(pod) || at(pod, {"status", "phase"}) != "Pending") {
    unscheduled_.erase(key);
    return;
  }
  auto unschedulable = [&](const std::string& message) {
    store_.mutate(pods_, ns, name, [&](json& o) {
      setCondition(o["status"], condition("PodScheduled", "False", "Unschedulable", message));
      return Status{};
    }, true);
  };
  // Claims of the pod and what they require.
  struct ClaimInfo {
    json claim;
    bool bound = false;
    bool waitForConsumer = false;
    json volumeAffinity;  // node selector terms of the bound volume
  };
  std::vector<ClaimInfo> claims;
  for (const auto& cn : claimNamesOf(pod)) {
    auto c = store_.get(claims_, ns, cn);
    if (!c.ok()) {
      unschedulable("persistentvolumeclaim \"" + cn + "\" not found");
      return;
    }
    if (deleting(c.value->obj)) {
      unschedulable("persistentvolumeclaim \"" + cn + "\" is being deleted");
      return;
    }
    ClaimInfo ci;
    ci.claim = c.value->obj;
    ci.bound = at(ci.claim, {"status", "phase"}) == "Bound";
    if (ci.bound) {
      auto pv = store_.get(volumes_, "", at(ci.claim, {"spec", "volumeName"}));
      if (pv.ok()) {
        const json& req = sub(sub(sub(pv.value->obj, "spec"), "nodeAffinity"), "required");
        if (req.is_object()) ci.volumeAffinity = sub(req, "nodeSelectorTerms");
      }
    } else {
      // An unbound claim is acceptable only when its class delays binding until a pod is placed.
      // If the class cannot be found the claim counts as immediate, and the pod waits for it to be
      // bound.
      auto sc = store_.get(classes_, "", claimClass(ci.claim));
      ci.waitForConsumer = sc.ok() && at(sc.value->obj, {"volumeBindingMode"}) == "WaitForFirstConsumer";
      if (!ci.waitForConsumer) {
        unschedulable("0/" + std::to_string(store_.snapshot(nodes_, nullptr).size()) +
                      " nodes are available: pod has unbound immediate PersistentVolumeClaims.");
        return;
      }
    }
    // From here on, an entry that is not bound is one that waits for its consumer; the loops below
    // rely on that.
    claims.push_back(std::move(ci));
  }
  const json& spec = sub(pod, "spec");
  const json& nodeSelector = sub(spec, "nodeSelector");
  const json& affinityTerms = sub(sub(sub(sub(spec, "affinity"), "nodeAffinity"),
                                      "requiredDuringSchedulingIgnoredDuringExecution"),
                                  "nodeSelectorTerms");
  const json& tolerations = sub(spec, "tolerations");
  const auto nodes = store_.snapshot(nodes_, nullptr);
  std::vector<std::string> candidates;
  std::map<std::string, int> reasons;  // why nodes were passed over, for the Unschedulable message
  for (const auto& e : nodes) {
    const json& node = e->obj;
    std::string nodeName = at(node, {"metadata", "name"});
    const json& labels = sub(sub(node, "metadata"), "labels");
    // One reason per node, the first check it fails, in the order a real scheduler runs them.
    std::string reason;
    // Compared with the JSON value true, so a missing field, which arrives as null, means the node
    // takes pods.
    if (sub(sub(node, "spec"), "unschedulable") == true) {
      reason = "node(s) were unschedulable";
    } else if (!nodeReady(node)) {
      reason = "node(s) had untolerated taint {node.kubernetes.io/not-ready: }";
    } else if (const json* taint = untoleratedTaint(node, tolerations)) {
      reason = "node(s) had untolerated taint {" + at(*taint, {"key"}) + ": " +
               at(*taint, {"value"}) + "}";
    }
    bool ok = reason.empty();
    if (ok && nodeSelector.is_object()) {
      for (const auto& [k, v] : nodeSelector.items()) {
        // Every pair in the selector must be present on the node with an equal value; an empty
        // selector accepts each node.
        if (!labels.is_object() || !labels.contains(k) || labels[k] != v) ok = false;
      }
    }
    if (ok && !affinityTerms.is_null() && !nodeSelectorTermsMatch(affinityTerms, labels, nodeName)) ok = false;
    if (!ok && reason.empty()) reason = "node(s) didn't match Pod's node affinity/selector";
    // What the node can still give, against the pods already bound to it.
    for (const char* resource : {"cpu", "memory"}) {
      if (!ok) break;
      const int64_t want = podRequest(pod, resource);
      const int64_t allocatable =
          milliQuantity(sub(sub(sub(node, "status"), "allocatable"), resource));
      // The limit applies when the pod requests something and the node states a readable amount;
      // an absent one gives -1 and sets no limit. An exact fit is accepted: with cpu "2" (2000)
      // and 1500 in use, a request of 500m fits and one of 600m makes 2100 and does not. The pod
      // itself is not in the sum, as it has no node yet.
      if (want > 0 && allocatable >= 0 && requestedOn(nodeName, resource) + want > allocatable) {
        ok = false;
        reason = std::string("Insufficient ") + resource;
      }
    }
    for (const auto& ci : claims) {
      if (!ok) break;
      // A bound volume can only be reached from the nodes its affinity names, so the pod has to
      // follow the volume.
      if (!ci.volumeAffinity.is_null() && !nodeSelectorTermsMatch(ci.volumeAffinity, labels, nodeName)) {
        ok = false;
        reason = "node(s) had volume node affinity conflict";
      }
      std::string selected = annotation(ci.claim, kSelectedNode);
      // An earlier pass already chose a node for this claim and its volume may be in the making
      // there, so another random pick must not send the pod elsewhere. Once the claim is bound
      // this check ends and the volume's own affinity decides.
      if (ok && ci.waitForConsumer && !selected.empty() && selected != nodeName) {
        ok = false;
        reason = "node(s) didn't match the node selected for a claim";
      }
    }
    if (ok) {
      candidates.push_back(nodeName);
    } else {
      ++reasons[reason];
    }
  }
  if (candidates.empty()) {
    unschedulable(noNodeMessage(nodes.size(), reasons));
    return;
  }
  std::string chosen = candidates[store_.randomIndex(candidates.size())];
  bool waiting = false;
  for (const auto& ci : claims) {
    // Announces the choice on the claims still waiting. A claim that has a selected node keeps it,
    // and the filter above has made sure that it equals chosen.
    if (ci.bound) continue;
    waiting = true;
    if (annotation(ci.claim, kSelectedNode).empty()) {
      store_.mutate(claims_, ns, at(ci.claim, {"metadata", "name"}), [&](json& o) {
        o["metadata"]["annotations"][kSelectedNode] = chosen;
        return Status{};
      }, false);
    }
  }
  if (waiting) {
    // The pod is not given a node yet, as its volumes do not exist. It stays in unscheduled_; when
    // syncClaim or syncVolume binds a claim, the resulting event brings the pod back here, and
    // with its claims bound it passes to the writes below.
    unschedulable("running PreBind plugin \"VolumeBinding\": waiting for the volumes of the pod to be bound");
    return;
  }
  // The event of this write takes the pod to kubeletSeen, which starts it if its node is
  // simulated.
  store_.mutate(pods_, ns, name, [&](json& o) {
    o["spec"]["nodeName"] = chosen;
    return Status{};
  }, false);
  store_.mutate(pods_, ns, name, [&](json& o) {
    setCondition(o["status"], condition("PodScheduled", "True"));
    return Status{};
  }, true);
  unscheduled_.erase(key);
}

// ---- kubelet ----

bool Cluster::nodeExists(const std::string& node) { return store_.get(nodes_, "", node).ok(); }

// Runs a while after a node was deleted and removes the pods still assigned to it, finished ones
// included. The uid is passed along so that the removal means the pod seen in the snapshot, not a
// later one of the same name.
void Cluster::collectPodsOf(const std::string& node) {
  if (nodeExists(node)) return;  // re-created meanwhile: its kubelet takes the pods on
  for (const auto& e : store_.snapshot(pods_, nullptr)) {
    if (at(e->obj, {"spec", "nodeName"}) != node) continue;
    bool deleted = false;
    store_.remove(pods_, at(e->obj, {"metadata", "namespace"}), at(e->obj, {"metadata", "name"}), 0,
                  at(e->obj, {"metadata", "uid"}), std::nullopt, &deleted);
  }
}

// Called for each change of a pod that has a node, and decides whether to start it or to end it.
// Repeated calls are harmless: the deleting flag lets one deletion through, and pending starts are
// merged by schedule.
void Cluster::kubeletSeen(const json& pod) {
  std::string node = at(pod, {"spec", "nodeName"});
  // No kubelet runs there, or the node is gone (its pods are garbage-collected).
  if (!config_.nodeRoots.count(node) || !nodeExists(node)) return;
  std::string ns = at(pod, {"metadata", "namespace"});
  std::string name = at(pod, {"metadata", "name"});
  std::string uid = at(pod, {"metadata", "uid"});
  PodRun& run = runs_[uid];
  if (deleting(pod)) {
    if (!run.deleting) {
      run.deleting = true;
      schedule({TaskKind::kPodDelete, ns, name, uid}, config_.podTerminationDelay);
    }
    return;
  }
  // A start that failed on a mount left started unset and the phase Pending, so the next change to
  // the pod makes another attempt.
  if (!run.started && at(pod, {"status", "phase"}) == "Pending") {
    schedule({TaskKind::kPodStart, ns, name, uid}, config_.podStartDelay);
  }
}

// Does the whole work of a pod in one task: checks its images, prepares its volumes, runs its
// commands one after another and only then reports Running. The outcome is kept in the run record
// until finishPod publishes it. While the commands run, this thread handles no other event or
// task.
void Cluster::startPod(const std::string& ns, const std::string& name, const std::string& uid) {
  auto got = store_.get(pods_, ns, name);
  // The task was queued some time ago; the uid tells the pod it was meant for from a new one with
  // the same name.
  if (!got.ok() || at(got.value->obj, {"metadata", "uid"}) != uid || deleting(got.value->obj)) return;
  PodRun& run = runs_[uid];
  if (run.started) return;
  const json pod = got.value->obj;
  if (std::string image = unpullableImage(pod); !image.empty()) {
    pullFailed(pod, run, image);
    return;
  }
  std::string node = at(pod, {"spec", "nodeName"});
  if (!nodeExists(node)) return;  // the node went before the pod started
  // at() finds the entry because kubeletSeen queues starts only for nodes that have a root
  // directory.
  const std::string& root = config_.nodeRoots.at(node);
  const json& spec = sub(pod, "spec");

  // Mount the volumes.
  std::map<std::string, std::string> volumeDirs;  // volume name -> dir below the node root
  const json& volumes = sub(spec, "volumes");
  if (volumes.is_array()) {
    for (const auto& v : volumes) {
      std::string vname = at(v, {"name"});
      std::string hostPath, type;
      bool create = true;
      if (v.contains("hostPath")) {
        hostPath = at(v, {"hostPath", "path"});
        type = at(v, {"hostPath", "type"});
        // An empty type and "DirectoryOrCreate" create the directory, "Directory" requires it to
        // exist, and others such as "File" are recorded as a failed mount.
        create = type.empty() || type == "DirectoryOrCreate";
        if (!create && type != "Directory") {
          recordFailure(pod, KubeletFailureKind::kMountFailed, "hostPath type " + type + " is not simulated", {});
          return;
        }
      } else if (v.contains("persistentVolumeClaim")) {
        auto claim = store_.get(claims_, ns, at(v, {"persistentVolumeClaim", "claimName"}));
        // Follows the chain from claim to volume to host path. A claim that is missing or names no
        // usable volume ends in the same failure as a volume of another type.
        auto pv = claim.ok() ? store_.get(volumes_, "", at(claim.value->obj, {"spec", "volumeName"}))
                             : Result<EntryPtr>{Status::pathNotFound(), nullptr};
        if (!pv.ok() || at(pv.value->obj, {"spec", "hostPath", "path"}).empty()) {
          recordFailure(pod, KubeletFailureKind::kMountFailed, "volume " + vname + " has no hostPath volume to mount", {});
          return;
        }
        hostPath = at(pv.value->obj, {"spec", "hostPath", "path"});
      } else if (v.contains("emptyDir")) {
        // The uid in the path gives each pod a directory of its own, even when pods share a name
        // over time.
        hostPath = "/var/lib/kubelet/pods/" + uid + "/volumes/" + vname;
      } else {
        recordFailure(pod, KubeletFailureKind::kMountFailed, "volume " + vname + ": only hostPath, persistentVolumeClaim and emptyDir are simulated", {});
        return;
      }
      std::string dir;
      CommandResult r = prepareHostPath(root, hostPath, create, dir);
      if (!r.ok) {
        recordFailure(pod, r.kind, r.message, {});
        return;  // the pod stays Pending, as with a failed mount
      }
      volumeDirs[vname] = dir;
    }
  }
  // Run the containers, init containers first, as the node's runtime would. The work is done
  // before the pod is reported Running, so an observer of Running sees its effects.
  run.ok = true;
  run.containerStates.clear();
  for (const char* list : {"initContainers", "containers"}) {
    const json& containers = sub(spec, list);
    if (!containers.is_array()) continue;
    for (const auto& c : containers) {
      std::vector<std::string> argv;
      for (const char* part : {"command", "args"}) {
        // The command line is command followed by args; what the image itself would run plays no
        // part. An argument that is not a string is passed as its JSON text, so 5 becomes "5".
        if (c.contains(part) && c[part].is_array()) {
          for (const auto& a : c[part]) argv.push_back(a.is_string() ? a.get<std::string>() : a.dump());
        }
      }
      std::vector<Mount> mounts;
      if (c.contains("volumeMounts") && c["volumeMounts"].is_array()) {
        for (const auto& m : c["volumeMounts"]) {
          auto d = volumeDirs.find(at(m, {"name"}));
          if (d == volumeDirs.end()) continue;
          std::string dir = d->second;
          std::string subPath = at(m, {"subPath"});
          // The sub-path goes through prepareHostPath once more, as a path below the node root:
          // volume directory "data" with subPath "a" is prepared as "/data/a" and created if
          // needed.
          if (!subPath.empty()) {
            std::string subDir;
            CommandResult r = prepareHostPath(root, "/" + dir + "/" + subPath, true, subDir);
            if (!r.ok) {
              recordFailure(pod, r.kind, r.message, argv);
              // Unlike a failed volume above, a failed sub-path does not leave the pod Pending. It
              // marks the run as failed, so this container and the following ones are not run and
              // the pod goes on to its end.
              run.ok = false;
              continue;
            }
            dir = subDir;
          }
          mounts.push_back({at(m, {"mountPath"}), dir, m.value("readOnly", false)});
        }
      }
      // Holds the result of everything before this container. After a first failure the remaining
      // commands are skipped, but their containers still get a state, with reason "Error".
      bool ok = run.ok;
      CommandResult r;
      if (ok) r = runContainerCommand(argv, root, mounts);
      if (ok && !r.ok) recordFailure(pod, r.kind, r.message, argv);
      // Init containers run but are left out of the recorded states, matching the status below,
      // which lists the main containers. The std::string makes this a comparison of text instead
      // of pointers.
      if (std::string(list) == "containers") {
        json term = {{"exitCode", r.ok && ok ? 0 : r.exitCode}, {"reason", r.ok && ok ? "Completed" : "Error"},
                     {"startedAt", nowRfc3339()}, {"finishedAt", nowRfc3339()}};
        if (!r.message.empty()) term["message"] = r.message;
        run.containerStates.push_back({{"name", at(c, {"name"})}, {"image", at(c, {"image"})},
                                       {"imageID", ""}, {"ready", false}, {"restartCount", 0},
                                       {"started", false}, {"state", {{"terminated", term}}}});
      }
      run.ok = run.ok && r.ok;
    }
  }
  // From now on kubeletSeen and startPod leave this pod alone, so its commands are not run twice.
  run.started = true;
  store_.mutate(pods_, ns, name, [&](json& o) {
    json& st = o["status"];
    st["phase"] = "Running";
    st["hostIP"] = "127.0.0.1";
    st["hostIPs"] = json::array({{{"ip", "127.0.0.1"}}});
    st["podIP"] = "127.0.0.1";
    st["startTime"] = nowRfc3339();
    setCondition(st, condition("Initialized", "True"));
    setCondition(st, condition("Ready", "True"));
    setCondition(st, condition("ContainersReady", "True"));
    setCondition(st, condition("PodScheduled", "True"));
    json statuses = json::array();
    // Reports the containers as running although their commands have already returned. Their real
    // end states wait in run.containerStates, so observers see Running for podRunDelay before the
    // result.
    for (const auto& c : sub(spec, "containers")) {
      statuses.push_back({{"name", at(c, {"name"})}, {"image", at(c, {"image"})}, {"imageID", ""},
                          {"ready", true}, {"restartCount", 0}, {"started", true},
                          {"state", {{"running", {{"startedAt", nowRfc3339()}}}}}});
    }
    st["containerStatuses"] = statuses;
    return Status{};
  }, true);

  schedule({TaskKind::kPodFinish, ns, name, uid}, config_.podRunDelay);
}

// Adds up what the pods on a node request, in thousandths. Pods that have ended do not count; pods
// being deleted count until they are gone from the store. The sum is taken afresh from a snapshot
// on each call, so there is no running total to keep in step.
int64_t Cluster::requestedOn(const std::string& node, const std::string& resource) {
  int64_t total = 0;
  for (const auto& e : store_.snapshot(pods_, nullptr)) {
    if (at(e->obj, {"spec", "nodeName"}) != node || terminal(e->obj)) continue;
    total += podRequest(e->obj, resource);
  }
  return total;
}

// Returns the first image the pod may not pull, init containers first, or "" when there is none.
// With no private registries configured nothing is checked.
std::string Cluster::unpullableImage(const json& pod) {
  if (config_.privateRegistries.empty()) return "";
  const std::string ns = at(pod, {"metadata", "namespace"});
  bool haveSecret = false;
  const json& secrets = sub(sub(pod, "spec"), "imagePullSecrets");
  if (secrets.is_array()) {
    for (const auto& ref : secrets) {
      auto secret = store_.get(secrets_, ns, at(ref, {"name"}));
      const std::string type = secret.ok() ? at(secret.value->obj, {"type"}) : "";
      // Only the secret's type counts, not its content. One such secret in the pod's namespace
      // opens all private registries to the pod; a reference to a missing secret is passed over.
      if (type == "kubernetes.io/dockerconfigjson" || type == "kubernetes.io/dockercfg") {
        haveSecret = true;
        break;
      }
    }
  }
  if (haveSecret) return "";
  for (const char* list : {"initContainers", "containers"}) {
    const json& containers = sub(sub(pod, "spec"), list);
    if (!containers.is_array()) continue;
    for (const auto& c : containers) {
      const std::string image = at(c, {"image"});
      if (config_.privateRegistries.count(registryOf(image))) return image;
    }
  }
  return "";
}

// Reports a refused pull in the pod's status and queues the next try. The phase is not touched, so
// the pod stays Pending and starts normally once a suitable secret exists.
void Cluster::pullFailed(const json& pod, PodRun& run, const std::string& image) {
  const std::string ns = at(pod, {"metadata", "namespace"});
  const std::string name = at(pod, {"metadata", "name"});
  // A kubelet reports the failed pull itself, then the back-off until it tries again.
  const bool pulling = run.pullFailures++ % 2 == 0;
  const std::string reason = pulling ? "ErrImagePull" : "ImagePullBackOff";
  const std::string message =
      pulling ? "failed to pull and unpack image \"" + image + "\": failed to resolve reference \"" +
                    image + "\": pull access denied, repository does not exist or may require "
                    "authorization: authorization failed: no basic auth credentials"
              : "Back-off pulling image \"" + image + "\"";
  const json& containers = sub(sub(pod, "spec"), "containers");
  const std::string first = containers.is_array() && !containers.empty() ? at(containers[0], {"name"}) : "";
  store_.mutate(pods_, ns, name, [&](json& o) {
    json& st = o["status"];
    st["hostIP"] = "127.0.0.1";
    if (!st.contains("startTime")) st["startTime"] = nowRfc3339();
    setCondition(st, condition("Initialized", "True"));
    setCondition(st, condition("Ready", "False", "ContainersNotReady",
                               "containers with unready status: [" + first + "]"));
    setCondition(st, condition("ContainersReady", "False", "ContainersNotReady"));
    json statuses = json::array();
    for (const auto& c : containers) {
      // Containers with another image show ContainerCreating. If the refused image belongs to an
      // init container alone, that is what they all show.
      const bool blocked = at(c, {"image"}) == image;
      json waiting = {{"reason", blocked ? reason : "ContainerCreating"}};
      if (blocked) waiting["message"] = message;
      statuses.push_back({{"name", at(c, {"name"})}, {"image", at(c, {"image"})}, {"imageID", ""},
                          {"ready", false}, {"restartCount", 0}, {"started", false},
                          {"state", {{"waiting", waiting}}}});
    }
    st["containerStatuses"] = statuses;
    return Status{};
  }, true);
  // Queued right here, before the event of the write above is read. When that event reaches
  // kubeletSeen, its request for a start after podStartDelay meets this pending one and is
  // dropped, so the longer or shorter back-off set here holds.
  schedule({TaskKind::kPodStart, ns, name, at(pod, {"metadata", "uid"})}, config_.imagePullBackOff);
}

// Ends a started pod once its run time is over, using the result startPod recorded.
void Cluster::finishPod(const std::string& ns, const std::string& name, const std::string& uid) {
  auto got = store_.get(pods_, ns, name);
  if (!got.ok() || at(got.value->obj, {"metadata", "uid"}) != uid) return;
  PodRun& run = runs_[uid];
  if (run.finished) return;
  run.finished = true;
  std::string policy = at(got.value->obj, {"spec", "restartPolicy"});
  // "Never" ends as Succeeded or Failed, and "OnFailure" ends only after success. With "OnFailure"
  // after a failure, or with "Always", the pod keeps its Running status; its commands are not run
  // again, as finished is already set.
  if (policy != "Never" && !(policy == "OnFailure" && run.ok)) return;  // restarted: stays Running
  bool ok = run.ok;
  json states = run.containerStates;
  store_.mutate(pods_, ns, name, [&](json& o) {
    json& st = o["status"];
    st["phase"] = ok ? "Succeeded" : "Failed";
    setCondition(st, condition("Ready", "False", "PodCompleted"));
    setCondition(st, condition("ContainersReady", "False", "PodCompleted"));
    // Swaps the running states for the terminated ones with exit codes. The resulting event frees
    // the pod's claims and its share of the node for waiting pods.
    st["containerStatuses"] = states;
    return Status{};
  }, true);
}

// Second half of a deletion: kubeletSeen saw the deletion mark and waited podTerminationDelay, and
// now the object itself goes. The uid keeps the request tied to the pod that was marked.
void Cluster::deletePod(const std::string& ns, const std::string& name, const std::string& uid) {
  bool deleted = false;
  store_.remove(pods_, ns, name, 0, uid, std::nullopt, &deleted);
}

void Cluster::expireEvents() {
  auto now = std::chrono::steady_clock::now();
  for (const auto& e : store_.snapshot(events_, nullptr)) {
    // Age counts from the entry's last write on the steady clock, so an event that is updated
    // lives on for another full eventTtl, and changes to the system clock have no effect.
    if (now - e->written < config_.eventTtl) continue;
    bool deleted = false;
    // Passes the resourceVersion from the snapshot, so that the request refers to the event in the
    // state whose age was measured.
    store_.remove(events_, at(e->obj, {"metadata", "namespace"}), at(e->obj, {"metadata", "name"}),
                  std::nullopt, std::nullopt, at(e->obj, {"metadata", "resourceVersion"}), &deleted);
  }
}

}  // namespace dirsmith::simulator
