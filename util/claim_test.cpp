/*
 * Table-driven checks of the claim helpers: each row fills in the optional fields of a fresh claim
 * and compares the helper's result with the expected one.
 */
#include "util/claim.h"

#include <gtest/gtest.h>

#include <optional>

namespace ds::util {
namespace {

TEST(GetPersistentVolumeClaimClassTest, AnnotationWinsEvenWhenEmpty) {
  struct Case {
    const char* name;
    std::optional<std::string> annotation;
    std::optional<std::string> specClass;
    std::string want;
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, ""},
      {"spec only", std::nullopt, "fast", "fast"},
      {"annotation only", "slow", std::nullopt, "slow"},
      {"annotation wins", "slow", "fast", "slow"},
      {"empty annotation wins", "", "fast", ""},
      {"empty spec", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    kube::PersistentVolumeClaim claim;
    // Set only when the row has a value, so that a missing annotation and an empty one stay
    // distinct cases.
    if (c.annotation) claim.metadata.annotations.set(kBetaStorageClassAnnotation, *c.annotation);
    claim.spec.storageClassName = c.specClass;
    // EXPECT_EQ lets the remaining rows run after a failure, and the row name tells which one
    // failed.
    EXPECT_EQ(GetPersistentVolumeClaimClass(claim), c.want) << c.name;
  }
}

TEST(CheckPersistentVolumeClaimModeBlockTest, OnlyExactBlock) {
  struct Case {
    std::optional<std::string> mode;
    bool want;
  };
  // Lower-case "block" pins the comparison as case-sensitive.
  const Case cases[] = {
      {std::nullopt, false}, {"Filesystem", false}, {"block", false}, {"Block", true}, {"", false}};
  for (const auto& c : cases) {
    kube::PersistentVolumeClaim claim;
    claim.spec.volumeMode = c.mode;
    EXPECT_EQ(CheckPersistentVolumeClaimModeBlock(claim), c.want) << c.mode.value_or("<unset>");
  }
}

}  // namespace
}  // namespace ds::util
