#include "base/sys.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <map>
#include <string>

namespace ds {
namespace {

// The build's architecture name agrees with what the kernel reports for the machine, mapped to
// the names Kubernetes uses. Machines outside the table are skipped.
TEST(PlatformArchitectureTest, MatchesTheMachine) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  const std::map<std::string, std::string> kubeNames = {
      {"x86_64", "amd64"}, {"aarch64", "arm64"},   {"arm64", "arm64"}, {"armv7l", "arm"},
      {"i686", "386"},     {"ppc64le", "ppc64le"}, {"s390x", "s390x"}, {"riscv64", "riscv64"}};
  auto it = kubeNames.find(u.machine);
  if (it == kubeNames.end()) GTEST_SKIP() << "machine " << u.machine << " not in the table";
  EXPECT_EQ(platformArchitecture(), it->second);
}

}  // namespace
}  // namespace ds
