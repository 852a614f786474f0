// Shared by the decoding fuzz targets: every kind the client decodes, and a walk over a decoded
// object that does what the program does with one (key, encode it back for an update).
#pragma once

#include <array>

#include <nlohmann/json.hpp>

#include "kube/objects/json_bounds.h"
#include "kube/objects/objects.h"
#include "kube/objects/resource.h"

namespace ds::fuzz {

inline const std::array<const kube::Resource*, 7>& allResources() {
  static const std::array<const kube::Resource*, 7> all = {
      &kube::kPods,   &kube::kPersistentVolumes, &kube::kPersistentVolumeClaims, &kube::kNodes,
      &kube::kEvents, &kube::kEndpoints,         &kube::kStorageClasses};
  return all;
}

inline void useObject(const kube::Object& object) {
  (void)kube::objectKey(object);
  (void)kube::dumpJson(object.clone()->toJson());
}

}  // namespace ds::fuzz
