// End-to-end scenarios for per-class base directories: the real dirsmith binary on a simulated
// cluster, with storage classes that name their own "pvDir" and an ALLOWED_PV_DIRS list.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/dirsmith_process.h"
#include "tests/e2e/json_fields.h"
#include "tests/e2e/simulated_cluster.h"

namespace ds::e2e {
namespace {

// A Delete class of dirsmith, with the parameter pvDir when `pvDir` is given.
json storageClass(const std::string& name, const std::optional<std::string>& pvDir) {
  // The e2e:: qualifier picks the shared four-parameter builder declared directly in ds::e2e.
  // Unqualified, the name would stop at this two-parameter overload in the unnamed namespace and
  // not compile.
  return e2e::storageClass(name, "Delete", "Immediate", pvDir);
}

json claim(const std::string& name, const std::string& cls) {
  return e2e::claim("team-a", name, cls);
}

class PvDirEndToEnd : public ::testing::Test {
 protected:
  // Only the cluster starts here, with the default nodes and no storage classes. Each test starts
  // dirsmith itself, once the objects it should find at start-up are in place.
  void SetUp() override { sim_ = startCluster({}); }

  std::unique_ptr<DirsmithProcess> startDirsmith(const std::string& allowedPvDirs) {
    return e2e::startDirsmith(*sim_, "dirsmith.log", {{"ALLOWED_PV_DIRS", allowedPvDirs}});
  }

  std::string waitBound(const std::string& name, std::chrono::milliseconds timeout) {
    return e2e::waitBound(*sim_, "team-a", name, timeout);
  }

  bool waitGone(const std::string& resource, const std::string& ns, const std::string& name) {
    return e2e::waitGone(*sim_, resource, ns, name, 30s);
  }

