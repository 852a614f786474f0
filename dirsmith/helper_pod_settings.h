// The settings of the helper pods read from the environment besides the image: pull secrets, an
// SELinux type, and (for tests only) a shorter wait.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace ds::dirsmith {

inline constexpr const char* kImagePullSecretsEnv = "HELPER_IMAGE_PULL_SECRETS";
inline constexpr const char* kSeLinuxTypeEnv = "HELPER_SELINUX_TYPE";
// For tests only: "<polls>,<milliseconds>" replaces the helper pods' 100 polls of 5 seconds, so
// that a test can watch a wait run out. Not meant for clusters.
inline constexpr const char* kTestPodPollsEnv = "DIRSMITH_TEST_POD_POLLS";

// Whether `name` is a valid Secret name (an RFC 1123 subdomain: at most 253 characters, labels
// of lower-case letters, digits and '-' joined by '.', each label starting and ending with a
// letter or digit); empty when it is, else why not.
std::string secretNameProblem(std::string_view name);
// HELPER_IMAGE_PULL_SECRETS: Secret names separated by commas, in order; empty text gives none.
// An empty entry or a name that is not a valid Secret name is an error naming it.
Result<std::vector<std::string>> parseImagePullSecrets(std::string_view text);
// Whether `type` is an SELinux type name (a letter, then letters, digits and '_', at most 255
// characters, e.g. "spc_t"); empty when it is, else why not.
std::string seLinuxTypeProblem(std::string_view type);

struct PodPolls {
  int count;
  Duration interval;
};
// DIRSMITH_TEST_POD_POLLS: "<polls>,<milliseconds>", polls from 1 to 10000, milliseconds from 1
// to 60000.
Result<PodPolls> parseTestPodPolls(std::string_view text);

}  // namespace ds::dirsmith
