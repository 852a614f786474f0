// The cluster's own controllers, played on one thread: the volume controller (storage-provisioner
// annotations, claim/volume binding, Released volumes, protection finalizers), the scheduler
// (node choice, selected-node for WaitForFirstConsumer claims) and one kubelet per simulated
// node (mounts, running helper-pod commands, pod phases, graceful deletion), plus the expiry
// of old Events.
//
// The thread follows the store's change history, so it is level-driven: every change of a claim,
// volume, pod, node or class leads to a fresh look at the objects it affects. If it falls
// behind the history it resyncs everything.
//
// Thread-safe: start()/stop() belong to the owner; failures() may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "tools/simulator/simulator.h"
#include "tools/simulator/store.h"

namespace dirsmith::simulator {

struct ClusterConfig {
  std::map<std::string, std::string> nodeRoots;  // node name -> absolute root folder
  std::chrono::milliseconds podStartDelay{200};
  std::chrono::milliseconds podRunDelay{200};
  std::chrono::milliseconds podTerminationDelay{100};
  std::chrono::milliseconds volumeControllerDelay{50};
  std::chrono::seconds eventTtl{3600};
  // Registries (the host part of an image name) whose images a kubelet pulls only with an image
  // pull secret of the pod (a dockerconfigjson or dockercfg Secret of its namespace).
  std::set<std::string> privateRegistries;
  // Time between a kubelet's pull attempts while a pull fails.
  std::chrono::milliseconds imagePullBackOff{500};
};

class Cluster {
 public:
  // `store` must outlive the cluster.
  Cluster(Store& store, ClusterConfig config);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  void start();
  void stop();

  std::vector<KubeletFailure> failures() const;

 private:
  enum class TaskKind { kClaim, kVolume, kSchedule, kPodStart, kPodFinish, kPodDelete, kPodGc };
  struct Task {
    TaskKind kind;
    std::string ns;
    std::string name;
    std::string uid;
  };
  struct PodRun {
    bool started = false;
    bool finished = false;
    bool deleting = false;
    bool ok = true;
    int pullFailures = 0;
    std::vector<nlohmann::json> containerStates;
  };

  void run();
  void resync();
  void onEvent(const ChangeEvent& ev);
  void schedule(Task task, std::chrono::milliseconds delay);
  void runTask(const Task& task);

  void syncClaim(const std::string& ns, const std::string& name);
  void syncVolume(const std::string& name);
  void bind(const json& claim, const json& volume);
  void syncScheduling(const std::string& ns, const std::string& name);
  void kubeletSeen(const json& pod);
  void startPod(const std::string& ns, const std::string& name, const std::string& uid);
  // The first image of `pod` its kubelet may not pull (empty when all may be pulled).
  std::string unpullableImage(const json& pod);
  // Reports a failed pull of `image` as a kubelet does and tries again after the back-off.
  void pullFailed(const json& pod, PodRun& run, const std::string& image);
  // What pods bound to `node` request of `resource`, in thousandths of its unit.
  int64_t requestedOn(const std::string& node, const std::string& resource);
  void finishPod(const std::string& ns, const std::string& name, const std::string& uid);
  void deletePod(const std::string& ns, const std::string& name, const std::string& uid);
  // The pod garbage collector: deletes at once every pod bound to `node` while no Node object of
  // that name exists.
  void collectPodsOf(const std::string& node);
  bool nodeExists(const std::string& node);
  void expireEvents();
  void recordFailure(const json& pod, KubeletFailureKind kind, const std::string& message,
                     const std::vector<std::string>& command);

  // Constant after construction.
  Store& store_;
  const ClusterConfig config_;
  const ResourceInfo& pods_;
  const ResourceInfo& claims_;
  const ResourceInfo& volumes_;
  const ResourceInfo& nodes_;
  const ResourceInfo& classes_;
  const ResourceInfo& events_;
  const ResourceInfo& secrets_;

  std::thread thread_;
  std::atomic<bool> stopping_{false};

  // State below is confined to the controller thread.
  std::multimap<std::chrono::steady_clock::time_point, Task> timers_;
  std::set<std::pair<int, std::string>> pendingTasks_;  // (kind, key) queued and not yet run
  std::map<std::string, std::set<std::string>> volumesByClaim_;  // "ns/name" -> PV names
  std::set<std::string> unscheduled_;                            // "ns/name" of pending pods
  std::map<std::string, PodRun> runs_;                           // by pod uid
  std::chrono::steady_clock::time_point nextExpiry_{};

  mutable ds::Mutex failuresMu_;
  std::vector<KubeletFailure> failures_ GUARDED_BY(failuresMu_);
};

}  // namespace dirsmith::simulator
