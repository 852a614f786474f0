// What a helper pod's status says while dirsmith waits for it, and what the wait came to. Both work
// on one pod status at a time, so any way of waiting (reads at intervals, a watch) shares them.
//
// Thread-safety: HelperPodStatusReporter belongs to the one wait that made it; the functions are
// pure.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kube/objects/objects.h"

namespace ds::dirsmith {

// Whether a container waiting for `reason` can never start by waiting longer: an image name the
// runtime cannot parse, or an image that the pull policy forbids to pull and that is not there.
bool isHopelessWaitingReason(std::string_view reason);

// Turns the status reports of one helper pod into warnings an operator can act on: one per
// distinct container waiting reason (the normal ContainerCreating and PodInitializing aside), with
// the reason and message, and one while the scheduler cannot place the pod, with its message.
class HelperPodStatusReporter {
 public:
  explicit HelperPodStatusReporter(std::string podName) : podName_(std::move(podName)) {}

  // Logs what is new in `pod`'s status. Returns whether the wait may end with this status: the
  // pod reached a final phase, or a container waits for a reason no wait can mend.
  bool observe(const kube::Pod& pod);

 private:
  const std::string podName_;
  bool reportedUnschedulable_ = false;
  std::set<std::string, std::less<>> reportedReasons_;
};

// How a helper pod's wait ended.
enum class HelperPodEnd {
  kSucceeded,   // phase Succeeded: the command ran and exited 0
  kFailed,      // phase Failed: the command ran and failed (or could not run)
  kUnfinished,  // neither: the command may never have run (image pull, scheduling, a stuck run)
};

struct HelperPodOutcome {
  HelperPodEnd end = HelperPodEnd::kUnfinished;
  Error error;  // none for kSucceeded
};

// The outcome of the wait for helper pod `name`, judged on the pod as last read when the wait
// ended; `lastReadError` is set when that read failed (the pod is then an empty one). Phase
// Succeeded: no error; Failed: "pod failed: <name>". Otherwise an error says why, from the status:
// a container's waiting reason and message, else the scheduler's PodScheduled=False message, else
// the phase; `waited` describes the wait that ran out ("within 100 polls") and is not used for a
// container that waits for a hopeless reason, which ends the wait at once.
HelperPodOutcome helperPodOutcome(std::string_view name, const kube::Pod& last,
                                  const Error& lastReadError, std::string_view waited);

}  // namespace ds::dirsmith
