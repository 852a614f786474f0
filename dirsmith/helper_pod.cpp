// Helper pods: one command on one node in a short-lived BusyBox pod that mounts the base directory
// of the host at the same path, awaited until it ends (dirsmith/pod_end_waiter.h: polled every
// kPodPollInterval, or watched).
//
// A pod that has not ended when the wait runs out is a failure, and is deleted: its command may
// never have run (an image that cannot be pulled, a pod nobody schedules), and a pod left behind
// could still run it later, after the attempt was given up.
//
// A pinned helper pod tolerates exactly the taints of its node: the node is where the volume's
// consumer runs (or ran), a tainted node is a normal place for it, and a pod held back by a taint
// would never run there. Tolerating only that node's own taints grants the pod nothing beyond the
// one node its selector already allows.
#include <utility>

#include "base/format.h"
#include "dirsmith/provisioner.h"
#include "kube/objects/errors.h"
#include "logging/log.h"

namespace ds::dirsmith {
namespace {

// A create refused by Pod Security admission: the server's 403 says the pod "violates PodSecurity".
bool isPodSecurityRefusal(const Error& err) {
  return kube::isForbidden(err) && err.message().find("violates PodSecurity") != std::string::npos;
}

}  // namespace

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
  addClusterFit(pod);
  return pod;
}

void Dirsmith::addClusterFit(kube::Pod& pod) const {
  for (const std::string& secret : imagePullSecrets) pod.spec.imagePullSecrets.push_back({secret});
  for (kube::Container& container : pod.spec.containers) {
    container.resources.requests = {{"cpu", std::string(kHelperCpuRequest)},
                                    {"memory", std::string(kHelperMemoryRequest)}};
    if (!seLinuxType.empty()) container.seLinuxType = seLinuxType;
  }
}

Dirsmith::RunResult Dirsmith::endWait(const Context& ctx, const std::string& name,
                                      std::shared_ptr<const kube::Pod> last,
                                      HelperPodOutcome outcome) const {
  switch (outcome.end) {
    case HelperPodEnd::kSucceeded:
      LOG_INFO("pod completed: %s", name);
      break;
    case HelperPodEnd::kFailed:
      LOG_INFO("pod failed: %s", name);
      break;
    case HelperPodEnd::kUnfinished:
      LOG_WARNING("%s", outcome.error);
      break;
  }
  Error err = pods->Delete(ctx, name, kube::DeleteOptions{int64_t{0}});
  if (err) LOG_WARNING("failed to delete pod %s: %s", name, err);
  return {std::move(last), std::move(outcome.error), outcome.end == HelperPodEnd::kUnfinished};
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
  if (!created.ok()) {
    if (isPodSecurityRefusal(created.error())) {
      return {nullptr,
              errorf("failed to create pod: %w (label namespace %s with %s=privileged to admit "
                     "helper pods)",
                     created.error(), helperNamespace_, kPodSecurityEnforceLabel)};
    }
    return {nullptr, errorf("failed to create pod: %w", created.error())};
  }
  const std::string name = (*created)->metadata.name;

  HelperPodStatusReporter reporter(name);
  const PodEndWaiter::LastRead last = podEndWaiter_->waitForEnd(
      ctx, name, *created, [&](const kube::Pod& pod) { return reporter.observe(pod); });
  return endWait(ctx, name, last.pod,
                 helperPodOutcome(name, *last.pod, last.lastReadError,
                                  format("within %d polls", podPollCount_)));
}

}  // namespace ds::dirsmith
