// Small helpers about PersistentVolumeClaims shared by the controller's claim synchronisation and
// provisioning operation. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "kube/objects/objects.h"

namespace ds::util {

// Claim annotation holding the class name in the older form; when present (even empty) it wins over
// spec.storageClassName.
inline constexpr std::string_view kBetaStorageClassAnnotation =
    "volume.beta.kubernetes.io/storage-class";

// The claim's class name: the beta annotation when present (even when empty), else
// spec.storageClassName when set, else the empty name.
std::string GetPersistentVolumeClaimClass(const kube::PersistentVolumeClaim& claim);

// True when the claim's spec.volumeMode is set and equals "Block".
bool CheckPersistentVolumeClaimModeBlock(const kube::PersistentVolumeClaim& claim);

}  // namespace ds::util
