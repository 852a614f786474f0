// Claims and volumes as a cluster holds them once dirsmith has provisioned them and the volume
// controller has bound them (as a real API server returns them: metadata filled by the server,
// binding annotations, the volume's claimRef and node affinity). The benchmarks measure memory
// and decoding on these, since they are what most cached objects look like.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace ds::bench {

// A bound claim without server-set metadata (uid, resourceVersion): what a client creates.
inline nlohmann::json boundClaim(int i) {
  return {{"apiVersion", "v1"},
          {"kind", "PersistentVolumeClaim"},
          {"metadata",
           {{"name", "data-" + std::to_string(i)},
            {"namespace", "team-" + std::to_string(i % 50)},
            {"annotations",
             {{"pv.kubernetes.io/bind-completed", "yes"},
              {"pv.kubernetes.io/bound-by-controller", "yes"},
              {"volume.beta.kubernetes.io/storage-provisioner", "dirsmith.io/hostpath"},
              {"volume.kubernetes.io/storage-provisioner", "dirsmith.io/hostpath"}}}}},
          {"spec",
           {{"accessModes", {"ReadWriteOnce"}},
            {"resources", {{"requests", {{"storage", "1Gi"}}}}},
            {"storageClassName", "dirsmith-hostpath"},
            {"volumeMode", "Filesystem"}}}};
}

inline nlohmann::json boundClaimStatus() {
  return {{"phase", "Bound"}, {"accessModes", {"ReadWriteOnce"}}, {"capacity", {{"storage", "1Gi"}}}};
}

// The volume provisioned for the claim at `claimNamespace`/`claimName` with the given uid and
// resourceVersion, on node "node-<i % 16>".
inline nlohmann::json boundVolume(int i, const std::string& claimNamespace,
                                  const std::string& claimName, const std::string& claimUid,
                                  const std::string& claimResourceVersion) {
  const std::string name = "pvc-" + claimUid;
  const std::string node = "node-" + std::to_string(i % 16);
  return {
      {"apiVersion", "v1"},
      {"kind", "PersistentVolume"},
      {"metadata",
       {{"name", name},
        {"annotations",
         {{"pv.kubernetes.io/provisioned-by", "dirsmith.io/hostpath"},
          {"dirsmithIdentity", node}}}}},
      {"spec",
       {{"capacity", {{"storage", "1Gi"}}},
        {"accessModes", {"ReadWriteOnce"}},
        {"persistentVolumeReclaimPolicy", "Delete"},
        {"storageClassName", "dirsmith-hostpath"},
        {"volumeMode", "Filesystem"},
        {"claimRef",
         {{"kind", "PersistentVolumeClaim"},
          {"namespace", claimNamespace},
          {"name", claimName},
          {"uid", claimUid},
          {"apiVersion", "v1"},
          {"resourceVersion", claimResourceVersion}}},
        {"hostPath",
         {{"path", "/var/lib/dirsmith/" + claimNamespace + "-" + claimName + "-" + name},
          {"type", "DirectoryOrCreate"}}},
        {"nodeAffinity",
         {{"required",
           {{"nodeSelectorTerms",
             {{{"matchExpressions",
                {{{"key", "kubernetes.io/hostname"},
                  {"operator", "In"},
                  {"values", {node}}}}}}}}}}}}}},
      {"status", {{"phase", "Bound"}}}};
}

}  // namespace ds::bench
