/*
 * Reads a claim's storage class name and block volume mode, treating unset fields as an empty name
 * and as not block.
 */
#include "util/claim.h"

namespace ds::util {

std::string GetPersistentVolumeClaimClass(const kube::PersistentVolumeClaim& claim) {
  if (auto it = claim.metadata.annotations.find(kBetaStorageClassAnnotation);
      it != claim.metadata.annotations.end()) {
    return std::string(it->second);
  }
  return claim.spec.storageClassName.value_or(std::string());
}

bool CheckPersistentVolumeClaimModeBlock(const kube::PersistentVolumeClaim& claim) {
  return claim.spec.volumeMode.has_value() && *claim.spec.volumeMode == "Block";
}

}  // namespace ds::util
