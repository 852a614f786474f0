// What the end-to-end benchmarks share: the class "hostdir" of dirsmith's provisioner on a cluster
// simulator, the real dirsmith binary started against it (DIRSMITH_BINARY), and claims of the class
// in the namespace "bench".
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/dirsmith_process.h"
#include "tools/simulator/simulator.h"

namespace ds::bench {

namespace sim = ::dirsmith::simulator;
using nlohmann::json;

// A 1Gi ReadWriteOnce claim of "hostdir" in "bench".
inline json claim(const std::string& name) {
  return {{"apiVersion", "v1"},
          {"kind", "PersistentVolumeClaim"},
          {"metadata", {{"name", name}, {"namespace", "bench"}}},
          {"spec",
           {{"accessModes", {"ReadWriteOnce"}},
            {"storageClassName", "hostdir"},
            {"resources", {{"requests", {{"storage", "1Gi"}}}}}}}};
}

inline double seconds(std::chrono::system_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Creates the class "hostdir": dirsmith's, Delete, Immediate.
inline void createHostdirClass(sim::Simulator& cluster) {
  cluster.create({{"apiVersion", "storage.k8s.io/v1"},
                  {"kind", "StorageClass"},
                  {"metadata", {{"name", "hostdir"}}},
                  {"provisioner", "dirsmith.io/hostpath"},
                  {"reclaimPolicy", "Delete"},
                  {"volumeBindingMode", "Immediate"}});
}

// Starts dirsmith on node-a of `cluster` (helper namespace "dirsmith", PV_DIR /var/lib/dirsmith,
// a token kubeconfig; `env` adds variables or overrides these) and waits up to `startTimeout`
// until its controller has started; on a failure to start, prints its log and returns null.
inline std::unique_ptr<ds::e2e::DirsmithProcess> startDirsmith(
    sim::Simulator& cluster, const std::map<std::string, std::string>& env = {},
    std::chrono::seconds startTimeout = std::chrono::seconds(60)) {
  std::map<std::string, std::string> all = {
      {"KUBECONFIG", cluster.kubeconfigPath(sim::AuthMode::kToken)},
      {"NAMESPACE", "dirsmith"},
      {"POD_NAMESPACE", "dirsmith"},
      {"NODE_NAME", "node-a"},
      {"PV_DIR", "/var/lib/dirsmith"}};
  for (const auto& [k, v] : env) all[k] = v;
  auto dirsmith = std::make_unique<ds::e2e::DirsmithProcess>(
      DIRSMITH_BINARY, std::vector<std::string>{}, all, cluster.stateDir() + "/dirsmith.log");
  if (!dirsmith->waitForLog("Started provisioner controller", startTimeout)) {
    std::fprintf(stderr, "dirsmith did not start:\n%s\n", dirsmith->log().c_str());
    return nullptr;
  }
  return dirsmith;
}

}  // namespace ds::bench
