// Helper pods: one command on one node in a short-lived BusyBox pod that mounts the base directory
// of the host at the same path, polled every kPodPollInterval until it ends.
//
// A pinned helper pod tolerates exactly the taints of its node: the node is where the volume's
// consumer runs (or ran), a tainted node is a normal place for it, and a pod held back by a taint
// would never run there. Tolerating only that node's own taints grants the pod nothing beyond the
// one node its selector already allows.
#include <utility>

#include "base/format.h"
#include "dirsmith/provisioner.h"
#include "logging/log.h"

namespace ds::dirsmith {

std::vector<kube::Toleration> tolerationsFor(const std::vector<kube::Taint>& taints) {
  std::vector<kube::Toleration> out;
  for (const kube::Taint& taint : taints) {
    if (taint.key.empty()) continue;
    if (taint.effect != "NoSchedule" && taint.effect != "PreferNoSchedule" &&
        taint.effect != "NoExecute") {
      continue;
    }
    kube::Toleration& t = out.emplace_back();
    t.key = taint.key;
    t.effect = taint.effect;
    if (taint.value.empty()) {
      t.operator_ = "Exists";
    } else {
      t.operator_ = "Equal";
      t.value = taint.value;
    }
  }
  return out;
}

std::vector<kube::Toleration> Dirsmith::tolerationsForNode(const kube::Node& node) {
  if (!node.taintsError.empty()) {
    LOG_WARNING("could not read the taints of node %s, the helper pod gets no tolerations: %s",
                node.metadata.name, node.taintsError);
    return {};
  }
  return tolerationsFor(node.spec.taints);
}

std::vector<kube::Toleration> Dirsmith::tolerationsForNode(
    const std::string& node, const Result<std::shared_ptr<const kube::Node>>& got) const {
  if (!got.ok()) {
    LOG_WARNING("could not read node %s, the helper pod gets no tolerations: %s", node,
                got.error());
    return {};
  }
  return tolerationsForNode(**got);
}

kube::Pod Dirsmith::helperPod(const std::string& node, const std::vector<std::string>& command,
                              const std::vector<kube::Toleration>& tolerations,
                              const std::string& baseDir) const {
  kube::Pod pod;
  // The API server appends a random suffix; with an empty node the prefix ends in "--".
  pod.metadata.generateName = format("dirsmith-%s-", node);
  pod.metadata.labels.emplace(std::string(kManagedByLabel), identity);
  pod.spec.restartPolicy = "Never";
  if (!node.empty()) pod.spec.nodeSelector.emplace(std::string(kHostnameKey), node);
  // Tolerations only ever go with the selector: an unpinned pod tolerating a node's taints could
  // land on any node with those taints.
  if (!node.empty()) pod.spec.tolerations = tolerations;

  kube::Container container;
  container.name = "busybox";
  container.image = busyboxImage;
  container.command = command;
  container.volumeMounts.push_back({std::string(kHelperVolumeName), baseDir});
  container.runAsUser = 0;
  container.resources.limits = {{"cpu", "1"}, {"memory", "16Mi"}};
  pod.spec.containers.push_back(std::move(container));

  pod.spec.volumes.push_back({std::string(kHelperVolumeName),
                              kube::HostPathVolumeSource{baseDir, std::string(kHostPathType)}});
  return pod;
}

Dirsmith::RunResult Dirsmith::runOnNode(const Context& ctx, const std::string& node,
                                        const std::vector<std::string>& command) const {
  return runOnNode(ctx, node, command, {}, pvDir);
}

Dirsmith::RunResult Dirsmith::runOnNode(const Context& ctx, const std::string& node,
                                        const std::vector<std::string>& command,
                                        const std::vector<kube::Toleration>& tolerations,
                                        const std::string& baseDir) const {
  auto created = pods->Create(ctx, helperPod(node, command, tolerations, baseDir),
                              kube::CreateOptions{true});
  if (!created.ok()) return {nullptr, errorf("failed to create pod: %w", created.error())};
  const std::string name = (*created)->metadata.name;

  const kube::DeleteOptions deleteNow{int64_t{0}};
  auto deletePod = [&] {
    Error err = pods->Delete(ctx, name, deleteNow);
    if (err) LOG_WARNING("failed to delete pod %s: %s", name, err);
  };

  std::shared_ptr<const kube::Pod> last = *created;
  bool reportedUnschedulable = false;
  for (int i = 0; i < kPodPollCount; ++i) {
    // Sleep first: the first read comes one interval after the create. The waits do not watch the
    // context; each pod client call gets it.
    clock_.sleep(kPodPollInterval);
    VLOG(1, "(retry %d) waiting for pod: %s", i, name);
    PodClient::GetResult got = pods->Get(ctx, name);
    last = got.pod ? std::move(got.pod) : std::make_shared<const kube::Pod>();
    if (got.error) {
      LOG_ERROR("failed to get pod: %s: %s", name, got.error);
      continue;
    }
    const std::string& phase = last->status.phase;
    if (phase == "Failed") {
      LOG_INFO("pod failed: %s", name);
      deletePod();
      return {last, errorf("pod failed: %s", name)};
    }
    if (phase == "Succeeded") {
      LOG_INFO("pod completed: %s", name);
      deletePod();
      return {last, Error()};
    }
    if (!reportedUnschedulable) {
      // A pod the scheduler cannot place would otherwise wait out every poll in silence; the
      // scheduler's message says why (a taint, a missing node, too few resources).
      for (const kube::PodCondition& c : last->status.conditions) {
        if (c.type == "PodScheduled" && c.status == "False" && c.reason == "Unschedulable") {
          LOG_WARNING("helper pod %s cannot be scheduled: %s", name, c.message);
          reportedUnschedulable = true;
          break;
        }
      }
    }
    VLOG(1, "(retry %d) pod %s: %s", i, name, phase);
  }
  return {last, Error()};
}

}  // namespace ds::dirsmith
