// The set-up every end-to-end fixture shares: a simulated cluster with dirsmith's namespaces,
// nodes and storage classes, the real dirsmith binary started against it, and the waits on the
// cluster's objects that the scenarios use. Everything runs in real time.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/dirsmith_process.h"
#include "tools/simulator/simulator.h"

namespace ds::e2e {

// The names every scenario speaks in.
namespace fs = std::filesystem;
using ::dirsmith::simulator::Simulator;
using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* kProvisioner = "dirsmith.io/hostpath";
inline constexpr const char* kHelperNamespace = "dirsmith";
inline constexpr const char* kPvDir = "/var/lib/dirsmith";
// The bound of one step of a scenario that waits on dirsmith (a claim bound, a volume gone, an
// event): well beyond one helper pod (a 5-second poll) and the controller's start, far below the
// wait of a helper pod that never runs (100 polls).
inline constexpr std::chrono::seconds kStepTimeout{60};

// A StorageClass of dirsmith's provisioner; `pvDir` becomes the class's "pvDir" parameter.
nlohmann::json storageClass(const std::string& name, const std::string& reclaim = "Delete",
                            const std::string& binding = "Immediate",
                            const std::optional<std::string>& pvDir = std::nullopt);
// A 1Gi ReadWriteOnce claim of `cls`; without `volumeMode` the server's default applies.
nlohmann::json claim(const std::string& ns, const std::string& name, const std::string& cls,
                     const std::string& volumeMode = "");
// A pod that mounts the claim at /data and makes /data/started there (one container "app" of
// busybox:1.34.1); the caller adds a node selector, tolerations or a restart policy.
nlohmann::json consumerPod(const std::string& ns, const std::string& name,
                           const std::string& claimName);

struct ClusterSpec {
  std::vector<std::string> nodes = {"node-a", "node-b"};
  std::chrono::milliseconds podDelay{100};  // how long a pod takes to start and to run
  std::string endpointsWarning;             // see SimulatorOptions
  std::vector<nlohmann::json> storageClasses;
  // When set, how long a pod runs instead of podDelay (a long one keeps pods Running).
  std::optional<std::chrono::milliseconds> podRunDelay;
  std::vector<std::string> privateRegistries;  // see SimulatorOptions
  std::chrono::milliseconds imagePullBackOff{200};
  std::chrono::milliseconds bookmarkInterval{1000};  // see SimulatorOptions
};

// Starts a cluster with the nodes, the namespaces kHelperNamespace and "team-a", and the classes.
// A class the cluster refuses fails the test.
std::unique_ptr<dirsmith::simulator::Simulator> startCluster(const ClusterSpec& spec);

// Starts dirsmith on node-a of `sim` with a token kubeconfig, PV_DIR kPvDir and verbosity 2; its log
// goes to `logName` in the cluster's folder. `env` adds variables or overrides these (an empty
// value unsets).
std::unique_ptr<DirsmithProcess> startDirsmith(dirsmith::simulator::Simulator& sim,
                                               const std::string& logName,
                                               const std::map<std::string, std::string>& env = {});

// Waits until the claim is bound; returns its volume's name ("" on time-out).
std::string waitBound(dirsmith::simulator::Simulator& sim, const std::string& ns,
                      const std::string& name, std::chrono::milliseconds timeout);
// Waits until the object is gone.
bool waitGone(dirsmith::simulator::Simulator& sim, const std::string& resource,
              const std::string& ns, const std::string& name, std::chrono::milliseconds timeout);
// The node a provisioned volume is pinned to.
std::string pinnedNode(const nlohmann::json& pv);
// Where a provisioned volume's directory is on the disk of the node it is pinned to.
std::string directoryOnNode(dirsmith::simulator::Simulator& sim, const nlohmann::json& pv);

// Waits until an event of `reason` about `object` in `ns` has a message that holds every text.
bool waitEvent(dirsmith::simulator::Simulator& sim, const std::string& ns,
               const std::string& object, const std::string& reason,
               const std::vector<std::string>& texts, std::chrono::milliseconds timeout);

// The pods dirsmith asked the cluster to create, in any namespace, as it sent them.
std::vector<nlohmann::json> podsSent(dirsmith::simulator::Simulator& sim);
// The helper pods (those of kHelperNamespace) dirsmith asked the cluster to create, as it sent
// them, from request number `since` on.
std::vector<nlohmann::json> helperPodsSent(dirsmith::simulator::Simulator& sim, size_t since = 0);
// Expects that dirsmith made nothing: no pod asked for, no volume, nothing on the disks of `nodes`.
void expectNothingMade(dirsmith::simulator::Simulator& sim, const std::vector<std::string>& nodes);

}  // namespace ds::e2e
