#include "dirsmith/helper_pod_status.h"

#include "base/format.h"
#include "logging/log.h"

namespace ds::dirsmith {

bool isHopelessWaitingReason(std::string_view reason) {
  return reason == "InvalidImageName" || reason == "ErrImageNeverPull";
}

namespace {

// The normal waiting reasons of a container on its way to running.
bool isStartingReason(std::string_view reason) {
  return reason == "ContainerCreating" || reason == "PodInitializing";
}

// "<reason>: <message>", or the reason alone when there is no message.
std::string reasonText(std::string_view reason, std::string_view message) {
  return message.empty() ? std::string(reason) : format("%s: %s", reason, message);
}

// The container whose wait explains the pod's best: one that waits in vain, else the first that
// waits at all.
const kube::ContainerStatus* firstWaiting(const kube::Pod& pod) {
  const kube::ContainerStatus* first = nullptr;
  for (const kube::ContainerStatus& c : pod.status.containerStatuses) {
    if (isHopelessWaitingReason(c.waitingReason)) return &c;
    if (!first && !c.waitingReason.empty()) first = &c;
  }
  return first;
}

const kube::PodCondition* notScheduled(const kube::Pod& pod) {
  for (const kube::PodCondition& c : pod.status.conditions) {
    if (c.type == "PodScheduled" && c.status == "False") return &c;
  }
  return nullptr;
}

}  // namespace

bool HelperPodStatusReporter::observe(const kube::Pod& pod) {
  const std::string& phase = pod.status.phase;
  if (phase == "Succeeded" || phase == "Failed") return true;
  bool hopeless = false;
  for (const kube::ContainerStatus& c : pod.status.containerStatuses) {
    const std::string& reason = c.waitingReason;
    if (reason.empty() || isStartingReason(reason)) continue;
    hopeless = hopeless || isHopelessWaitingReason(reason);
    // ErrImagePull and ImagePullBackOff alternate while a pull keeps failing: each is said once.
    if (reportedReasons_.insert(reason).second) {
      LOG_WARNING("helper pod %s: container %s is waiting: %s", podName_, c.name,
                  reasonText(reason, c.waitingMessage));
    }
  }
  if (!reportedUnschedulable_) {
    // A pod the scheduler cannot place would otherwise wait out every poll in silence; the
    // scheduler's message says why (a taint, a missing node, too few resources).
    const kube::PodCondition* c = notScheduled(pod);
    if (c && c->reason == "Unschedulable") {
      LOG_WARNING("helper pod %s cannot be scheduled: %s", podName_, c->message);
      reportedUnschedulable_ = true;
    }
  }
  return hopeless;
}

HelperPodOutcome helperPodOutcome(std::string_view name, const kube::Pod& last,
                                  const Error& lastReadError, std::string_view waited) {
  if (!lastReadError) {
    if (last.status.phase == "Succeeded") return {HelperPodEnd::kSucceeded, Error()};
    if (last.status.phase == "Failed") {
      return {HelperPodEnd::kFailed, newError(format("pod failed: %s", name))};
    }
  }
  std::string why;
  if (lastReadError) {
    why = format("its last read failed: %s", lastReadError.message());
  } else if (const kube::ContainerStatus* c = firstWaiting(last)) {
    why = format("container %s is waiting: %s", c->name,
                 reasonText(c->waitingReason, c->waitingMessage));
    if (isHopelessWaitingReason(c->waitingReason)) {
      return {HelperPodEnd::kUnfinished,
              newError(format("helper pod %s cannot start: %s", name, why))};
    }
  } else if (const kube::PodCondition* c = notScheduled(last)) {
    why = format("not scheduled: %s", reasonText(c->reason, c->message));
  } else if (last.status.phase.empty()) {
    why = "no phase reported";
  } else {
    why = format("phase %s", last.status.phase);
  }
  return {HelperPodEnd::kUnfinished,
          newError(format("helper pod %s did not end %s: %s", name, waited, why))};
}

}  // namespace ds::dirsmith
