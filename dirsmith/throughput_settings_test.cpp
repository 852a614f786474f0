// The opt-in throughput settings: what each accepted value gives, and that every refused value is
// refused with a line that names its variable.
#include "dirsmith/throughput_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace ds::dirsmith {
namespace {

using ::testing::HasSubstr;

// Runs the reader against a map in place of the process environment; a name missing from the map
// reads as "", just as an unset variable does.
Result<ThroughputSettings> read(const std::map<std::string, std::string>& env) {
  return readThroughputSettings([&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
}

// The four variables, in the order WORKER_THREADS, KUBE_API_QPS, KUBE_API_BURST, HELPER_POD_WAIT.
std::map<std::string, std::string> envOf(const char* workerThreads, const char* apiQps,
                                         const char* apiBurst, const char* helperPodWait) {
  return {{"WORKER_THREADS", workerThreads},
          {"KUBE_API_QPS", apiQps},
          {"KUBE_API_BURST", apiBurst},
          {"HELPER_POD_WAIT", helperPodWait}};
}

// An environment that is accepted, the settings it gives and their start-up line after
// "Throughput settings: ".
struct AcceptedCase {
  std::map<std::string, std::string> env;
  // Compared field by field, so a new setting needs its own check in expectAccepted.
  ThroughputSettings want;
  std::string described;
};

void expectAccepted(const AcceptedCase& c) {
  // The expected line doubles as the label that tells which case failed.
  SCOPED_TRACE(c.described);
  auto s = read(c.env);
  // A failed ASSERT leaves this function, so the `s->` reads below are reached only when `s` holds
  // settings.
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->workerThreads, c.want.workerThreads);
  // Exact comparison of doubles works here because 5, 2.5 and 1000 all have exact binary forms.
  EXPECT_EQ(s->apiQps, c.want.apiQps);
  EXPECT_EQ(s->apiBurst, c.want.apiBurst);
  EXPECT_EQ(s->helperPodWait, c.want.helperPodWait);
  EXPECT_EQ(describe(*s), "Throughput settings: " + c.described);
}

TEST(ThroughputSettings, UnsetOrEmptyKeepsTheDefaults) {
  // The numbers are written out instead of taken from a default-built struct, so changing a
  // default in the header fails this test.
  const ThroughputSettings defaults{4, 5, 10, HelperPodWait::kPoll};
  const std::string described =
      "WORKER_THREADS=4 KUBE_API_QPS=5 KUBE_API_BURST=10 HELPER_POD_WAIT=poll";
  // The first case has no variables at all; the second has all four present but empty.
  const AcceptedCase cases[] = {
      {{}, defaults, described},
      {envOf("", "", "", ""), defaults, described},
  };
  for (const auto& c : cases) expectAccepted(c);
}

TEST(ThroughputSettings, AcceptedValues) {
  // Both ends of the whole-number ranges are accepted: 1 and 64 workers, bursts of 1 and 1000. The
  // rate of 1000 shows that its upper limit is inclusive too.
  const AcceptedCase cases[] = {
      {envOf("64", "2.5", "1", "watch"), {64, 2.5, 1, HelperPodWait::kWatch},
       "WORKER_THREADS=64 KUBE_API_QPS=2.5 KUBE_API_BURST=1 HELPER_POD_WAIT=watch"},
      {envOf("1", "1000", "1000", "poll"), {1, 1000, 1000, HelperPodWait::kPoll},
       "WORKER_THREADS=1 KUBE_API_QPS=1000 KUBE_API_BURST=1000 HELPER_POD_WAIT=poll"},
  };
  for (const auto& c : cases) expectAccepted(c);
}

TEST(ThroughputSettings, RefusedValuesNameTheirVariable) {
  struct Case {
    const char* variable;
    const char* value;
    // Must match the words that directly follow "must be " in the message; for KUBE_API_QPS it
    // stops before "(requests a second)".
    const char* allowed;
  };
  // Some rows fail on range (0, 65, 1001, 1000.5), others on form. "1e2" would be 100, well within
  // range, but its 'e' is neither digit nor dot. The long run of nines is refused for its length
  // before any conversion.
  const Case cases[] = {
      {"WORKER_THREADS", "0", "a whole number from 1 to 64"},
      {"WORKER_THREADS", "65", "a whole number from 1 to 64"},
      {"WORKER_THREADS", "-4", "a whole number from 1 to 64"},
      {"WORKER_THREADS", "+4", "a whole number from 1 to 64"},
      {"WORKER_THREADS", " 4", "a whole number from 1 to 64"},
      {"WORKER_THREADS", "4x", "a whole number from 1 to 64"},
      {"WORKER_THREADS", "99999999999999999999", "a whole number from 1 to 64"},
      {"KUBE_API_QPS", "0", "a decimal number above 0 and at most 1000"},
      {"KUBE_API_QPS", "0.0", "a decimal number above 0 and at most 1000"},
      {"KUBE_API_QPS", "1000.5", "a decimal number above 0 and at most 1000"},
      {"KUBE_API_QPS", "-5", "a decimal number above 0 and at most 1000"},
      {"KUBE_API_QPS", "1e2", "a decimal number above 0 and at most 1000"},
      {"KUBE_API_QPS", "nan", "a decimal number above 0 and at most 1000"},
      {"KUBE_API_QPS", "inf", "a decimal number above 0 and at most 1000"},
      {"KUBE_API_QPS", "5.", "a decimal number above 0 and at most 1000"},
      {"KUBE_API_QPS", "1.2.3", "a decimal number above 0 and at most 1000"},
      {"KUBE_API_BURST", "0", "a whole number from 1 to 1000"},
      {"KUBE_API_BURST", "1001", "a whole number from 1 to 1000"},
      {"KUBE_API_BURST", "2.5", "a whole number from 1 to 1000"},
      {"HELPER_POD_WAIT", "Watch", "\"poll\" or \"watch\""},
      {"HELPER_POD_WAIT", "watch ", "\"poll\" or \"watch\""},
      {"HELPER_POD_WAIT", "informer", "\"poll\" or \"watch\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    // Only the variable under test is set, so the error cannot come from another one.
    auto s = read({{c.variable, c.value}});
    // Ends the whole test at the first value wrongly accepted, since there is then no error to
    // read; later rows do not run.
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(),
                HasSubstr(std::string("env variable ") + c.variable + " must be " + c.allowed));
    // The closing quote is part of the match, so the trailing space of "watch " must appear in the
    // message unchanged.
    EXPECT_THAT(s.error().message(), HasSubstr(std::string("got \"") + c.value + "\""));
  }
}

}  // namespace
}  // namespace ds::dirsmith