  // Held by the fixture, so it outlives the dirsmith process, which each test keeps in a local
  // variable.
  std::unique_ptr<Simulator> sim_;
};

TEST_F(PvDirEndToEnd, AllowedClassBaseHoldsItsVolumesAndAClassWithoutItIsUnchanged) {
  ASSERT_TRUE(sim_->create(storageClass("fast", "/mnt/fast/dirsmith")).ok());
  ASSERT_TRUE(sim_->create(storageClass("plain", std::nullopt)).ok());
  ASSERT_TRUE(sim_->create(claim("db", "fast")).ok());
  ASSERT_TRUE(sim_->create(claim("logs", "plain")).ok());
  // The class names /mnt/fast/dirsmith, which is not an entry itself but lies inside the entry
  // /mnt/fast, so this covers the rule that a directory below an allowed base is accepted.
  auto dirsmith = startDirsmith("/srv/bulk:/mnt/fast");

  const std::string dbVolume = waitBound("db", 60s);
  ASSERT_FALSE(dbVolume.empty()) << dirsmith->log();
  const std::string logsVolume = waitBound("logs", 60s);
  ASSERT_FALSE(logsVolume.empty()) << dirsmith->log();

  const json db = sim_->get("persistentvolumes", "", dbVolume).body;
  // The directory name is namespace, claim and volume joined by dashes: a volume pvc-1 would give
  // /mnt/fast/dirsmith/team-a-db-pvc-1.
  EXPECT_EQ(str(db, "/spec/hostPath/path"_json_pointer),
            "/mnt/fast/dirsmith/team-a-db-" + dbVolume);
  // In a JSON pointer ~1 stands for a slash inside a key, so this reads the annotation
  // dirsmith.io/pv-dir.
  EXPECT_EQ(str(db, "/metadata/annotations/dirsmith.io~1pv-dir"_json_pointer),
            "/mnt/fast/dirsmith");
  // Worked out now because the volume object it is derived from is gone by the time the removal is
  // checked.
  const std::string dbDir = directoryOnNode(*sim_, db);
  EXPECT_TRUE(fs::is_directory(dbDir)) << dbDir;

  const json logs = sim_->get("persistentvolumes", "", logsVolume).body;
  EXPECT_EQ(str(logs, "/spec/hostPath/path"_json_pointer),
            std::string(kPvDir) + "/team-a-logs-" + logsVolume);
  EXPECT_FALSE(logs["metadata"]["annotations"].contains("dirsmith.io/pv-dir")) << logs.dump();
  const std::string logsDir = directoryOnNode(*sim_, logs);
  EXPECT_TRUE(fs::is_directory(logsDir)) << logsDir;

  ASSERT_TRUE(sim_->remove("persistentvolumeclaims", "team-a", "db").ok());
  ASSERT_TRUE(sim_->remove("persistentvolumeclaims", "team-a", "logs").ok());
  // The directory checks below do not wait: they hold only if dirsmith removes a directory before
  // it lets the volume object go.
  ASSERT_TRUE(waitGone("persistentvolumes", "", dbVolume)) << dirsmith->log();
  ASSERT_TRUE(waitGone("persistentvolumes", "", logsVolume)) << dirsmith->log();
  EXPECT_FALSE(fs::exists(dbDir)) << dbDir;
  EXPECT_FALSE(fs::exists(logsDir)) << logsDir;
  EXPECT_TRUE(fs::is_directory(fs::path(dbDir).parent_path())) << "the base itself stays";
  EXPECT_TRUE(sim_->kubeletFailures().empty());
}

TEST_F(PvDirEndToEnd, ClassBasesOutsideTheAllowedOnesAreRefused) {
  // The last case begins with the allowed /mnt/fast yet leads to /etc (two steps up reach /), so
  // comparing the start of the text would let it through; it is refused for the ".." element
  // itself.
  struct Case {
    std::string cls, pvDir, reason;
  } cases[] = {
      {"etc", "/etc", "is neither PV_DIR nor an entry of ALLOWED_PV_DIRS, nor inside one"},
      {"root", "/", "is neither PV_DIR nor an entry of ALLOWED_PV_DIRS, nor inside one"},
      {"relative", "mnt/fast", "is relative"},
      {"climbs", "/mnt/fast/../../etc", "holds a \"..\" element"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(sim_->create(storageClass(c.cls, c.pvDir)).ok());
    ASSERT_TRUE(sim_->create(claim("c-" + c.cls, c.cls)).ok());
  }
  auto dirsmith = startDirsmith("/mnt/fast");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    const std::vector<std::string> texts = {"StorageClass \"" + c.cls + "\"",
                                            "pvDir \"" + c.pvDir + "\" " + c.reason};
    EXPECT_TRUE(waitEvent(*sim_, "team-a", "c-" + c.cls, "ProvisioningFailed", texts, 30s))
        << dirsmith->log();
  }
  // Looked at only after every claim's refusal was awaited, so an empty cluster means refused and
  // not merely not reached yet.
  expectNothingMade(*sim_, {"node-a", "node-b"});
  EXPECT_TRUE(dirsmith->running());
}

TEST_F(PvDirEndToEnd, VolumeOfABaseNoLongerAllowedKeepsItsDirectory) {
  // Made under the class base /srv/bulk, which the operator has since dropped from the list; its
  // claim is gone, so the cluster marks it released.
  const std::string path = "/srv/bulk/team-a-old-pvc-1";
  // Joined as strings, because fs::path's / operator would drop the node's root: the right-hand
  // path is absolute.
  const std::string dir = sim_->nodeRoot("node-a") + path;
  fs::create_directories(dir);
  // Has the marks of a volume dirsmith made: the provisioned-by annotation equals kProvisioner and
  // the identity is node-a, the NODE_NAME startDirsmith sets. The claim team-a/old is never
  // created, and the Delete policy makes the removal dirsmith's to do.
  json pv = {{"apiVersion", "v1"},
             {"kind", "PersistentVolume"},
             {"metadata",
              {{"name", "pvc-1"},
               {"annotations",
                {{"pv.kubernetes.io/provisioned-by", "dirsmith.io/hostpath"},
                 {"dirsmithIdentity", "node-a"},
                 {"dirsmith.io/pv-dir", "/srv/bulk"}}}}},
             {"spec",
              {{"capacity", {{"storage", "1Gi"}}},
               {"accessModes", {"ReadWriteOnce"}},
               {"persistentVolumeReclaimPolicy", "Delete"},
               {"storageClassName", "bulk"},
               {"claimRef",
                {{"kind", "PersistentVolumeClaim"},
                 {"apiVersion", "v1"},
                 {"namespace", "team-a"},
                 {"name", "old"},
                 {"uid", "6a1f2c3e-0000-4000-8000-000000000002"}}},
               {"hostPath", {{"path", path}, {"type", "DirectoryOrCreate"}}},
               {"nodeAffinity",
                {{"required",
                  {{"nodeSelectorTerms",
                    {{{"matchExpressions",
                       {{{"key", "kubernetes.io/hostname"},
                         {"operator", "In"},
                         {"values", {"node-a"}}}}}}}}}}}}}}};
  auto created = sim_->create(pv);
  ASSERT_TRUE(created.ok()) << created.body.dump();
  auto dirsmith = startDirsmith("/mnt/fast");

  // The removal is refused and reported as done, so the volume object goes and the directory stays.
  ASSERT_TRUE(waitGone("persistentvolumes", "", "pvc-1")) << dirsmith->log();
  EXPECT_TRUE(fs::is_directory(dir)) << dir;
  // The base is checked before a helper pod is asked for, so a refusal leaves no pod request at
  // all.
  EXPECT_TRUE(podsSent(*sim_).empty());
  EXPECT_NE(dirsmith->log().find("refusing to remove \"" + path +
                                 "\" of volume pvc-1: its base directory \"/srv/bulk\" is neither "
                                 "PV_DIR nor an entry of ALLOWED_PV_DIRS, nor inside one"),
            std::string::npos)
      << dirsmith->log();
}

}  // namespace
}  // namespace ds::e2e
