// End-to-end scenarios for the mode and owner of backing directories: the real dirsmith binary on a
// simulated cluster whose kubelet runs the helper pods' mkdir, chown and chmod for real, with
// storage classes that set dirMode, dirUid and dirGid, valid and not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/dirsmith_process.h"
#include "tests/e2e/json_fields.h"
#include "tests/e2e/simulated_cluster.h"

namespace ds::e2e {
namespace {

// A Delete class of dirsmith with `parameters`.
json classWith(const std::string& name, const std::map<std::string, std::string>& parameters) {
  // Without parameters the field is left out altogether, so the class looks like one written
  // without knowing about them.
  json sc = e2e::storageClass(name, "Delete", "Immediate");
  if (!parameters.empty()) sc["parameters"] = parameters;
  return sc;
}

// Each test gets a simulator of its own. The tests create their objects first and then start
// dirsmith as a local, so its handle is destroyed before sim_, the cluster it talks to.
class DirAttributesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { sim_ = startCluster({}); }

  // The pod sent whose script names `path`.
  json podFor(const std::string& path) const {
    // Looks for the path anywhere in the script, the third element of the command (sh, -c,
    // script), and takes the first match. One volume's path must therefore not be contained in
    // another's. A null result means no pod matched, which callers check.
    for (const json& pod : podsSent(*sim_)) {
      if (str(pod, "/spec/containers/0/command/2"_json_pointer).find(path) != std::string::npos) {
        return pod;
      }
    }
    return nullptr;
  }

