// The outcome of a helper pod's wait, judged on one pod status, as any way of waiting uses it.
#include "dirsmith/helper_pod_status.h"

#include <gtest/gtest.h>

#include "kube/objects/errors.h"

namespace ds::dirsmith {
namespace {

// Each row builds one pod status by hand and compares the whole error text, so a change of wording
// in helperPodOutcome must be made here too. The rows also pin the precedence of the explanations:
// a failed read, then a waiting container, then the scheduler, then the phase.
TEST(HelperPodOutcomeTest, SaysWhyFromTheLastStatus) {
  using Statuses = std::vector<kube::ContainerStatus>;
  using Conditions = std::vector<kube::PodCondition>;
  struct Case {
    std::string label;
    std::string phase;
    Statuses containers;
    Conditions conditions;
    // A default Error() means the last read succeeded; a set one makes helperPodOutcome ignore the
    // pod's status.
    Error readError;
    HelperPodEnd end;
    // Empty only in the success row, where the outcome carries no error and its message is
    // expected to be empty.
    std::string error;
  } cases[] = {
      {"succeeded", "Succeeded", {}, {}, Error(), HelperPodEnd::kSucceeded, ""},
      {"failed", "Failed", {}, {}, Error(), HelperPodEnd::kFailed, "pod failed: p"},
      {"last read failed, whatever the empty pod says",
       "",
       {},
       {},
       kube::makeStatusError(503, "ServiceUnavailable", "later"),
       HelperPodEnd::kUnfinished,
       "helper pod p did not end within 3 polls: its last read failed: later"},
      {"a waiting container before the scheduler's word",
       "Pending",
       {{"busybox", "ErrImagePull", "401 Unauthorized"}},
       {{"PodScheduled", "True", "", ""}},
       Error(),
       HelperPodEnd::kUnfinished,
       "helper pod p did not end within 3 polls: container busybox is waiting: ErrImagePull: 401 "
       "Unauthorized"},
      {"a reason without a message",
       "Pending",
       {{"busybox", "ContainerCreating", ""}},
       {},
       Error(),
       HelperPodEnd::kUnfinished,
       "helper pod p did not end within 3 polls: container busybox is waiting: ContainerCreating"},
      {"a hopeless container outweighs one on its way",
       "Pending",
       {{"init", "PodInitializing", ""}, {"busybox", "InvalidImageName", "bad name"}},
       {},
       Error(),
       HelperPodEnd::kUnfinished,
       "helper pod p cannot start: container busybox is waiting: InvalidImageName: bad name"},
      {"not scheduled",
       "Pending",
       {},
       {{"PodScheduled", "False", "Unschedulable", "0/1 nodes are available: 1 Insufficient cpu."}},
       Error(),
       HelperPodEnd::kUnfinished,
       "helper pod p did not end within 3 polls: not scheduled: Unschedulable: 0/1 nodes are "
       "available: 1 Insufficient cpu."},
      {"running",
       "Running",
       {},
       {},
       Error(),
       HelperPodEnd::kUnfinished,
       "helper pod p did not end within 3 polls: phase Running"},
      {"no phase",
       "",
       {},
       {},
       Error(),
       HelperPodEnd::kUnfinished,
       "helper pod p did not end within 3 polls: no phase reported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    kube::Pod pod;
    pod.status.phase = c.phase;
    pod.status.containerStatuses = c.containers;
    pod.status.conditions = c.conditions;
    // Nothing is polled here: the last argument is only text pasted into the error. The hopeless
    // row expects a message without it, because that wait is cut short rather than run out.
    HelperPodOutcome got = helperPodOutcome("p", pod, c.readError, "within 3 polls");
    EXPECT_EQ(got.end, c.end);
    EXPECT_EQ(got.error.message(), c.error);
  }
}

// Covers the return value of observe, which tells the waiting code whether to stop; the warnings
// it logs are not checked. ImagePullBackOff must not end the wait, since a later pull may still
// succeed, and phase Unknown is not final either.
TEST(HelperPodStatusReporterTest, EndsTheWaitOnAFinalPhaseOrAHopelessReason) {
  struct Case {
    std::string phase, reason;
    bool ends;
  } cases[] = {
      {"Succeeded", "", true},
      {"Failed", "", true},
      {"Pending", "ErrImageNeverPull", true},
      {"Pending", "InvalidImageName", true},
      {"Pending", "ImagePullBackOff", false},
      {"Running", "", false},
      {"Unknown", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase + " " + c.reason);
    kube::Pod pod;
    pod.status.phase = c.phase;
    // With no reason the container list stays empty, so the phase alone decides the result.
    if (!c.reason.empty()) pod.status.containerStatuses = {{"busybox", c.reason, ""}};
    // A reporter remembers which reasons it has logged, so each row gets a new one and starts with
    // nothing reported.
    HelperPodStatusReporter reporter("p");
    EXPECT_EQ(reporter.observe(pod), c.ends);
  }
}

}  // namespace
}  // namespace ds::dirsmith
