// A simulated cluster seeded with bound claims and volumes as a real one holds them, managedFields
// included: what the informer and idle benchmarks measure the client and the program on.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/sample_objects.h"
#include "tools/simulator/simulator.h"

namespace ds::bench {

namespace sim = ::dirsmith::simulator;
using nlohmann::json;

// managedFields as a server records them for a provisioned and bound object, so that the lists
// carry what a real cluster sends (about 1.75 KB per object).
inline json managedFields(const char* manager) {
  json fields = {{"f:metadata", {{"f:annotations", {{".", json::object()},
                                                     {"f:pv.kubernetes.io/bind-completed", json::object()},
                                                     {"f:pv.kubernetes.io/bound-by-controller", json::object()}}},
                                 {"f:finalizers", {{".", json::object()}, {"v:\"kubernetes.io/protection\"", json::object()}}}}},
                 {"f:spec", {{"f:accessModes", json::object()}, {"f:resources", {{"f:requests", {{".", json::object()}, {"f:storage", json::object()}}}}},
                             {"f:storageClassName", json::object()}, {"f:volumeMode", json::object()}, {"f:volumeName", json::object()}}},
                 {"f:status", {{"f:accessModes", json::object()}, {"f:capacity", {{".", json::object()}, {"f:storage", json::object()}}}, {"f:phase", json::object()}}}};
  return json::array({{{"manager", manager}, {"operation", "Update"}, {"apiVersion", "v1"},
                       {"time", "2025-12-14T12:00:00Z"}, {"fieldsType", "FieldsV1"}, {"fieldsV1", fields}},
                      {{"manager", "kube-controller-manager"}, {"operation", "Update"}, {"apiVersion", "v1"},
                       {"time", "2025-12-14T12:00:01Z"}, {"fieldsType", "FieldsV1"}, {"fieldsV1", fields},
                       {"subresource", "status"}}});
}

// Applies `change` to the latest version of an object until the update is taken: the simulator's
// own controllers update claims and volumes too, so an update may meet a conflict.
inline bool updateLatest(sim::Simulator& simulator, const std::string& resource, const json& meta,
                  bool status, const std::function<void(json&)>& change) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    sim::ApiResult latest =
        simulator.get(resource, meta.value("namespace", ""), meta["name"].get<std::string>());
    if (!latest.ok()) return false;
    change(latest.body);
    sim::ApiResult r = status ? simulator.updateStatus(latest.body) : simulator.update(latest.body);
    if (r.ok()) return true;
    if (r.code != 409) {
      std::fprintf(stderr, "update %s: %d %s\n", resource.c_str(), r.code, r.body.dump().c_str());
      return false;
    }
  }
  return false;
}

// Seeds `perKind` bound claims and volumes; false on failure.
inline bool seedBoundObjects(sim::Simulator& simulator, int perKind) {
  for (int i = 0; i < perKind; ++i) {
    json newClaim = boundClaim(i);
    newClaim["metadata"]["managedFields"] = managedFields("kubectl");
    sim::ApiResult claim = simulator.create(newClaim);
    bool ok = claim.ok();
    const json claimMeta = claim.body.value("metadata", json::object());
    if (ok) {
      ok = updateLatest(simulator, "persistentvolumeclaims", claimMeta, true, [](json& c) {
        c["status"] = boundClaimStatus();
      });
    }
    sim::ApiResult volume;
    if (ok) {
      json newVolume = boundVolume(i, claimMeta["namespace"], claimMeta["name"],
                                              claimMeta["uid"], claimMeta["resourceVersion"]);
      newVolume["metadata"]["managedFields"] = managedFields("dirsmith");
      volume = simulator.create(newVolume);
      ok = volume.ok();
    }
    if (ok) {
      const std::string volumeName = volume.body["metadata"]["name"];
      ok = updateLatest(simulator, "persistentvolumeclaims", claimMeta, false,
                        [&](json& c) { c["spec"]["volumeName"] = volumeName; });
    }
    if (ok) {
      ok = updateLatest(simulator, "persistentvolumes", volume.body["metadata"], true,
                        [](json& v) { v["status"] = {{"phase", "Bound"}}; });
    }
    if (!ok) {
      std::fprintf(stderr, "seeding failed at %d (claim %d, volume %d)\n", i, claim.code,
                   volume.code);
      return false;
    }
  }
  return true;
}

}  // namespace ds::bench
