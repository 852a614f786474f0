// The taint-to-toleration mapping of helper pods pinned to a node.
#include <gtest/gtest.h>

#include "dirsmith/provisioner.h"

namespace ds::dirsmith {
namespace {

std::string show(const std::vector<kube::Toleration>& ts) {
  std::string out;
  for (const auto& t : ts) {
    out += "{" + t.key + " " + t.operator_ + " " + t.value + " " + t.effect + "}";
  }
  return out;
}

TEST(TolerationsTest, EachTaintOfTheNodeGetsItsOwnExactToleration) {
  struct Case {
    std::string label;
    std::vector<kube::Taint> taints;
    std::string want;  // show() of the tolerations
  } cases[] = {
      {"untainted", {}, ""},
      {"key and value", {{"dedicated", "gpu", "NoSchedule"}}, "{dedicated Equal gpu NoSchedule}"},
      {"no value: Exists",
       {{"node.kubernetes.io/disk-pressure", "", "NoSchedule"}},
       "{node.kubernetes.io/disk-pressure Exists  NoSchedule}"},
      {"PreferNoSchedule", {{"spot", "yes", "PreferNoSchedule"}}, "{spot Equal yes PreferNoSchedule}"},
      {"NoExecute",
       {{"node.kubernetes.io/unreachable", "", "NoExecute"}},
       "{node.kubernetes.io/unreachable Exists  NoExecute}"},
      {"same key, two effects, order kept",
       {{"dedicated", "gpu", "NoExecute"}, {"dedicated", "gpu", "NoSchedule"},
        {"node-role.kubernetes.io/control-plane", "", "NoSchedule"}},
       "{dedicated Equal gpu NoExecute}{dedicated Equal gpu NoSchedule}"
       "{node-role.kubernetes.io/control-plane Exists  NoSchedule}"},
      // Shapes an API server refuses on a node; a toleration for them would be refused on the
      // pod, or (an empty effect) tolerate more than the node's taint.
      {"unknown effect", {{"a", "b", "Sometimes"}, {"c", "", "NoSchedule"}}, "{c Exists  NoSchedule}"},
      {"empty effect", {{"a", "b", ""}}, ""},
      {"empty key", {{"", "b", "NoSchedule"}}, ""},
      {"effect differs in case", {{"a", "b", "noschedule"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(show(tolerationsFor(c.taints)), c.want);
  }
}

}  // namespace
}  // namespace ds::dirsmith