  std::unique_ptr<Simulator> sim_;
};

// Follows the parameters of one class from the volume's annotations to the directory on disk and
// the helper pod's command, beside a class without them, then deletes both claims.
TEST_F(DirAttributesEndToEnd, ClassModeAndOwnerOnDiskAndOnTheVolumeAndDeletionAsBefore) {
  if (::geteuid() != 0) GTEST_SKIP() << "skipped: the kubelet's chown to user 1000 needs root";
  ASSERT_TRUE(
      sim_->create(classWith("db", {{"dirMode", "0750"}, {"dirUid", "1000"}, {"dirGid", "2000"}}))
          .ok());
  ASSERT_TRUE(sim_->create(classWith("plain", {})).ok());
  ASSERT_TRUE(sim_->create(e2e::claim("team-a", "db", "db")).ok());
  ASSERT_TRUE(sim_->create(e2e::claim("team-a", "logs", "plain")).ok());
  auto dirsmith = startDirsmith(*sim_, "dirsmith.log");

  const std::string dbVolume = waitBound(*sim_, "team-a", "db", 60s);
  ASSERT_FALSE(dbVolume.empty()) << dirsmith->log();
  const std::string logsVolume = waitBound(*sim_, "team-a", "logs", 60s);
  ASSERT_FALSE(logsVolume.empty()) << dirsmith->log();

  const json db = sim_->get("persistentvolumes", "", dbVolume).body;
  const json& dbAnnotations = db["metadata"]["annotations"];
  // A missing annotation reads as "", so it fails the expectation with the volume's dump instead
  // of throwing.
  EXPECT_EQ(dbAnnotations.value("dirsmith.io/dir-mode", ""), "0750") << db.dump();
  EXPECT_EQ(dbAnnotations.value("dirsmith.io/dir-uid", ""), "1000") << db.dump();
  EXPECT_EQ(dbAnnotations.value("dirsmith.io/dir-gid", ""), "2000") << db.dump();
  const std::string dbDir = directoryOnNode(*sim_, db);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the directory would fail the
  // S_ISDIR check.
  ASSERT_EQ(::lstat(dbDir.c_str(), &st), 0) << dbDir;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask keeps the setuid, setgid and sticky bits, so 02750 would not pass for 0750.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 2000u);
  // Reuses st for the parent, to show that the chown reached only the volume's own directory.
  ASSERT_EQ(::lstat(fs::path(dbDir).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the base keeps its owner";

  // A class without the parameters: today's directory, volume and pod.
  const json logs = sim_->get("persistentvolumes", "", logsVolume).body;
  for (const auto& [key, value] : logs["metadata"]["annotations"].items()) {
    EXPECT_FALSE(key.starts_with("dirsmith.io/dir-")) << key << ": " << value;
  }
  const std::string logsDir = directoryOnNode(*sim_, logs);
  ASSERT_EQ(::lstat(logsDir.c_str(), &st), 0) << logsDir;
  // mkdir -m sets the mode regardless of the umask, hence the full 0777.
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  const std::string logsPath = str(logs, "/spec/hostPath/path"_json_pointer);
  json logsPod = podFor(logsPath);
  ASSERT_FALSE(logsPod.is_null());
  EXPECT_EQ(logsPod["spec"]["containers"][0]["command"],
            json::array({"sh", "-c", "mkdir -m 0777 -p '" + logsPath + "'"}));
  // The parameters change the command and nothing else of the pod.
  const std::string dbPath = str(db, "/spec/hostPath/path"_json_pointer);
  json dbPod = podFor(dbPath);
  ASSERT_FALSE(dbPod.is_null());
  // mkdir -p leaves the mode of an existing directory alone, so chmod sets it explicitly. The
  // additional leading zero in 00750 makes GNU chmod clear setuid and setgid bits on a directory,
  // which it otherwise preserves.
  EXPECT_EQ(dbPod["spec"]["containers"][0]["command"],
            json::array({"sh", "-c",
                         "mkdir -m 0750 -p '" + dbPath + "' && chown 1000:2000 '" + dbPath +
                             "' && chmod 00750 '" + dbPath + "'"}));
  // With the commands taken out of both copies, the remaining fields can be compared as a whole.
  dbPod["spec"]["containers"][0].erase("command");
  logsPod["spec"]["containers"][0].erase("command");
  EXPECT_EQ(dbPod, logsPod);

  // What the consumer (user 1000) wrote goes with the volume.
  fs::create_directories(dbDir + "/data");
  std::ofstream(dbDir + "/data/table") << "rows";
  // Done after the file is written, so the deletion meets a directory with content, owned by
  // another user and with mode 0700.
  ASSERT_EQ(::chown((dbDir + "/data").c_str(), 1000, 2000), 0);
  ASSERT_EQ(::chmod((dbDir + "/data").c_str(), 0700), 0);
  ASSERT_TRUE(sim_->remove("persistentvolumeclaims", "team-a", "db").ok());
  ASSERT_TRUE(sim_->remove("persistentvolumeclaims", "team-a", "logs").ok());
  // Deleting a claim only starts the cleanup. The directories are checked once the volumes are
  // gone.
  ASSERT_TRUE(waitGone(*sim_, "persistentvolumes", "", dbVolume, 30s)) << dirsmith->log();
  ASSERT_TRUE(waitGone(*sim_, "persistentvolumes", "", logsVolume, 30s)) << dirsmith->log();
  EXPECT_FALSE(fs::exists(dbDir)) << dbDir;
  EXPECT_FALSE(fs::exists(logsDir)) << logsDir;
  EXPECT_TRUE(sim_->kubeletFailures().empty());
}

// Each case gets its own class and claim, and all exist before dirsmith starts, so one run has to
// refuse them all.
TEST_F(DirAttributesEndToEnd, InvalidValuesFailTheClaimsAndCreateNothing) {
  struct Case {
    std::string cls, parameter, value, reason;
  } cases[] = {
      {"not-octal", "dirMode", "0888", "holds a digit that is not octal (8 or 9)"},
      {"setuid", "dirMode", "4777", "sets the setuid bit (4000), which is refused"},
      {"negative", "dirUid", "-1", "is not a decimal number"},
      {"name", "dirUid", "abc", "is not a decimal number"},
      {"owner-and-group", "dirUid", "1000:1000",
       "is not a decimal number (the group goes in dirGid)"},
      {"too-large", "dirGid", "2147483648", "is out of range (0 to 2147483647)"},
  };
  for (const auto& c : cases) {
    // The case's value replaces one of these or is added. For "setuid" the class has dirMode 4777
    // and dirUid 999; for "too-large" it has 0750, 999 and a dirGid of 2147483648, one above the
    // upper limit.
    std::map<std::string, std::string> parameters = {{"dirMode", "0750"}, {"dirUid", "999"}};
    parameters[c.parameter] = c.value;  // the one invalid value beside valid ones
    ASSERT_TRUE(sim_->create(classWith(c.cls, parameters)).ok());
    ASSERT_TRUE(sim_->create(e2e::claim("team-a", "c-" + c.cls, c.cls)).ok());
  }
  auto dirsmith = startDirsmith(*sim_, "dirsmith.log");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    // For "not-octal" the second text reads: storage class parameter dirMode "0888" holds a digit
    // that is not octal (8 or 9).
    const std::vector<std::string> texts = {
        "StorageClass \"" + c.cls + "\"",
        "storage class parameter " + c.parameter + " \"" + c.value + "\" " + c.reason};
    EXPECT_TRUE(waitEvent(*sim_, "team-a", "c-" + c.cls, "ProvisioningFailed", texts, 30s))
        << dirsmith->log();
  }
  // Comes after the events of all claims were waited for, so it does not look before dirsmith has
  // handled them.
  expectNothingMade(*sim_, {"node-a", "node-b"});
  EXPECT_TRUE(dirsmith->running());
}

}  // namespace
}  // namespace ds::e2e
