// The program's start-up failures, seen from outside: the built dirsmith binary runs in a child
// process with an environment of the test's choosing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/run_program.h"

namespace {

using ::testing::HasSubstr;

// Runs the binary with exactly `env` as its environment and `args` after the program name.
ds::testing::ProgramRun runDirsmith(const std::vector<std::string>& env,
                    const std::vector<std::string>& args = {}) {
  return ds::testing::runProgram(DIRSMITH_BINARY, args, env);
}

// Writes dir/kubeconfig, a usable configuration for a server nothing listens on, and returns its
// path.
std::string writeUsableKubeconfig(const std::string& dir) {
  const std::string kubeconfig = dir + "/kubeconfig";
  std::ofstream(kubeconfig) << "current-context: c\n"
                               "contexts: [{name: c, context: {cluster: k, user: u}}]\n"
                               "clusters: [{name: k, cluster: {server: 'https://127.0.0.1:1'}}]\n"
                               "users: [{name: u, user: {token: t}}]\n";
  return kubeconfig;
}

TEST(StartupTest, FatalConfigurationAndClientFailures) {
  const std::string dir = std::filesystem::temp_directory_path() / ("dirsmith-startup-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string badCa = dir + "/bad-ca.kubeconfig";
  std::ofstream(badCa) << "current-context: c\n"
                          "contexts: [{name: c, context: {cluster: k, user: u}}]\n"
                          "clusters: [{name: k, cluster: {server: 'https://127.0.0.1:1', "
                          "certificate-authority: missing-ca.crt}}]\n"
                          "users: [{name: u, user: {token: t}}]\n";
  const std::string splitToken = dir + "/split-token.kubeconfig";
  std::ofstream(splitToken) << "current-context: c\n"
                               "contexts: [{name: c, context: {cluster: k, user: u}}]\n"
                               "clusters: [{name: k, cluster: {server: 'https://127.0.0.1:1'}}]\n"
                               "users: [{name: u, user: {token: \"ab\\r\\ncd\"}}]\n";
  const std::string nested = dir + "/nested.kubeconfig";
  std::ofstream(nested) << "a: " << std::string(2'000'000, '[') << std::string(2'000'000, ']');
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"token with a control character",
       {"KUBECONFIG=" + splitToken},
       "Failed to create config: error loading config file \"" + splitToken +
           "\": invalid configuration: user \"u\": its token holds a control character (byte 0xd)"},
      {"kubeconfig nested too deep",
       {"KUBECONFIG=" + nested},
       "Failed to create config: error loading config file \"" + nested +
           "\": yaml: more than 1000 \"[\" and \"{\" (line 1)"},
      {"missing kubeconfig file",
       {"KUBECONFIG=" + dir + "/nope"},
       "Failed to create config: error loading config file \"" + dir + "/nope\": open " + dir +
           "/nope: No such file or directory"},
      {"no kubeconfig and not in a cluster",
       {"KUBECONFIG="},
       "Failed to create config: unable to load in-cluster configuration, "
       "KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined"},
      {"KUBECONFIG unset, one service variable",
       {"KUBERNETES_SERVICE_HOST=10.0.0.1"},
       "Failed to create config: unable to load in-cluster configuration"},
      {"client cannot be built",
       {"KUBECONFIG=" + badCa},
       "Failed to create client: reading certificate authority: open " + dir + "/missing-ca.crt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = c.env;
    env.push_back("TMPDIR=" + dir);
    ds::testing::ProgramRun out = runDirsmith(env);
    EXPECT_EQ(out.exitStatus, 255);
    EXPECT_THAT(out.stderrText, HasSubstr(c.want));
    // The fatal line carries the F severity header.
    EXPECT_THAT(out.stderrText, ::testing::ContainsRegex("F[0-9]{4} [0-9:.]+ +[0-9]+ main.cpp:[0-9]+\\] Failed to create"));
  }
  std::filesystem::remove_all(dir);
}

// A value of a setting, and the reason its fatal line gives.
struct FatalCase {
  std::string value, reason;
};

// Starts the binary with a usable configuration (nothing is contacted before the controller runs),
// a complete provisioner environment and `variable` set to each case's value in turn, so that only
// that value can stop the start: each stops it with the fatal line "env variable <variable> must
// be <rule>: ..." that holds the case's reason.
void expectFatalSetting(const std::string& variable, const std::string& rule,
                        const std::vector<FatalCase>& cases) {
  const std::string dir = std::filesystem::temp_directory_path() /
                          ("dirsmith-startup-" + variable + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string kubeconfig = writeUsableKubeconfig(dir);
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(variable + "=" + c.value);
    ds::testing::ProgramRun out =
        runDirsmith({"TMPDIR=" + dir, "KUBECONFIG=" + kubeconfig, "NAMESPACE=dirsmith",
                     "NODE_NAME=node-a", "PV_DIR=/var/lib/dirsmith", variable + "=" + c.value});
    EXPECT_EQ(out.exitStatus, 255);
    EXPECT_THAT(out.stderrText, ::testing::ContainsRegex(
                                    "F[0-9]{4} [0-9:.]+ +[0-9]+ main.cpp:[0-9]+\\] env variable " +
                                    variable + " must be " + rule + ": "));
    EXPECT_THAT(out.stderrText, HasSubstr(c.reason));
  }
  std::filesystem::remove_all(dir);
}

TEST(StartupTest, MalformedMetricsAddressIsFatal) {
  expectFatalSetting("METRICS_ADDRESS", "empty or host:port",
                     {{"8080", "\"8080\": missing \":port\""},
                      {"0.0.0.0:70000", "\"0.0.0.0:70000\": port 70000 is out of range 1-65535"},
                      {"::1:8080", "must be an IPv6 address in square brackets"}});
}

// The opt-in throughput settings are checked before the cluster is contacted; a bad value stops the
// start with a fatal line naming its variable. Valid ones are logged once, in one line.
TEST(StartupTest, ThroughputSettingsAreCheckedAndLogged) {
  const std::string dir = std::filesystem::temp_directory_path() /
                          ("dirsmith-startup-throughput-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    std::string setting, fatal;
  };
  for (const Case& c :
       {Case{"WORKER_THREADS=0", "env variable WORKER_THREADS must be a whole number from 1 to 64, got \"0\""},
        Case{"KUBE_API_QPS=fast", "env variable KUBE_API_QPS must be a decimal number above 0"},
        Case{"KUBE_API_BURST=0", "env variable KUBE_API_BURST must be a whole number from 1 to 1000"},
        Case{"HELPER_POD_WAIT=push", "env variable HELPER_POD_WAIT must be \"poll\" or \"watch\", got \"push\""}}) {
    SCOPED_TRACE(c.setting);
    ds::testing::ProgramRun out =
        runDirsmith({"TMPDIR=" + dir, "KUBECONFIG=" + dir + "/nope", c.setting});
    EXPECT_EQ(out.exitStatus, 255);
    EXPECT_THAT(out.stderrText, ::testing::ContainsRegex("F[0-9]{4} [0-9:.]+ +[0-9]+ main.cpp:[0-9]+\\] env variable "));
    EXPECT_THAT(out.stderrText, HasSubstr(c.fatal));
    EXPECT_THAT(out.stderrText, ::testing::Not(HasSubstr("Failed to create config")));
  }
  // Valid settings pass, are logged, and the start goes on to the cluster connection.
  ds::testing::ProgramRun out =
      runDirsmith({"TMPDIR=" + dir, "KUBECONFIG=" + dir + "/nope", "WORKER_THREADS=16",
                   "KUBE_API_QPS=50", "KUBE_API_BURST=100", "HELPER_POD_WAIT=watch"});
  EXPECT_EQ(out.exitStatus, 255);
  EXPECT_THAT(out.stderrText, HasSubstr("] Throughput settings: WORKER_THREADS=16 KUBE_API_QPS=50 "
                                        "KUBE_API_BURST=100 HELPER_POD_WAIT=watch\n"));
  EXPECT_THAT(out.stderrText, HasSubstr("Failed to create config"));
  std::filesystem::remove_all(dir);
}

TEST(StartupTest, MalformedNodeLossGraceIsFatal) {
  expectFatalSetting("NODE_LOSS_GRACE_SECONDS",
                     "empty or a whole number of seconds from 0 to 315360000",
                     {{"15m", "\"15m\" is not a whole number of seconds"},
                      {"-1", "\"-1\" is not a whole number of seconds"},
                      {"315360001", "\"315360001\" is too large"}});
}

// The process clears its file-creation mask first thing, so what it creates gets exactly the mode
// it asks for whatever mask it inherits. The log file shows it: opened with 0666 under an inherited
// mask of 077, it would otherwise come out 0600.
TEST(StartupTest, FilesGetTheModeAskedForUnderAnInheritedMask) {
  const std::string dir = std::filesystem::temp_directory_path() /
                          ("dirsmith-umask-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string logFile = dir + "/dirsmith.log";
  const mode_t previous = ::umask(077);  // inherited by the child
  ds::testing::ProgramRun out = runDirsmith({"KUBECONFIG=" + dir + "/nope", "TMPDIR=" + dir},
                            {"-logtostderr=false", "-log_file=" + logFile});
  ::umask(previous);
  EXPECT_EQ(out.exitStatus, 255) << out.stderrText;
  struct stat st {};
  ASSERT_EQ(::stat(logFile.c_str(), &st), 0) << out.stderrText;
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  std::filesystem::remove_all(dir);
}

// Values that end up in JSON sent to the cluster must be UTF-8; each variable is named when not.
TEST(StartupTest, RefusesNonUtf8Environment) {
  const std::vector<std::string> valid = {"NAMESPACE=dirsmith", "NODE_NAME=n\xc3\xb6" "de-a",
                                          "PV_DIR=/var/lib/dirsmith", "BUSYBOX_IMAGE=busybox:1.34.1",
                                          "KUBECONFIG="};
  for (const std::string variable : {"NAMESPACE", "NODE_NAME", "PV_DIR", "BUSYBOX_IMAGE"}) {
    SCOPED_TRACE(variable);
    std::vector<std::string> env;
    for (const auto& e : valid) {
      env.push_back(e.rfind(variable + "=", 0) == 0 ? variable + "=bad\xff\xc0\xaf" : e);
    }
    ds::testing::ProgramRun out = runDirsmith(env);
    EXPECT_EQ(out.exitStatus, 255);
    EXPECT_THAT(out.stderrText,
                ::testing::ContainsRegex("F[0-9]{4} [0-9:.]+ +[0-9]+ main.cpp:[0-9]+\\] env variable " +
                                         variable + " must be valid UTF-8, got \"bad\\\\xff\\\\xc0\\\\xaf\""));
  }
  // Well-formed UTF-8 beyond ASCII passes this check; start-up then stops at the missing cluster.
  ds::testing::ProgramRun out = runDirsmith(valid);
  EXPECT_EQ(out.exitStatus, 255);
  EXPECT_THAT(out.stderrText, HasSubstr("Failed to create config"));
  EXPECT_THAT(out.stderrText, ::testing::Not(HasSubstr("UTF-8")));
}

}  // namespace
